#pragma once
// A value behind a mutex. A guard dropped while an exception unwinds marks the lock poisoned,
// so that callers can follow "skip the update" or "take it over" rules for a lock that a failed
// thread held.
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace murel {

inline constexpr std::string_view POISONED_LOCK = "poisoned lock: another task failed inside";

template <class T>
class Locked {
public:
    class Guard {
    public:
        Guard(Locked& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
        }
        // True when a thread failed while it held this lock before.
        bool poisoned() const { return owner_->poisoned_.load(); }
        // Takes a poisoned lock over: the value is used normally from now on.
        void clear_poison() { owner_->poisoned_.store(false); }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        Locked* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    template <class... Args>
    explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guard lock() { return Guard(*this); }
    bool is_poisoned() const { return poisoned_.load(); }
    void poison() { poisoned_.store(true); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace murel
