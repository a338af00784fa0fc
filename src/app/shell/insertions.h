#pragma once
// Knows whether a dictated text is being put into a window right now (typed, or pasted with the
// user's clipboard saved and put back), so that quitting can wait for it: the insertion of the
// finisher is wrapped to count itself in and out. Any thread.
#include "app/controller/controller.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace murel::app::shell {

class InsertionTracker {
public:
    // `insert` counted in and out, also when it throws; no insertion stays none. The tracker must
    // outlive the returned function.
    InsertText wrap(InsertText insert);
    // True at once when no insertion runs; otherwise when the last one has ended within `timeout`.
    bool wait_idle(std::chrono::milliseconds timeout);
    void begin();
    void end();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

// The process's one tracker, made on first use and never freed: the finisher's insertion counts
// itself in there, and quitting waits on it.
std::shared_ptr<InsertionTracker> process_insertions();

}  // namespace murel::app::shell
