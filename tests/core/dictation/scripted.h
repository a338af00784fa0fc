#pragma once
// Test doubles for the dictation core: a clock moved by hand and a recognizer that answers from a
// script, records what it was asked, and can be held up like a busy engine.
#include <atomic>
#include <cmath>
#include <expected>
#include <span>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dictation/clock.h"
#include "whisper/recognizer.h"

namespace murel::core::testing {

using namespace std::chrono_literals;

class FakeClock final : public Clock {
public:
    Instant now() const override { return Instant{} + std::chrono::hours(1000) + Duration(offset_.load()); }

    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                    const std::function<bool()>& ready) override {
        // A wait whose condition already holds returns at once and is no waiter: a test that waits
        // for a waiter must find the one that really waits, whose deadline is already fixed.
        if (ready()) return true;
        ++waiting_;
        while (!ready() && now() < deadline) cv.wait_for(lock, 1ms);
        --waiting_;
        return ready();
    }

    void advance(Duration by) { offset_ += by.count(); }
    int waiting() const { return waiting_.load(); }

    // Blocks (in real time, generously) until at least `n` threads wait on this clock.
    bool await_waiters(int n = 1) const {
        for (int i = 0; i < 60000; ++i) {
            if (waiting_.load() >= n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Blocks (in real time, generously) until no thread waits on this clock any more.
    bool await_no_waiters() const {
        for (int i = 0; i < 60000; ++i) {
            if (waiting_.load() == 0) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

private:
    std::atomic<std::int64_t> offset_{0};
    std::atomic<int> waiting_{0};
};

// A gate a scripted recognition can wait at, like an engine that does not return.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct Call {
    std::vector<float> samples;
    whisper::DecodeRequest request;
    bool with_progress = false;
};

inline whisper::Transcript transcript(std::string text, std::optional<std::string> language = std::nullopt,
                                      std::vector<whisper::Segment> segments = {}) {
    whisper::Transcript t;
    t.text = std::move(text);
    t.language = std::move(language);
    t.segments = std::move(segments);
    return t;
}

class ScriptedRecognizer final : public whisper::Recognizer {
public:
    using Reply = std::function<std::expected<whisper::Transcript, whisper::EngineError>(const Call&, std::size_t index)>;

    // Replies in order; once the queue is empty, `fallback` answers (an empty transcript by default).
    void push(Reply reply) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    void push_text(std::string text, std::optional<std::string> language = std::nullopt) {
        push([t = transcript(std::move(text), std::move(language))](const Call&, std::size_t) { return t; });
    }
    void push_error(std::string detail) {
        push([detail](const Call&, std::size_t) -> std::expected<whisper::Transcript, whisper::EngineError> {
            return std::unexpected(whisper::EngineError::failed(detail));
        });
    }
    Reply fallback = [](const Call&, std::size_t) { return whisper::Transcript{}; };

    // Detector: none by default.
    std::function<std::optional<std::vector<whisper::SpeechSpan>>(std::span<const float>)> spans =
        [](std::span<const float>) { return std::nullopt; };

    std::expected<whisper::Transcript, whisper::EngineError> transcribe(std::span<const float> samples,
                                                                        const whisper::DecodeRequest& request,
                                                                        const whisper::ProgressFn& progress) override {
        // One recognition at a time, as the engine's speech-context lock does.
        std::lock_guard engine(engine_);
        Call call{std::vector<float>(samples.begin(), samples.end()), request, static_cast<bool>(progress)};
        Reply reply;
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            index = calls_.size();
            calls_.push_back(call);
            if (!replies_.empty()) {
                reply = std::move(replies_.front());
                replies_.pop_front();
            } else {
                reply = fallback;
            }
        }
        if (progress) progress(0.5f);
        auto result = reply(call, index);
        if (result && progress) progress(1.0f);
        return result;
    }

    std::optional<std::vector<whisper::SpeechSpan>> speech_spans(std::span<const float> samples) override {
        {
            std::lock_guard lock(mutex_);
            ++span_calls_;
        }
        return spans(samples);
    }

    void observe_processor() override { ++observed_; }
    int observed() const { return observed_.load(); }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t call_count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    std::size_t span_calls() const {
        std::lock_guard lock(mutex_);
        return span_calls_;
    }

private:
    mutable std::mutex mutex_;
    std::mutex engine_;
    std::deque<Reply> replies_;
    std::vector<Call> calls_;
    std::size_t span_calls_ = 0;
    std::atomic<int> observed_{0};
};

// Synthetic audio: loud noise stands for speech, faint noise for a quiet room.
inline std::vector<float> loud(double seconds, std::uint32_t seed = 7) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& s : out) {
        x = x * 1664525u + 1013904223u;
        s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.6f;
    }
    return out;
}
inline std::vector<float> quiet(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    std::uint32_t x = 99;
    for (auto& s : out) {
        x = x * 1664525u + 1013904223u;
        s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.001f;
    }
    return out;
}
inline void add(std::vector<float>& out, const std::vector<float>& part) { out.insert(out.end(), part.begin(), part.end()); }

// A detector that calls every 20 ms frame louder than -40 dB speech (adjacent frames merged).
inline std::optional<std::vector<whisper::SpeechSpan>> energy_spans(std::span<const float> audio) {
    std::vector<whisper::SpeechSpan> spans;
    const std::size_t frames = audio.size() / 320;
    std::optional<double> start;
    for (std::size_t f = 0; f <= frames; ++f) {
        bool speech = false;
        if (f < frames) {
            double sum = 0;
            for (std::size_t i = 0; i < 320; ++i) sum += audio[f * 320 + i] * audio[f * 320 + i];
            speech = 10 * std::log10(std::max(sum / 320, 1e-12)) > -40;
        }
        if (speech && !start) start = f * 0.02;
        if (!speech && start) {
            spans.emplace_back(*start, f * 0.02);
            start.reset();
        }
    }
    return spans;
}

}  // namespace murel::core::testing
