#pragma once
// A PulseAudio connection on its own threaded main loop, for the Linux files of the audio input.
// Included only by *_pulse.cpp files.
#include "audio/answer_limit.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace murel::audio::pulse {

// How long the sound server may take to accept a connection, or to answer one request or the
// start of a recording: `answer_limit()` (answer_limit.h); a server that takes the connection and
// never answers would otherwise hold the caller (the microphone list, the microphone test, the start
// of a dictation) for good.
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
//
// A connection whose server let the answer limit pass (while connecting, or on a request) is wedged: it
// waits for nothing more (every request fails at once with NO_ANSWER) until the server answers again,
// which `answers_again` tells: the context has become ready after all, or the probe sent when the
// limit passed has come back. So a caller that asks several things in a row waits once, not once a
// request.
class Connection {
public:
    // Connects (without spawning a server) and waits until the context is ready or has failed, at
    // most the answer limit (then the error is NO_ANSWER).
    static std::expected<std::unique_ptr<Connection>, std::string> open(const char* client_name, const char* thread_name);
    // The same, but a connection whose server has not answered within the answer limit is handed back
    // wedged (`answering()` false), to be kept and asked again later.
    static std::expected<std::unique_ptr<Connection>, std::string> open_or_wedged(const char* client_name,
                                                                                  const char* thread_name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    // The context's last error as text (NO_ANSWER after a request that ran out of time).
    std::string last_error() const;
    // Waits (with the loop locked) until `op` is done, at most the answer limit; drops it. False when the
    // context failed or the server did not answer in time, and at once (without waiting) while the
    // connection is wedged.
    bool wait(pa_operation* op);
    // False while the connection is wedged. With the loop locked.
    bool answering() const { return !timed_out_; }
    // Marks the connection wedged (the limit passed) and says so in the log. With the loop locked.
    void set_timed_out();
    // With the loop locked: whether a wedged connection has heard from its server since (it is then
    // answering again). False for a connection that is not wedged or whose context failed.
    bool answers_again();
    // Stops the loop thread: afterwards no callback of this connection runs.
    void stop();

private:
    Connection() = default;
    static std::expected<std::unique_ptr<Connection>, std::string> connect(const char* client_name,
                                                                           const char* thread_name, bool keep_wedged);
    static void probe_answered(pa_context*, const pa_server_info*, void* self);
    std::string name_;  // the client's name, for the log
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool stopped_ = false;
    bool timed_out_ = false;
    pa_operation* probe_ = nullptr;  // asked when a request ran out of time; done once the server answers
    bool probe_answered_ = false;
};

// For tests: while held, capture streams leave what the sound server sends them unread, as a
// capture thread that falls behind does; they read on from where they stopped once it is let go.
void hold_reading(bool held);

}  // namespace murel::audio::pulse
