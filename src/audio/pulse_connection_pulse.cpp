#include "audio/pulse.h"

#include <pulse/rtclock.h>

#include <memory>

namespace murel::audio::pulse {

namespace {
void on_context_state(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}
}  // namespace

Deadline::Deadline(pa_threaded_mainloop* loop, pa_context* context, std::chrono::milliseconds limit) : loop_(loop) {
    const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    event_ = pa_context_rttime_new(context, pa_rtclock_now() + usec, &Deadline::fired, this);
    // Without a timer nothing bounds the wait: count the limit as passed at once rather than hang.
    if (!event_) passed_ = true;
}

Deadline::~Deadline() {
    if (event_) pa_threaded_mainloop_get_api(loop_)->time_free(event_);
}

void Deadline::fired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* deadline = static_cast<Deadline*>(self);
    deadline->passed_ = true;
    pa_threaded_mainloop_signal(deadline->loop_, 0);
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const char* client_name, const char* thread_name) {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected(std::string("the PulseAudio main loop could not be created"));
    if (thread_name) pa_threaded_mainloop_set_name(c->loop_, thread_name);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Murel");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.tevrin.Murel");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), client_name, props);
    pa_proplist_free(props);
    if (!c->context_) return std::unexpected(std::string("the PulseAudio context could not be created"));
    pa_context_set_state_callback(c->context_, on_context_state, c->loop_);
    if (pa_threaded_mainloop_start(c->loop_) < 0)
        return std::unexpected(std::string("the PulseAudio main loop could not be started"));
    LoopLock lock(c->loop_);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(c->last_error());
    {
        Deadline deadline(c->loop_, c->context_, ANSWER_LIMIT);
        while (true) {
            pa_context_state_t state = pa_context_get_state(c->context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(c->last_error());
            if (deadline.passed()) return std::unexpected(std::string(NO_ANSWER));
            pa_threaded_mainloop_wait(c->loop_);
        }
    }
    return c;
}

std::string Connection::last_error() const {
    if (timed_out_) return std::string(NO_ANSWER);
    return context_ ? pa_strerror(pa_context_errno(context_)) : "no PulseAudio context";
}

bool Connection::wait(pa_operation* op) {
    if (!op) return false;
    Deadline deadline(loop_, context_, ANSWER_LIMIT);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        const bool failed = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
        if (failed || deadline.passed()) {
            if (!failed) timed_out_ = true;
            pa_operation_cancel(op);
            pa_operation_unref(op);
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

void Connection::stop() {
    if (stopped_ || !loop_) return;
    stopped_ = true;
    if (context_) {
        LoopLock lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
    }
    pa_threaded_mainloop_stop(loop_);
}

Connection::~Connection() {
    // A loop that never started is stopped harmlessly.
    stop();
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
}

}  // namespace murel::audio::pulse
