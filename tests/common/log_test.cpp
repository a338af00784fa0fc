/*
 * Checks the log facade. log::enabled filters by level and target, and the level helpers format
 * each message and pass only enabled lines on. ScopedCapture collects those lines as level, target
 * and message. Text that arrives as an argument has its control characters escaped, while the
 * format string's own text is kept as written.
 */
#include "common/log.h"
#include "common/log_capture.h"

#include <gtest/gtest.h>

using namespace murel;

TEST(LogFilter, FollowsTheLevelRules) {
    struct Case {
        log::Level level;
        const char* target;
        bool passes;
    } cases[] = {
        {log::Level::Error, "whisper_cpp", true},   {log::Level::Warn, "whisper_cpp", true},
        {log::Level::Info, "anything", true},       {log::Level::Debug, "murel::controller", true},
        {log::Level::Debug, "murel_audio", true},   {log::Level::Debug, "whisper_cpp", false},
        {log::Level::Debug, "", false},             {log::Level::Trace, "murel", false},
    };
    // In these cases Error, Warn and Info pass for any target. Debug passes for the two murel
    // targets but not for "whisper_cpp" or an empty target, and Trace is dropped even for "murel".
    for (const auto& c : cases) EXPECT_EQ(log::enabled(c.level, c.target), c.passes) << c.target;
}

TEST(LogFacade, FormatsAndRoutesToTheSink) {
    log::ScopedCapture capture;
    log::info("murel::settings", "settings unreadable, using defaults: {}", "bad");
    // Both this line and the next are filtered out, so only the info line reaches the capture.
    log::debug("whisper_cpp", "dropped {}", 1);
    log::trace("murel", "dropped");
    auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].target, "murel::settings");
    EXPECT_EQ(lines[0].message, "settings unreadable, using defaults: bad");
}

namespace {
struct NamedError {
    std::string name;
    std::string display() const { return "the microphone cannot be opened: " + name; }
};
}  // namespace

// As the errors of the modules are formatted: by their display text.
template <>
struct fmt::formatter<NamedError> : fmt::formatter<std::string> {
    auto format(const NamedError& error, fmt::format_context& ctx) const {
        // The display text is what gets escaped, as the last expectation shows with "USB\\nERROR".
        return fmt::formatter<std::string>::format(error.display(), ctx);
    }
};

// Texts from outside (device names, window titles, error texts) are arguments: their control
// characters are escaped, so none can end the line or start another; the format's own text stays.
TEST(LogFacade, ArgumentsHaveTheirControlCharactersEscaped) {
    log::ScopedCapture capture;
    const std::string device = "Mic\n12.000 ERROR murel: forged";
    const std::string_view title = "a\rb\tc\x1b[31m\x7f";
    const char* nel = "next\xc2\x85line";
    // A null char* argument prints as nothing.
    const char* missing = nullptr;
    log::info("murel_audio", "microphone open: {}", device);
    log::info("murel", "window {} ({}) {}", title, nel, missing);
    log::info("murel", "kept: {} {}", "Mikrofon \xe2\x80\x93 \xc3\x9c", 42);
    // Width is applied after escaping: "a\n" becomes 3 characters and is padded with 5 spaces to
    // reach 8. The newline in the format itself stays.
    log::info("murel", "two\nlines: {:>8}|", "a\n");
    log::warn("murel", "{}", NamedError{"USB\nERROR"});
    auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].message, "microphone open: Mic\\n12.000 ERROR murel: forged");
    EXPECT_EQ(lines[1].message, "window a\\rb\\tc\\x1b[31m\\x7f (next\\u0085line) ");
    EXPECT_EQ(lines[2].message, "kept: Mikrofon \xe2\x80\x93 \xc3\x9c 42");
    EXPECT_EQ(lines[3].message, "two\nlines:      a\\n|");
    EXPECT_EQ(lines[4].message, "the microphone cannot be opened: USB\\nERROR");
}
