// The engine's log pieces become whole lines per thread; the fatal hook logs and flushes.
#include "whisper/logging.h"

#include "common/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

using murel::log::Level;
using murel::whisper::abort_hook;
using murel::whisper::log_callback;

namespace {

struct Line {
    Level level;
    std::string message;
    bool operator==(const Line&) const = default;
};

std::vector<Line> lines(murel::log::CaptureSink& sink) {
    std::vector<Line> out;
    for (const auto& l : sink.lines()) {
        EXPECT_EQ(l.target, "whisper_cpp");
        out.push_back({l.level, l.message});
    }
    return out;
}

// Debug lines of "whisper_cpp" do not pass the facade's filter, so the cases below look at
// warning and error lines; the assembly does not depend on the level.
struct Piece {
    int level;
    const char* text;
};

}  // namespace

TEST(whisper_logging, line_assembly_cases) {
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        std::vector<Line> expected;
    } cases[] = {
        {"continuations join one line", {{3, "load"}, {5, "ing model"}, {5, "\n"}}, {{Level::Warn, "loading model"}}},
        {"a new level flushes the pending text first", {{3, "half"}, {4, "next\n"}}, {{Level::Warn, "half"}, {Level::Error, "next"}}},
        {"blank line logs nothing", {{4, "   \n"}}, {}},
        {"several lines in one piece, rest pending", {{4, "a\nb  \r\nc"}}, {{Level::Error, "a"}, {Level::Error, "b"}}},
        {"continuation keeps the level", {{4, "x\n"}, {5, "y\n"}}, {{Level::Error, "x"}, {Level::Error, "y"}}},
        {"null text is ignored", {{4, "a"}, {4, nullptr}, {5, "b\n"}}, {{Level::Error, "ab"}}},
        {"unknown levels are debug", {{9, "dropped by the filter\n"}, {4, "kept\n"}}, {{Level::Error, "kept"}}},
        {"info is debug, debug is trace", {{2, "info\n"}, {1, "debug\n"}, {3, "warn\n"}}, {{Level::Warn, "warn"}}},
        {"continuation at the start counts as debug", {{5, "start\n"}}, {}},
        {"leading spaces stay", {{3, "  indented\n"}}, {{Level::Warn, "  indented"}}},
    };
    for (const auto& c : cases) {
        murel::log::ScopedCapture cap;
        // Each case on a fresh thread, so nothing pending carries over.
        std::thread([&] {
            for (const auto& p : c.pieces) log_callback(p.level, p.text, nullptr);
        }).join();
        EXPECT_EQ(lines(*cap), c.expected) << c.what;
    }
}

TEST(whisper_logging, threads_assemble_their_own_lines_and_drop_pending_at_exit) {
    murel::log::ScopedCapture cap;
    std::thread a([] { log_callback(4, "from a ", nullptr); });
    a.join();
    std::thread b([] {
        log_callback(4, "from b", nullptr);
        log_callback(5, " done\n", nullptr);
    });
    b.join();
    // "from a " was never ended by a newline; its thread ended, so it is gone.
    EXPECT_EQ(lines(*cap), (std::vector<Line>{{Level::Error, "from b done"}}));

    cap->clear();
    std::thread c([] {
        log_callback(4, "c1 ", nullptr);
        std::thread d([] { log_callback(3, "d\n", nullptr); });
        d.join();
        log_callback(5, "c2\n", nullptr);
    });
    c.join();
    EXPECT_EQ(lines(*cap), (std::vector<Line>{{Level::Warn, "d"}, {Level::Error, "c1 c2"}}));
}

TEST(whisper_logging, invalid_utf8_is_replaced) {
    murel::log::ScopedCapture cap;
    std::thread([] { log_callback(4, "bad \xff byte\n", nullptr); }).join();
    EXPECT_EQ(lines(*cap), (std::vector<Line>{{Level::Error, "bad \xEF\xBF\xBD byte"}}));
}

TEST(whisper_logging, fatal_hook_logs_once_and_flushes) {
    murel::log::ScopedCapture cap;
    abort_hook("GGML_ASSERT(x) failed\n");
    EXPECT_EQ(lines(*cap), (std::vector<Line>{{Level::Error, "fatal: GGML_ASSERT(x) failed"}}));
    EXPECT_EQ(cap->flushes(), 1);
    cap->clear();
    abort_hook(nullptr);
    EXPECT_EQ(lines(*cap), (std::vector<Line>{{Level::Error, "fatal: "}}));
    EXPECT_EQ(cap->flushes(), 2);
}
