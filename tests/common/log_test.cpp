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
    for (const auto& c : cases) EXPECT_EQ(log::enabled(c.level, c.target), c.passes) << c.target;
}

TEST(LogFacade, FormatsAndRoutesToTheSink) {
    log::ScopedCapture capture;
    log::info("murel::settings", "settings unreadable, using defaults: {}", "bad");
    log::debug("whisper_cpp", "dropped {}", 1);
    log::trace("murel", "dropped");
    auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].target, "murel::settings");
    EXPECT_EQ(lines[0].message, "settings unreadable, using defaults: bad");
}
