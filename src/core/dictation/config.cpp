/*
 * Turns a dictation's config into recognition settings, and those into an engine request.
 * recognition_settings chooses between the language presets and a cleaned copy of the user's
 * language list. build_prompt composes the prompt text from the base prompt, a glossary sentence
 * and the per-job context. decode_request copies the settings into a whisper::DecodeRequest.
 */
#include "core/dictation/config.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/postprocessing/chars.h"

namespace murel::core {

DictationConfig default_config() { return DictationConfig{}; }

DictationConfig dictation_config(std::vector<std::string> languages) {
    DictationConfig config;
    // An empty list still counts as present, so recognition_settings takes the user path: nothing
    // survives cleaning, which leaves no language list, no fixed language and no prompt.
    config.languages = std::move(languages);
    return config;
}

RecognitionSettings language_preset(std::uint8_t preset, std::vector<std::string> glossary) {
    RecognitionSettings settings;
    settings.glossary = std::move(glossary);
    // Any value other than PRESET_ENGLISH gets the Russian-English settings: languages ru and en
    // with no fixed language, so the engine detects between them.
    if (preset == PRESET_ENGLISH) {
        settings.language = "en";
    } else {
        settings.languages = {"ru", "en"};
        settings.prompt = std::string(BUILTIN_PROMPT);
    }
    return settings;
}

std::vector<std::string> clean_languages(const std::vector<std::string>& languages) {
    std::vector<std::string> cleaned;
    for (const std::string& language : languages) {
        const std::string trimmed = trim_white_space(language);
        if (trimmed.empty()) continue;
        icu::UnicodeString code =
            icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
        // Lower-cased with the root locale, so the result does not depend on the user's locale.
        // For example, {" RU", "ru", "", "En"} becomes {"ru", "en"}.
        code.toLower(icu::Locale::getRoot());
        std::string lower;
        code.toUTF8String(lower);
        if (std::find(cleaned.begin(), cleaned.end(), lower) == cleaned.end()) cleaned.push_back(std::move(lower));
    }
    return cleaned;
}

RecognitionSettings recognition_settings(const DictationConfig& config) {
    // Absent languages mean the preset; an empty list does not.
    if (!config.languages) return language_preset(config.preset, config.glossary);
    std::vector<std::string> cleaned = clean_languages(*config.languages);
    // A list of only English gives exactly the English preset, so ["EN"] and preset 1 yield equal
    // settings.
    if (cleaned.size() == 1 && cleaned.front() == "en") return language_preset(PRESET_ENGLISH, config.glossary);

    RecognitionSettings settings;
    settings.glossary = config.glossary;
    // One language is fixed for the engine, and the built-in prompt is added only for ru. Several
    // languages are left to detection, with the built-in prompt when ru is among them: ["de",
    // "ru"] gives languages {de, ru}, no fixed language and the built-in prompt.
    if (cleaned.size() == 1) {
        settings.language = cleaned.front();
        if (cleaned.front() == "ru") settings.prompt = std::string(BUILTIN_PROMPT);
    } else if (std::find(cleaned.begin(), cleaned.end(), "ru") != cleaned.end()) {
        settings.prompt = std::string(BUILTIN_PROMPT);
    }
    settings.languages = std::move(cleaned);
    return settings;
}

std::optional<std::string> build_prompt(const RecognitionSettings& settings) {
    std::vector<std::string> terms;
    for (const std::string& entry : settings.glossary) {
        std::string term = trim_blanks(entry);
        if (!term.empty()) terms.push_back(std::move(term));
    }
    std::optional<std::string> glossary;
    if (!terms.empty()) {
        // The glossary sentence is in Russian only when the base prompt equals the built-in one by
        // value. Terms Kubernetes, Helm, Argo give "В разговоре упоминаются Kubernetes, Helm и
        // Argo."; a single term takes the singular verb.
        if (settings.prompt && *settings.prompt == BUILTIN_PROMPT) {
            if (terms.size() == 1) {
                glossary = fmt::format("В разговоре упоминается {}.", terms.front());
            } else {
                // Copied before pop_back, which destroys the element.
                const std::string last = terms.back();
                terms.pop_back();
                glossary = fmt::format("В разговоре упоминаются {} и {}.", fmt::join(terms, ", "), last);
            }
        } else {
            // Any other or absent base prompt gives the English form, e.g. "Glossary: Helm, Argo."
            glossary = fmt::format("Glossary: {}.", fmt::join(terms, ", "));
        }
    }

    std::string prompt;
    // The order is base prompt, glossary sentence, context. Each part is trimmed, empty ones are
    // skipped, and the rest are joined with one space.
    const std::optional<std::string>* parts[] = {&settings.prompt, &glossary, &settings.context};
    for (const std::optional<std::string>* part : parts) {
        if (!*part) continue;
        const std::string trimmed = trim_white_space(**part);
        if (trimmed.empty()) continue;
        if (!prompt.empty()) prompt.push_back(' ');
        prompt += trimmed;
    }
    if (prompt.empty()) return std::nullopt;
    return prompt;
}

whisper::DecodeRequest decode_request(const RecognitionSettings& settings) {
    // The stop callback is left at its default; recognize adds it.
    whisper::DecodeRequest request;
    request.language = settings.language;
    request.prompt = build_prompt(settings);
    request.entropy_threshold = settings.entropy_threshold;
    request.logprob_threshold = settings.logprob_threshold;
    request.no_speech_threshold = settings.no_speech_threshold;
    request.temperature = settings.temperature;
    request.temperature_step = settings.temperature_step;
    request.fallback_count = settings.fallback_count;
    request.switch_a = settings.switch_a;
    request.switch_b = settings.switch_b;
    request.switch_c = settings.switch_c;
    return request;
}

}  // namespace murel::core
