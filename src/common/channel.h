/*
 * A single shared ChannelCore, held through shared_ptr by every Sender and the one Receiver,
 * carries the queue. Its mutex guards the queue, the count of live senders and the receiver's
 * liveness. The condition variable wakes the receiver on each send and when the last sender
 * leaves. Copying a Sender adds to the count, while moving one only transfers it; the Receiver is
 * move-only, so there is never more than one.
 */
#pragma once
// Unbounded many-senders, one-receiver channel. `send` never blocks; the receiver sees
// "disconnected" once every sender is gone, and senders see a gone receiver.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace murel {

// Empty comes only from try_recv on a drained queue that still has senders, and Timeout only from
// recv_timeout. Disconnected means no senders remain and the queue is drained, or the Receiver is
// empty.
enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    // Starts at 1 for the Sender that make_channel builds. Only non-empty Sender objects are
    // counted.
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    // Copying an empty Sender gives another empty one that counts for nothing.
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    // The source is left empty, so its destructor does not decrement the count a second time.
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    // Copy-and-swap: the old core ends up in `other`, and its destructor releases it, decrementing
    // that channel's count.
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the value. Returns the value back when the receiver is gone (or the sender is empty).
    std::expected<void, T> send(T value) const {
        if (!core_) return std::unexpected(std::move(value));
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) return std::unexpected(std::move(value));
            core_->queue.push_back(std::move(value));
        }
        // Notifies after the lock is released, so the woken receiver does not immediately block on
        // the mutex.
        core_->ready.notify_one();
        return {};
    }

    explicit operator bool() const { return core_ != nullptr; }

    // The last sender to leave uses notify_all, so a receiver blocked in recv or recv_timeout
    // wakes, drains what is left, and then sees Disconnected. Values already queued stay for the
    // receiver.
    void reset() {
        if (!core_) return;
        bool last;
        {
            std::lock_guard lock(core_->mutex);
            last = --core_->senders == 0;
        }
        if (last) core_->ready.notify_all();
        core_.reset();
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    // The current channel is closed first, so its queued values are dropped and its senders get
    // their values back from then on.
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        core_ = std::move(other.core_);
        return *this;
    }
    ~Receiver() { close(); }

    std::expected<T, RecvError> try_recv() {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::lock_guard lock(core_->mutex);
        return take_locked(RecvError::Empty);
    }

    // Blocks until a value arrives; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        if (!core_) return std::nullopt;
        std::unique_lock lock(core_->mutex);
        // The predicate absorbs spurious wakeups. Values still queued after every sender has gone
        // are handed out before nullopt.
        core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        auto got = take_locked(RecvError::Disconnected);
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    template <class Rep, class Period>
    std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(core_->mutex);
        // With a predicate, wait_for returns false only when the time ran out with nothing to take
        // and senders still alive.
        bool woke = core_->ready.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        if (!woke) return std::unexpected(RecvError::Timeout);
        return take_locked(RecvError::Disconnected);
    }

    explicit operator bool() const { return core_ != nullptr; }

    // The queue is swapped out under the lock but destroyed after it, so the values' destructors
    // run without holding the mutex.
    void close() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            dropped.swap(core_->queue);
        }
        core_.reset();
    }

private:
    // The queue is checked before the sender count, so a disconnected channel still yields every
    // queued value in order.
    std::expected<T, RecvError> take_locked(RecvError when_empty) {
        if (!core_->queue.empty()) {
            T value = std::move(core_->queue.front());
            core_->queue.pop_front();
            return value;
        }
        if (core_->senders == 0) return std::unexpected(RecvError::Disconnected);
        return std::unexpected(when_empty);
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace murel
