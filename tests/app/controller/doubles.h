/*
 * RecordingUi stands in for the real Ui by appending each call, tagged with its kind and argument,
 * to one list guarded by a mutex, then waking every waiter. Tests read copies of that list, filter
 * it down to overlays, statuses or folded overlay modes, or block until a predicate over it holds.
 * Because recording and reading share the mutex and condition variable, a test thread can safely
 * inspect or wait on calls made from finisher or expiry threads.
 */
#pragma once
// Test doubles for the controller and the finisher: a `Ui` that records every call in order.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "app/controller/ui.h"

namespace murel::app::testing {

// One recorded Ui call. Only the field that matches kind carries the argument; the others keep
// their defaults, so seconds stays 0 unless kind is RecordSpeed.
struct UiCall {
    enum Kind { SetStatus, Overlay, SetLast, RecordSpeed } kind;
    Status status;
    OverlayState overlay;
    std::string text;
    double seconds = 0;
};

class RecordingUi final : public Ui {
public:
    void set_status(const Status& status) override { push({UiCall::SetStatus, status, {}, {}, 0}); }
    void overlay(const OverlayState& state) override { push({UiCall::Overlay, {}, state, {}, 0}); }
    void set_last(const std::string& text) override { push({UiCall::SetLast, {}, {}, text, 0}); }
    void record_speed(double seconds) override { push({UiCall::RecordSpeed, {}, {}, {}, seconds}); }

    // Returns a copy taken under the lock, so callers can walk it while other threads keep
    // recording.
    std::vector<UiCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<OverlayState> overlays() const {
        std::vector<OverlayState> out;
        // Goes through calls(), so the filter runs over one snapshot rather than a list that is
        // still growing.
        for (const auto& c : calls()) {
            if (c.kind == UiCall::Overlay) out.push_back(c.overlay);
        }
        return out;
    }
    std::vector<Status> statuses() const {
        std::vector<Status> out;
        for (const auto& c : calls()) {
            if (c.kind == UiCall::SetStatus) out.push_back(c.status);
        }
        return out;
    }
    // The overlay modes in order ("recording", "finishing", ...), repeats of one mode folded.
    std::vector<std::string> mode_sequence() const {
        std::vector<std::string> out;
        for (const auto& s : overlays()) {
            std::string mode(overlay_mode(s));
            // Only adjacent repeats fold. For example, overlays recording, finishing, finishing,
            // hidden give recording, finishing, hidden, while a mode that comes back after another
            // mode is listed again.
            if (out.empty() || out.back() != mode) out.push_back(mode);
        }
        return out;
    }
    // Waits (in real time, generously) until `pred` holds over the calls.
    bool wait_for(const std::function<bool(const std::vector<UiCall>&)>& pred, int seconds = 60) const {
        std::unique_lock lock(mutex_);
        // The predicate runs with the mutex held, on every wake-up from push and once more at the
        // timeout. It must not call calls() or another locking member, which would lock the same
        // non-recursive mutex twice. The result is false if the time ran out while pred was still
        // false.
        return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(calls_); });
    }
    bool wait_for_overlay_count(std::size_t n, int seconds = 60) const {
        return wait_for([n](const std::vector<UiCall>& calls) {
            std::size_t k = 0;
            // Counts every overlay call, repeats included; the bool adds as 0 or 1.
            for (const auto& c : calls) k += c.kind == UiCall::Overlay;
            return k >= n;
        }, seconds);
    }
    // Lets a test drop the calls made before the step it checks, so later counts and comparisons
    // start from zero.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    void push(UiCall call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        // Notifies after the lock is released, so woken waiters can take the mutex at once. All
        // waiters are woken because each may be waiting on a different predicate.
        cv_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<UiCall> calls_;
};

// Null when the state holds any other alternative, so it can be used both as a test and as an
// accessor.
inline const OverlayMessage* as_message(const OverlayState& s) { return std::get_if<OverlayMessage>(&s); }

}  // namespace murel::app::testing
