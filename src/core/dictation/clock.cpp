/*
 * Supplies the real clock behind the Clock interface. It forwards to the condition variable's own
 * predicate wait against the steady clock, as one instance shared by all callers.
 */
#include "core/dictation/clock.h"

namespace murel::core {

namespace {
class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                    const std::function<bool()>& ready) override {
        return cv.wait_until(lock, deadline, ready);
    }
};
}  // namespace

ClockPtr steady_clock() {
    // A function-local static is built once, thread-safely, so every call returns the same object.
    static const ClockPtr clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace murel::core
