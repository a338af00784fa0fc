#include "common/log.h"

#include <atomic>
#include <mutex>

namespace murel::log {

namespace {
std::mutex sink_mutex;
std::shared_ptr<Sink> current_sink;
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

bool enabled(Level level, std::string_view target) {
    switch (level) {
        case Level::Error:
        case Level::Warn:
        case Level::Info: return true;
        case Level::Debug: return target.starts_with("murel");
        case Level::Trace: return false;
    }
    return false;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex);
    std::swap(current_sink, sink);
    return sink;
}

std::shared_ptr<Sink> sink() {
    std::lock_guard lock(sink_mutex);
    return current_sink;
}

void flush() {
    if (auto s = sink()) s->flush();
}

void write(Level level, std::string_view target, std::string_view message) {
    if (auto s = sink()) s->write(level, target, message);
}

}  // namespace murel::log
