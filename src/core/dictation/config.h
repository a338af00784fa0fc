#pragma once
// The parameters of one dictation, the language presets, the recognition settings derived from
// the user's languages, and the prompt every recognition request carries.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/postprocessing/hallucinations.h"
#include "core/postprocessing/vocabulary.h"
#include "whisper/recognizer.h"

namespace murel::core {

// The built-in prompt (75 bytes): Russian speech with English technical terms.
inline constexpr std::string_view BUILTIN_PROMPT =
    "Русская речь с English terms: deploy, pull request, production.";

inline constexpr std::uint8_t PRESET_RUSSIAN_ENGLISH = 0;
inline constexpr std::uint8_t PRESET_ENGLISH = 1;

struct DictationConfig {
    std::optional<std::size_t> context_words;  // absent: all earlier text; 0: none; N: last N words
    std::vector<std::string> glossary;
    std::vector<VocabularyEntry> vocabulary;
    CatalogueSets catalogue = load_catalogue();
    std::optional<std::vector<std::string>> languages;  // absent: use `preset`
    std::optional<std::uint32_t> phrase_fallback_count;
    std::chrono::nanoseconds min_recognition_wait = std::chrono::seconds(20);
    double min_seconds = 0.3;
    double max_seconds = 600.0;
    double tail_max_seconds = 1.5;
    double tail_silence_seconds = 0.35;
    double tail_min_seconds = 0.2;
    double tail_extra_seconds = 0.0;
    double frame_seconds = 0.02;
    double min_speech_seconds = 3.0;
    double pause_seconds = 0.35;
    double force_after_seconds = 25.0;
    double force_window_seconds = 10.0;
    bool pin_first_language = true;
    std::uint8_t preset = PRESET_RUSSIAN_ENGLISH;
};

struct RecognitionSettings {
    std::vector<std::string> glossary;
    std::vector<std::string> languages;   // empty: any
    std::optional<std::string> language;  // absent: the engine detects it
    std::optional<std::string> prompt;    // base prompt
    std::optional<std::string> context;   // earlier text of the dictation (filled per job)
    std::optional<float> entropy_threshold = 2.4f;
    std::optional<float> logprob_threshold = -1.0f;
    std::optional<float> no_speech_threshold = 0.6f;
    float temperature = 0.0f;
    float temperature_step = 0.2f;
    std::uint32_t fallback_count = 3;
    std::uint8_t switch_a = 1;
    std::uint8_t switch_b = 0;
    std::uint8_t switch_c = 1;
    bool operator==(const RecognitionSettings&) const = default;
};

// The defaults (with a copy of the built-in catalogue's sets).
DictationConfig default_config();
// The defaults with the user's languages, copied as they are.
DictationConfig dictation_config(std::vector<std::string> languages);

// Preset 0 (Russian-English: languages ru, en and the built-in prompt) or 1 (English: fixed
// language en); any other number reads as 0.
RecognitionSettings language_preset(std::uint8_t preset, std::vector<std::string> glossary);

// The settings for the config's languages (trimmed, lower-cased, without empties and repeats).
RecognitionSettings recognition_settings(const DictationConfig& config);

// Cleans a language list: trimmed of white space, fully lower-cased, empty and repeated codes
// dropped (first occurrence keeps its place).
std::vector<std::string> clean_languages(const std::vector<std::string>& languages);

// The prompt text: base prompt, glossary sentence and context, trimmed and joined with one space;
// absent when none is left.
std::optional<std::string> build_prompt(const RecognitionSettings& settings);

// The request the recogniser gets for these settings: their language, build_prompt of them and
// the nine decoding values.
whisper::DecodeRequest decode_request(const RecognitionSettings& settings);

}  // namespace murel::core
