/*
 * Opens a PulseAudio context on its own threaded main loop and bounds every wait on it by the
 * answer limit, using a Deadline timer that wakes the loop's waiters. `connect` starts the loop,
 * connects with the loop locked, and sleeps on state-change signals; `wait` does the same for one
 * operation. When the limit passes, `set_timed_out` marks the connection wedged and sends a small
 * server-info probe; `answers_again` later checks that probe (or readiness) and clears the wedge.
 * `stop` cancels the probe and disconnects before stopping the thread, and the destructor frees
 * the context and then the loop.
 */
#include "audio/pulse.h"

#include "common/log.h"

#include <pulse/rtclock.h>

#include <memory>

namespace murel::audio::pulse {

namespace {
constexpr std::string_view kTarget = "murel_audio";
// Only wakes threads blocked in pa_threaded_mainloop_wait, so `connect`'s loop rereads the context
// state after each change.
void on_context_state(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}
}  // namespace

Deadline::Deadline(pa_threaded_mainloop* loop, pa_context* context, std::chrono::milliseconds limit) : loop_(loop) {
    // For example, a limit of 5000 ms becomes 5,000,000 µs, added to the realtime clock's current
    // value.
    const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    event_ = pa_context_rttime_new(context, pa_rtclock_now() + usec, &Deadline::fired, this);
    // Without a timer nothing bounds the wait: count the limit as passed at once rather than hang.
    if (!event_) passed_ = true;
}

// Freeing the timer here means `fired` can never run later with a pointer to a Deadline that is
// gone.
Deadline::~Deadline() {
    if (event_) pa_threaded_mainloop_get_api(loop_)->time_free(event_);
}

// Runs on the loop thread with the loop locked, so the waiter is asleep in
// pa_threaded_mainloop_wait; the signal makes it check `passed()`.
void Deadline::fired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* deadline = static_cast<Deadline*>(self);
    deadline->passed_ = true;
    pa_threaded_mainloop_signal(deadline->loop_, 0);
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const char* client_name, const char* thread_name) {
    return connect(client_name, thread_name, false);
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open_or_wedged(const char* client_name,
                                                                                   const char* thread_name) {
    return connect(client_name, thread_name, true);
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::connect(const char* client_name,
                                                                            const char* thread_name, bool keep_wedged) {
    // On any early return the unique_ptr runs the destructor, which frees whatever was made so
    // far.
    std::unique_ptr<Connection> c(new Connection());
    c->name_ = client_name;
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
    // Set before the loop starts and before connecting, so no state change goes unsignalled.
    pa_context_set_state_callback(c->context_, on_context_state, c->loop_);
    if (pa_threaded_mainloop_start(c->loop_) < 0)
        return std::unexpected(std::string("the PulseAudio main loop could not be started"));
    // Held through the connect and the wait; pa_threaded_mainloop_wait lets go of it while asleep.
    LoopLock lock(c->loop_);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(c->last_error());
    {
        // Scoped so the timer is freed before the lock is released.
        Deadline deadline(c->loop_, c->context_, answer_limit());
        while (true) {
            pa_context_state_t state = pa_context_get_state(c->context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(c->last_error());
            if (deadline.passed()) {
                // A connection wedged while connecting sends no probe, since its context is not
                // ready; `answers_again` then waits for READY.
                c->set_timed_out();
                if (!keep_wedged) return std::unexpected(std::string(NO_ANSWER));
                break;
            }
            pa_threaded_mainloop_wait(c->loop_);
        }
    }
    return c;
}

std::string Connection::last_error() const {
    // Checked first, so a wedged connection reports NO_ANSWER rather than the context's error
    // code.
    if (timed_out_) return std::string(NO_ANSWER);
    return context_ ? pa_strerror(pa_context_errno(context_)) : "no PulseAudio context";
}

void Connection::set_timed_out() {
    // Repeated calls neither log again nor send a second probe.
    if (timed_out_) return;
    timed_out_ = true;
    log::warn(kTarget, "the sound server did not answer within {} s ({}); nothing more is waited for until it answers",
              answer_limit().count(), name_);
    // A connected server is asked something small: its answer, whenever it comes, shows it is back.
    probe_answered_ = false;
    if (!probe_ && pa_context_get_state(context_) == PA_CONTEXT_READY)
        probe_ = pa_context_get_server_info(context_, &Connection::probe_answered, this);
}

void Connection::probe_answered(pa_context*, const pa_server_info* info, void* self) {
    // No information: libpulse's own reply limit ran out, not an answer of the server.
    auto* c = static_cast<Connection*>(self);
    if (info) c->probe_answered_ = true;
    pa_threaded_mainloop_signal(c->loop_, 0);
}

bool Connection::answers_again() {
    // A failed context will never answer, so it stays wedged.
    if (!timed_out_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
    // A probe that ended without information, such as one that hit libpulse's own reply limit, is
    // sent again, so one lost reply does not keep the connection wedged for good.
    if (probe_ && !probe_answered_ && pa_operation_get_state(probe_) != PA_OPERATION_RUNNING) {
        pa_operation_unref(probe_);  // ended without an answer: asked again
        probe_ = pa_context_get_server_info(context_, &Connection::probe_answered, this);
    }
    // Wedged while connecting (no probe): the server has answered once the context is ready.
    const bool answered = probe_ ? probe_answered_ : pa_context_get_state(context_) == PA_CONTEXT_READY;
    if (!answered) return false;
    if (probe_) {
        pa_operation_unref(probe_);
        probe_ = nullptr;
    }
    timed_out_ = false;
    log::info(kTarget, "the sound server answers again ({})", name_);
    return true;
}

bool Connection::wait(pa_operation* op) {
    if (!op) return false;
    // The caller hands over `op`; it is cancelled and dropped here, so the caller never unrefs it
    // itself.
    if (timed_out_) {  // wedged: nothing is waited for until the server answers again
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return false;
    }
    Deadline deadline(loop_, context_, answer_limit());
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        const bool failed = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
        if (failed || deadline.passed()) {
            // A failed context is not marked wedged, so `last_error` still gives the context's own
            // error.
            if (!failed) set_timed_out();
            pa_operation_cancel(op);
            pa_operation_unref(op);
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    // After the loop, the state is DONE or CANCELLED; only DONE counts as success.
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

void Connection::stop() {
    // Runs once, so the destructor's call after an explicit `stop` does nothing.
    if (stopped_ || !loop_) return;
    stopped_ = true;
    if (context_) {
        LoopLock lock(loop_);
        if (probe_) {
            pa_operation_cancel(probe_);
            pa_operation_unref(probe_);
            probe_ = nullptr;
        }
        // Detached first, so the state change the disconnect causes calls nothing.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
    }
    // Called after the lock's scope has ended, because pa_threaded_mainloop_stop must not be
    // called with the loop locked.
    pa_threaded_mainloop_stop(loop_);
}

Connection::~Connection() {
    // A loop that never started is stopped harmlessly.
    stop();
    // The context is dropped before the loop whose API it was made with.
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
}

}  // namespace murel::audio::pulse
