/*
 * CaptureSink records each written line under a mutex and counts flushes. ScopedCapture installs a
 * fresh CaptureSink through set_sink and puts the previous sink back when destroyed. Nested scopes
 * therefore have to end in reverse order, or an older sink is restored over a newer one.
 */
#pragma once
// A sink that keeps every line in memory, for tests.
#include "common/log.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace murel::log {

struct CapturedLine {
    Level level;
    std::string target;
    std::string message;
};

class CaptureSink : public Sink {
public:
    void write(Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(target), std::string(message)});
    }
    void flush() override { ++flushes_; }
    // Returns a copy, so a test can inspect the lines while other threads keep writing.
    std::vector<CapturedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Matches whole messages exactly, not substrings, and ignores the level and target.
    bool contains(std::string_view message) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.message == message) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    int flushes() const { return flushes_; }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
    // Atomic because flush does not take the mutex.
    std::atomic<int> flushes_{0};
};

// Installs a capture sink for the lifetime of the object and restores the previous sink after.
class ScopedCapture {
public:
    // sink_ is declared before previous_, so it is built first and set_sink receives the new sink,
    // not a null one.
    ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)) {}
    ~ScopedCapture() { set_sink(previous_); }
    CaptureSink& operator*() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<Sink> previous_;
};

}  // namespace murel::log
