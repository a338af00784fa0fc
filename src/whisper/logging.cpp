// The engine log lines: pieces are collected per thread until a newline ends a line.
#include "whisper/logging.h"

#include "common/log.h"
#include "common/utf.h"

#include <optional>
#include <string>
#include <string_view>

namespace murel::whisper {
namespace {

struct LogLineBuffer {
    std::optional<log::Level> level;  // none (the start) counts as debug
    std::string pending;
    bool in_use = false;
};

// Discarded with its thread: whatever is still pending then is never logged.
thread_local LogLineBuffer line_buffer;

log::Level current(const LogLineBuffer& buffer) { return buffer.level.value_or(log::Level::Debug); }

void emit(log::Level level, std::string_view line) {
    line = trim_whitespace_end(line);
    if (line.empty()) return;
    log::log(level, kEngineLogTarget, "{}", line);
}

std::optional<log::Level> level_of(int engine_level) {
    switch (engine_level) {
        case 1: return log::Level::Trace;
        case 2: return log::Level::Debug;
        case 3: return log::Level::Warn;
        case 4: return log::Level::Error;
        default: return log::Level::Debug;
    }
}

}  // namespace

void log_callback(int level, const char* text, void* /*user_data*/) {
    if (!text) return;
    std::string piece = lossy_utf8(text);
    LogLineBuffer& buffer = line_buffer;
    if (buffer.in_use) return;  // re-entered while logging: drop
    buffer.in_use = true;
    struct Release {
        LogLineBuffer& b;
        ~Release() { b.in_use = false; }
    } release{buffer};

    if (level != 5) {
        std::string previous = std::move(buffer.pending);
        buffer.pending.clear();
        emit(current(buffer), previous);
        buffer.level = level_of(level);
    }
    buffer.pending += piece;
    std::size_t newline;
    while ((newline = buffer.pending.find('\n')) != std::string::npos) {
        std::string line = buffer.pending.substr(0, newline + 1);
        buffer.pending.erase(0, newline + 1);
        emit(current(buffer), line);
    }
}

void abort_hook(const char* message) {
    std::string text = lossy_utf8(message ? message : "");
    if (log::enabled(log::Level::Error, kEngineLogTarget))
        log::error(kEngineLogTarget, "fatal: {}", trim_whitespace_end(text));
    log::flush();
}

}  // namespace murel::whisper
