#pragma once
// A PulseAudio connection on its own threaded main loop, for the Linux files of the audio input.
// Included only by *_pulse.cpp files.
#include <pulse/pulseaudio.h>

#include <expected>
#include <memory>
#include <string>

namespace murel::audio::pulse {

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

// A main loop thread with one connected context. Every libpulse callback of the connection runs on
// the loop's thread; callers take the loop lock around their calls.
class Connection {
public:
    // Connects (without spawning a server) and waits until the context is ready or has failed.
    static std::expected<std::unique_ptr<Connection>, std::string> open(const char* client_name, const char* thread_name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    // The context's last error as text.
    std::string last_error() const;
    // Waits (with the loop locked) until `op` is done; drops it. False when the context failed.
    bool wait(pa_operation* op);
    // Stops the loop thread: afterwards no callback of this connection runs.
    void stop();

private:
    Connection() = default;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool stopped_ = false;
};

}  // namespace murel::audio::pulse
