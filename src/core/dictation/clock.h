#pragma once
// The one clock of a dictation: the tail rule, the recognition time limits and the time a
// recognition took all read it, so tests can drive time by hand instead of waiting for it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace murel::core {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Waits on `cv` until `ready()` holds or this clock has reached `deadline`. `lock` holds the
    // mutex that guards what `ready` reads, on entry and on return. Returns `ready()`.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                            const std::function<bool()>& ready) = 0;
};

using ClockPtr = std::shared_ptr<Clock>;

// The monotonic system clock (shared instance).
ClockPtr steady_clock();

}  // namespace murel::core
