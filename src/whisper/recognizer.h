#pragma once
// The engine as the dictation core sees it: transcription into timed segments and the voice
// detector's speech spans. `Engine` implements it; tests drive the core with scripted ones.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace murel::whisper {

struct EngineError {
    enum class Kind { NotLoaded, LoadFailed, Failed };
    Kind kind = Kind::Failed;
    std::string detail;

    static EngineError not_loaded() { return {Kind::NotLoaded, {}}; }
    static EngineError load_failed(std::string text) { return {Kind::LoadFailed, std::move(text)}; }
    static EngineError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

    // "the speech model is not loaded", "the speech model could not be loaded: {}",
    // "recognition failed: {}"
    std::string display() const {
        switch (kind) {
            case Kind::NotLoaded: return "the speech model is not loaded";
            case Kind::LoadFailed: return "the speech model could not be loaded: " + detail;
            case Kind::Failed: return "recognition failed: " + detail;
        }
        return detail;
    }
    bool operator==(const EngineError&) const = default;
};

// Asked on the recognising thread between the engine's steps; true when the caller has given the
// recognition up (time limit, cancel, quit): the engine then stops early and the recognition fails.
using StopFn = std::function<bool()>;

struct DecodeRequest {
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    std::optional<float> entropy_threshold = 2.4f;
    std::optional<float> logprob_threshold = -1.0f;
    std::optional<float> no_speech_threshold = 0.6f;
    float temperature = 0.0f;
    float temperature_step = 0.2f;
    std::uint32_t fallback_count = 3;
    std::uint8_t switch_a = 1;
    std::uint8_t switch_b = 0;
    std::uint8_t switch_c = 1;
    StopFn stop;  // none: the recognition runs to its end
};

struct Segment {
    std::string text;
    double start = 0;
    double end = 0;
    float no_speech_prob = 0;
    float logprob = 0;
};

struct Transcript {
    std::string text;
    std::vector<Segment> segments;
    std::optional<std::string> language;
    double seconds = 0;
};

// (start, end) in seconds from the start of the buffer.
using SpeechSpan = std::pair<double, double>;

using ProgressFn = std::function<void(float)>;

class Recognizer {
public:
    virtual ~Recognizer() = default;
    virtual std::expected<Transcript, EngineError> transcribe(std::span<const float> samples,
                                                              const DecodeRequest& request,
                                                              const ProgressFn& progress) = 0;
    // None: no detector, or it gave no answer. Empty: no speech.
    virtual std::optional<std::vector<SpeechSpan>> speech_spans(std::span<const float> samples) = 0;
    // Called now and then while the user speaks (every turn of the recording loop), so that the
    // engine knows how busy the processor is when the next recognition starts. Must be cheap.
    virtual void observe_processor() {}
};

using RecognizerPtr = std::shared_ptr<Recognizer>;

}  // namespace murel::whisper
