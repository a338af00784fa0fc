#pragma once
// A PulseAudio connection on its own threaded main loop, for the Linux files of the audio input.
// Included only by *_pulse.cpp files.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace murel::audio::pulse {

// How long the sound server may take to accept a connection, or to answer one request or the
// start of a recording: a server that takes the connection and never answers would otherwise hold
// the caller (the microphone list, the microphone test, the start of a dictation) for good.
inline constexpr std::chrono::seconds ANSWER_LIMIT{5};
inline constexpr std::string_view NO_ANSWER = "the sound server did not answer in time";

// Runs `fn` with the loop locked; the destructor unlocks.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// A timer on a connection's loop: once `limit` has passed it wakes every waiter of the loop, and
// `passed()` turns true. Made and dropped with the loop locked.
class Deadline {
public:
    Deadline(pa_threaded_mainloop* loop, pa_context* context, std::chrono::milliseconds limit);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool passed() const { return passed_; }

private:
    static void fired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
    pa_threaded_mainloop* loop_;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;
};

// A main loop thread with one connected context. Every libpulse callback of the connection runs on
// the loop's thread; callers take the loop lock around their calls.
class Connection {
public:
    // Connects (without spawning a server) and waits until the context is ready or has failed, at
    // most ANSWER_LIMIT (then the error is NO_ANSWER).
    static std::expected<std::unique_ptr<Connection>, std::string> open(const char* client_name, const char* thread_name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    // The context's last error as text (NO_ANSWER after a request that ran out of time).
    std::string last_error() const;
    // Waits (with the loop locked) until `op` is done, at most ANSWER_LIMIT; drops it. False when the
    // context failed or the server did not answer in time.
    bool wait(pa_operation* op);
    // False once a request ran out of time: the server is wedged, and the connection is not reused.
    bool answering() const { return !timed_out_; }
    void set_timed_out() { timed_out_ = true; }
    // Stops the loop thread: afterwards no callback of this connection runs.
    void stop();

private:
    Connection() = default;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool stopped_ = false;
    bool timed_out_ = false;
};

}  // namespace murel::audio::pulse
