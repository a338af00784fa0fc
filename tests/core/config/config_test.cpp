/*
 * Checks the dictation settings chain. default_config and dictation_config build a
 * DictationConfig, and recognition_settings cleans its language list or falls back to a preset.
 * build_prompt joins the prompt, glossary and context, and decode_request copies the outcome into
 * a whisper::DecodeRequest. In these cases the decoding thresholds stay at the same defaults
 * whatever the languages.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/dictation/config.h"

namespace murel::core {
namespace {

using Codes = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(BuiltinPrompt, IsTheExpectedText) {
    // 75 bytes for 63 characters, because the 12 Cyrillic letters take two bytes each in UTF-8.
    EXPECT_EQ(BUILTIN_PROMPT.size(), 75u);
    EXPECT_EQ(BUILTIN_PROMPT, "Русская речь с English terms: deploy, pull request, production.");
}

TEST(DefaultConfig, Defaults) {
    const DictationConfig c = default_config();
    EXPECT_FALSE(c.context_words.has_value());
    EXPECT_TRUE(c.glossary.empty());
    EXPECT_TRUE(c.vocabulary.empty());
    EXPECT_EQ(c.catalogue, load_catalogue());
    EXPECT_FALSE(c.catalogue.unheard.empty());
    EXPECT_FALSE(c.languages.has_value());
    EXPECT_FALSE(c.phrase_fallback_count.has_value());
    EXPECT_EQ(c.min_recognition_wait, 20s);
    EXPECT_DOUBLE_EQ(c.min_seconds, 0.3);
    EXPECT_DOUBLE_EQ(c.max_seconds, 600.0);
    EXPECT_DOUBLE_EQ(c.tail_max_seconds, 1.5);
    EXPECT_DOUBLE_EQ(c.tail_silence_seconds, 0.35);
    EXPECT_DOUBLE_EQ(c.tail_min_seconds, 0.2);
    EXPECT_DOUBLE_EQ(c.tail_extra_seconds, 0.0);
    EXPECT_DOUBLE_EQ(c.frame_seconds, 0.02);
    EXPECT_DOUBLE_EQ(c.min_speech_seconds, 3.0);
    EXPECT_DOUBLE_EQ(c.pause_seconds, 0.35);
    EXPECT_DOUBLE_EQ(c.force_after_seconds, 25.0);
    EXPECT_DOUBLE_EQ(c.force_window_seconds, 10.0);
    EXPECT_TRUE(c.pin_first_language);
    EXPECT_EQ(c.preset, 0);
}

TEST(DictationConfig, CopiesLanguagesAsGiven) {
    const DictationConfig c = dictation_config({" RU ", "", "ru"});
    ASSERT_TRUE(c.languages.has_value());
    // The list is stored untouched; trimming, lower-casing and repeats are left to
    // recognition_settings.
    EXPECT_EQ(*c.languages, (Codes{" RU ", "", "ru"}));
    EXPECT_EQ(c.catalogue, load_catalogue());
    EXPECT_DOUBLE_EQ(c.max_seconds, 600.0);
}

void expect_decoding_defaults(const RecognitionSettings& s) {
    EXPECT_EQ(s.entropy_threshold, std::optional<float>(2.4f));
    EXPECT_EQ(s.logprob_threshold, std::optional<float>(-1.0f));
    EXPECT_EQ(s.no_speech_threshold, std::optional<float>(0.6f));
    EXPECT_EQ(s.temperature, 0.0f);
    EXPECT_EQ(s.temperature_step, 0.2f);
    EXPECT_EQ(s.fallback_count, 3u);
    EXPECT_EQ(s.switch_a, 1);
    EXPECT_EQ(s.switch_b, 0);
    EXPECT_EQ(s.switch_c, 1);
    EXPECT_FALSE(s.context.has_value());
}

TEST(RecognitionSettings, FromTheUsersLanguages) {
    const std::optional<std::string> builtin = std::string(BUILTIN_PROMPT);
    struct Case {
        std::optional<Codes> languages;
        Codes expected_languages;
        std::optional<std::string> language;
        std::optional<std::string> prompt;
    };
    const Case cases[] = {
        {Codes{" RU ", "ru", "En"}, {"ru", "en"}, std::nullopt, builtin},
        {Codes{"\ten\u00A0"}, {}, "en", std::nullopt},
        {Codes{"EN", "de"}, {"en", "de"}, std::nullopt, std::nullopt},
        {Codes{"", "   "}, {}, std::nullopt, std::nullopt},
        {Codes{}, {}, std::nullopt, std::nullopt},
        {Codes{"de"}, {"de"}, "de", std::nullopt},
        {Codes{"ru"}, {"ru"}, "ru", builtin},
        {Codes{"RU", " ru\n"}, {"ru"}, "ru", builtin},         // repeats collapse to one code
        {Codes{"en", "EN"}, {}, "en", std::nullopt},
        {Codes{"de", "fr", "Ru"}, {"de", "fr", "ru"}, std::nullopt, builtin},
        {Codes{"uk", "\u0130T"}, {"uk", "i\u0307t"}, std::nullopt, std::nullopt},  // full lower-casing
        {std::nullopt, {"ru", "en"}, std::nullopt, builtin},   // preset 0
    };
    // Codes are trimmed of Unicode white space and lower-cased, and empty or repeated ones are
    // dropped. A cleaned list of one code sets language; the list is kept for "de" and "ru" but
    // emptied for "en". In these cases the built-in prompt appears exactly when "ru" is present,
    // and an unset list falls back to preset 0, which gives ru and en.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.languages));
        DictationConfig config = default_config();
        config.languages = c.languages;
        config.glossary = {"Kafka"};
        const RecognitionSettings s = recognition_settings(config);
        // Lower-casing uses the full Unicode mapping, so U+0130 becomes two code points, i
        // followed by U+0307.
        EXPECT_EQ(s.languages, c.expected_languages);
        EXPECT_EQ(s.language, c.language);
        EXPECT_EQ(s.prompt, c.prompt);
        EXPECT_EQ(s.glossary, Codes{"Kafka"});
        expect_decoding_defaults(s);
    }
}

TEST(RecognitionSettings, PresetWhenNoLanguageList) {
    DictationConfig config = default_config();
    // With languages unset, the preset decides: English gives language "en", an empty list and no
    // prompt.
    config.preset = PRESET_ENGLISH;
    const RecognitionSettings english = recognition_settings(config);
    EXPECT_TRUE(english.languages.empty());
    EXPECT_EQ(english.language, "en");
    EXPECT_FALSE(english.prompt.has_value());
    expect_decoding_defaults(english);

    // language_preset takes the glossary directly, without any DictationConfig.
    const RecognitionSettings russian = language_preset(PRESET_RUSSIAN_ENGLISH, {"a"});
    EXPECT_EQ(russian.languages, (Codes{"ru", "en"}));
    EXPECT_FALSE(russian.language.has_value());
    EXPECT_EQ(russian.prompt, std::string(BUILTIN_PROMPT));
    EXPECT_EQ(russian.glossary, Codes{"a"});
    expect_decoding_defaults(russian);
}

TEST(BuildPrompt, Table) {
    const std::optional<std::string> builtin = std::string(BUILTIN_PROMPT);
    const std::string b(BUILTIN_PROMPT);
    struct Case {
        std::optional<std::string> prompt;
        Codes glossary;
        std::optional<std::string> context;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, {" Kubernetes ", "", "Grafana"}, std::nullopt, "Glossary: Kubernetes, Grafana."},
        {builtin, {"a", "b", "c"}, std::nullopt, b + " В разговоре упоминаются a, b и c."},
        {builtin, {"a", "b"}, std::nullopt, b + " В разговоре упоминаются a и b."},
        {builtin, {"\u3000Kafka\t"}, std::nullopt, b + " В разговоре упоминается Kafka."},
        {builtin, {}, std::nullopt, b},
        {builtin, {"  ", "\u00A0"}, std::nullopt, b},
        {std::nullopt, {}, "   ", std::nullopt},
        {std::nullopt, {}, std::nullopt, std::nullopt},
        {std::string("\n"), {}, std::string(""), std::nullopt},
        {builtin, {}, std::string("  Ранее сказанное.\n"), b + " Ранее сказанное."},
        {builtin, {"Helm"}, std::string("контекст"), b + " В разговоре упоминается Helm. контекст"},
        // a different prompt (even one space longer) gets the English glossary sentence
        {b + " ", {"Helm"}, std::nullopt, b + " Glossary: Helm."},
        {std::string("Custom prompt"), {"x", "y"}, std::string("ctx"), "Custom prompt Glossary: x, y. ctx"},
        // line breaks are no blanks: a term keeps them, the part is then trimmed of white space
        {std::nullopt, {"\nterm\n"}, std::nullopt, "Glossary: \nterm\n."},
    };
    // Terms are trimmed and empty ones dropped. After the built-in prompt, the glossary becomes a
    // Russian sentence: singular verb for one term, plural for more, with "и" before the last. Any
    // other prompt, even the built-in one plus a space, gets "Glossary: x, y." instead. The
    // trimmed context comes last, parts are joined by one space, and nullopt is returned when
    // nothing is left.
    for (const Case& c : cases) {
        RecognitionSettings s;
        s.prompt = c.prompt;
        s.glossary = c.glossary;
        s.context = c.context;
        EXPECT_EQ(build_prompt(s), c.expected) << testing::PrintToString(c.glossary);
    }
}

TEST(DecodeRequest, CarriesLanguagePromptAndDecodingValues) {
    DictationConfig config = dictation_config({"ru", "en"});
    config.glossary = {"Grafana"};
    RecognitionSettings s = recognition_settings(config);
    s.context = "Раньше.";
    s.language = "ru";
    s.fallback_count = 0;
    const whisper::DecodeRequest r = decode_request(s);
    EXPECT_EQ(r.language, "ru");
    // The request carries the fully joined text: the built-in prompt, the glossary sentence, then
    // the context.
    EXPECT_EQ(r.prompt, std::string(BUILTIN_PROMPT) + " В разговоре упоминается Grafana. Раньше.");
    EXPECT_EQ(r.entropy_threshold, std::optional<float>(2.4f));
    EXPECT_EQ(r.logprob_threshold, std::optional<float>(-1.0f));
    EXPECT_EQ(r.no_speech_threshold, std::optional<float>(0.6f));
    EXPECT_EQ(r.temperature, 0.0f);
    EXPECT_EQ(r.temperature_step, 0.2f);
    EXPECT_EQ(r.fallback_count, 0u);
    EXPECT_EQ(r.switch_a, 1);
    EXPECT_EQ(r.switch_b, 0);
    EXPECT_EQ(r.switch_c, 1);

    // An empty language list gives the request neither a language nor a prompt.
    const whisper::DecodeRequest automatic = decode_request(recognition_settings(dictation_config({})));
    EXPECT_FALSE(automatic.language.has_value());
    EXPECT_FALSE(automatic.prompt.has_value());
}

}  // namespace
}  // namespace murel::core
