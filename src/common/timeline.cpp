/*
 * Appends timestamped marks to a file named by the timeline test switch. The file is opened
 * lazily, once, under double-checked locking, and that one decision holds for the rest of the
 * process. One mutex orders both the opening and every write.
 */
#include "common/timeline.h"

#include "common/test_mode.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace murel::timeline {

namespace {

enum : int { kUnknown, kOff, kOn };
std::atomic<int> g_state{kUnknown};
std::mutex g_lock;
std::FILE* g_file = nullptr;

bool open_once() {
    // The first caller decides on or off under the lock and publishes the decision with a release
    // store. The acquire load here then also sees g_file. Once decided, the environment is not
    // read again, so changing the switch afterwards has no effect.
    int state = g_state.load(std::memory_order_acquire);
    if (state != kUnknown) return state == kOn;
    std::lock_guard lock(g_lock);
    state = g_state.load(std::memory_order_relaxed);
    if (state == kUnknown) {
        const char* path = test_mode::value("MUREL_TEST_TIMELINE");
        // An unset or empty path leaves the marks off, and so does a file that fails to open.
        g_file = path && *path ? std::fopen(path, "a") : nullptr;
        state = g_file ? kOn : kOff;
        g_state.store(state, std::memory_order_release);
    }
    return state == kOn;
}

}  // namespace

bool enabled() { return open_once(); }

void mark(std::string_view what) {
    if (!open_once()) return;
    // The instant is read under the lock, so the file's lines are in the order of their instants.
    std::lock_guard lock(g_lock);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Each line is "<nanoseconds since the steady clock's epoch> <what>", e.g. "123456789 start".
    std::string line = fmt::format("{} {}\n", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), what);
    std::fwrite(line.data(), 1, line.size(), g_file);
    // Flushed per line so that a reader of the file sees each mark at once.
    std::fflush(g_file);
}

}  // namespace murel::timeline
