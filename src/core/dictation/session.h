#pragma once
// One dictation, from the first sample to the final text. The controller feeds it and marks the
// release of the key; the finisher calls `finish`, which joins the phrase worker, recognises the
// rest after the last cut and joins the texts.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/dictation/shared.h"
#include "whisper/recognizer.h"

namespace murel::core {

struct DictationError {
    enum class Kind { Cancelled, TooShort, TimedOut, EngineFailure, NotRecognized };
    Kind kind = Kind::Cancelled;
    double seconds = 0.0;          // TooShort
    whisper::EngineError engine;   // EngineFailure
    std::string partial;           // TimedOut, EngineFailure: text recognised before the failure

    static DictationError cancelled() { return {Kind::Cancelled, 0.0, {}, {}}; }
    static DictationError too_short(double seconds) { return {Kind::TooShort, seconds, {}, {}}; }
    static DictationError timed_out(std::string partial) { return {Kind::TimedOut, 0.0, {}, std::move(partial)}; }
    static DictationError engine_failure(whisper::EngineError error, std::string partial) {
        return {Kind::EngineFailure, 0.0, std::move(error), std::move(partial)};
    }
    static DictationError not_recognized() { return {Kind::NotRecognized, 0.0, {}, {}}; }

    // The sentence shown to the user. An engine failure names its reason once
    // ("Recognition failed: the audio is too long. Try again.").
    std::string display() const;
    bool operator==(const DictationError&) const = default;
};

struct FinishOutput {
    std::string text;
    bool empty = true;  // nothing was heard
    bool operator==(const FinishOutput&) const = default;
};

using FinishResult = std::expected<FinishOutput, DictationError>;

struct ReleaseMark {
    std::uint64_t position = 0;
    Instant at;
};

// Test seams: the clock all time rules read, and how threads are started.
struct SessionOptions {
    ClockPtr clock;
    ThreadStarter start_thread;
};

// Seconds to samples: truncated; anything but a positive finite product gives 0.
std::uint64_t seconds_to_samples(double seconds);

class DictationSession {
public:
    DictationSession(DictationSession&&) noexcept;
    DictationSession& operator=(DictationSession&&) noexcept;
    DictationSession(const DictationSession&) = delete;
    DictationSession& operator=(const DictationSession&) = delete;
    // Dropping an unfinished dictation cancels it; its phrase worker runs out on its own.
    ~DictationSession();

    // Appends a block of 16 kHz samples (non-finite ones become 0) and hands finished phrases on.
    void feed(std::span<const float> block);
    // Marks the release on the first call and stops the dictation once a stop rule holds. With
    // `pressed`, the release lies at most that many samples in: the press as its key events timed
    // it, however late the samples were counted.
    void should_stop(std::optional<std::uint64_t> pressed = std::nullopt);

    // Whether a stop rule holds now: stopped, the buffer full, or the release marked and its tail
    // over (enough audio or wall time since the mark, or enough of it ending in silence). The rule
    // `should_stop` applies, read without marking anything; the controller hands the recording on
    // once it holds.
    bool stop_due() const;

    std::size_t sample_count() const;
    std::uint64_t capacity() const;
    bool stopped() const;
    std::optional<ReleaseMark> release_mark() const;
    // End of the audio already handed on as phrases.
    std::uint64_t sent_until() const;
    const DictationConfig& config() const;
    const SharedState& shared() const;
    std::shared_ptr<std::atomic<float>> progress_cell() const;

    struct State;

private:
    explicit DictationSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;

    friend DictationSession start_session(whisper::RecognizerPtr, DictationConfig, SessionOptions);
    friend FinishResult finish(DictationSession session);
    friend void cancel(DictationSession session);
};

// Starts a dictation with its phrase worker (without one when the thread cannot start).
DictationSession start_session(whisper::RecognizerPtr recognizer, DictationConfig config, SessionOptions options = {});

// Turns the dictation into its final text (possibly empty: nothing was heard) or an error.
FinishResult finish(DictationSession session);

// Cancels the dictation: nothing more is recognised or published for it.
void cancel(DictationSession session);

}  // namespace murel::core
