/*
 * A single process-wide sink pointer sits behind a mutex. write and flush copy the shared_ptr
 * under the lock and then call the sink outside it, so a sink replaced during a call stays alive
 * until that call ends. enabled is a fixed filter by level and target. escape_controls makes text
 * arguments unable to break log lines.
 */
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
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "INFO";
}

bool enabled(Level level, std::string_view target) {
    switch (level) {
        case Level::Error:
        case Level::Warn:
        case Level::Info: return true;
        // The check is a plain prefix test, so any target beginning with "murel" passes, not only
        // "murel::" paths.
        case Level::Debug: return target.starts_with("murel");
        case Level::Trace: return false;
    }
    return false;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex);
    // After the swap, `sink` holds the previous sink and is returned.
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

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F in UTF-8: C1 controls (U+0085 is a line end to some readers).
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (auto s = sink()) s->write(level, target, message);
}

}  // namespace murel::log
