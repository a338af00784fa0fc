#pragma once
// Recognition jobs: every recognition of a dictation runs on a thread of its own while the caller
// waits with a time limit; the language guard for phrases, the per-job settings, the detector step
// before a recognition and the second look at a suspect last sentence.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/dictation/shared.h"
#include "core/vad/energy.h"
#include "core/vad/speech.h"
#include "whisper/recognizer.h"

namespace murel::core {

struct RecognitionError {
    enum class Kind { TimedOut, EngineFailure };
    Kind kind = Kind::TimedOut;
    whisper::EngineError engine;  // meaningful for EngineFailure

    static RecognitionError timed_out() { return {Kind::TimedOut, {}}; }
    static RecognitionError engine_failure(whisper::EngineError error) { return {Kind::EngineFailure, std::move(error)}; }
    bool operator==(const RecognitionError&) const = default;
};

using RecognitionResult = std::expected<whisper::Transcript, RecognitionError>;

// Audio shared read-only between a caller and its job thread.
using SharedAudio = std::shared_ptr<const std::vector<float>>;

struct NoDetector {};
struct NoSpeech {};
using SpeechDecision = std::variant<NoDetector, NoSpeech, FilteredSpeech>;

// The wait for one job: half the audio's duration, never below `minimum`.
Duration recognition_timeout(std::uint64_t samples, Duration minimum);

// Runs `recognize` on a `murel-decode` thread and waits for its answer for at most `wait` once
// the engine is free of the dictation's earlier jobs. A job the caller gave up on (its wait ran
// out) or whose dictation was cancelled is stopped in the engine; a late answer is dropped.
RecognitionResult spawn_recognizer(DictationShared& shared, SharedAudio audio, RecognitionSettings settings,
                                   whisper::ProgressFn progress, Duration wait);

// The work of one job: one request for up to 30 s of audio, longer audio in pieces split at
// pauses, each with the text of the earlier pieces as context. `stop` goes with every request.
std::expected<whisper::Transcript, whisper::EngineError> recognize(whisper::Recognizer& recognizer,
                                                                   std::span<const float> audio,
                                                                   const RecognitionSettings& settings,
                                                                   const whisper::ProgressFn& progress,
                                                                   const Clock& clock,
                                                                   const whisper::StopFn& stop = {});

// One recognition with the language guard of a language list.
RecognitionResult recognize_phrase(DictationShared& shared, SharedAudio audio, const RecognitionSettings& settings,
                                   whisper::ProgressFn progress);

// The settings of the next job: earlier texts as context (the last `word_limit` words of them
// when given) and the pinned language as the fixed one.
RecognitionSettings phrase_settings(const PhraseResults& results, const RecognitionSettings& settings,
                                    std::optional<std::size_t> word_limit);

// Asks the detector where the speech is and keeps only that (noting what it found).
SpeechDecision speech_decision(DictationShared& shared, std::span<const float> audio);

// Recognises `audio` (the very audio whose recognition produced `text`, and in whose time base
// `filtered` holds its spans) a second time and keeps the suspect last sentence only when the
// second run confirms it.
std::string verify_tail(DictationShared& shared, std::string_view sentence, std::string_view text, SharedAudio audio,
                        const std::optional<FilteredSpeech>& filtered, const std::optional<std::string>& language);

std::string drop_last_sentence(std::string_view text);

// Lower-cased, trimmed language code as the engine reported it.
std::string clean_language(std::string_view code);

}  // namespace murel::core
