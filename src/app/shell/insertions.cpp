/*
 * Counts the insertions in progress under one mutex so quitting can wait, with a time limit, until
 * none runs. A wrapped insert counts itself in before running and out when its scope ends, and
 * each end wakes the waiters.
 */
#include "app/shell/insertions.h"

#include <memory>

namespace murel::app::shell {

void InsertionTracker::begin() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void InsertionTracker::end() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    // Waiters recheck `running_ == 0` under the mutex, so a wake while another insertion still
    // runs keeps them waiting.
    idle_.notify_all();
}

bool InsertionTracker::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

InsertText InsertionTracker::wrap(InsertText insert) {
    if (!insert) return {};
    return [this, insert = std::move(insert)](const UiHandle& ui, const std::string& text, InsertMethod method,
                                              WindowHandle target) {
        begin();
        // The destructor counts the insertion out even when `insert` throws, so `running_` never
        // stays raised.
        struct End {
            InsertionTracker* tracker;
            ~End() { tracker->end(); }
        } end{this};
        insert(ui, text, method, target);
    };
}

std::shared_ptr<InsertionTracker> process_insertions() {
    // A function-local static is built once, even with concurrent first calls, so every caller
    // shares this tracker.
    static const std::shared_ptr<InsertionTracker> tracker = std::make_shared<InsertionTracker>();
    return tracker;
}

}  // namespace murel::app::shell
