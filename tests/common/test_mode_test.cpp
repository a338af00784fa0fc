// Test mode's gate: a MUREL_TEST_* switch counts only while MUREL_TEST_MODE is exactly "1", and the
// start's line says which switches are on, or which are set and ignored.
#include "common/log_capture.h"
#include "common/test_mode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace murel;

class TestMode : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        ::unsetenv(test_mode::GATE);
        for (auto name : test_mode::SWITCHES) ::unsetenv(std::string(name).c_str());
    }
};

TEST_F(TestMode, ASwitchCountsOnlyBehindTheGate) {
    struct Case {
        const char* gate;  // null: unset
        bool on;
    } cases[] = {{"1", true}, {nullptr, false}, {"", false}, {"0", false}, {"true", false}, {"1 ", false}, {"11", false}};
    ::setenv("MUREL_TEST_MODELS", "/tmp/catalogue.json", 1);
    ::setenv("MUREL_TEST_TIMELINE", "", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gate ? c.gate : "(unset)");
        if (c.gate) ::setenv(test_mode::GATE, c.gate, 1);
        else ::unsetenv(test_mode::GATE);
        EXPECT_EQ(test_mode::on(), c.on);
        EXPECT_EQ(test_mode::get("MUREL_TEST_MODELS"), c.on ? std::optional<std::string>("/tmp/catalogue.json") : std::nullopt);
        // An empty switch is set (and may mean "the product's own value"); it too needs the gate.
        EXPECT_EQ(test_mode::get("MUREL_TEST_TIMELINE"), c.on ? std::optional<std::string>("") : std::nullopt);
        EXPECT_EQ(test_mode::value("MUREL_TEST_KEYS"), nullptr);  // unset stays unset
    }
}

TEST_F(TestMode, TheStartSaysWhichSwitchesAreOnOrIgnored) {
    EXPECT_EQ(test_mode::start_line(), std::nullopt);  // a user's start says nothing
    ::setenv("MUREL_TEST_KEYS", "1", 1);
    ::setenv("MUREL_TEST_TIMELINE", "/tmp/steps", 1);
    ::setenv("MUREL_TEST_OTHER", "x", 1);  // not a switch of the program
    EXPECT_EQ(test_mode::start_line(),
              "test switches are ignored without MUREL_TEST_MODE=1: MUREL_TEST_KEYS, MUREL_TEST_TIMELINE");
    ::setenv(test_mode::GATE, "1", 1);
    EXPECT_EQ(test_mode::start_line(), "test mode is on (MUREL_TEST_MODE=1): MUREL_TEST_KEYS=1, MUREL_TEST_TIMELINE=/tmp/steps");
    ::unsetenv("MUREL_TEST_OTHER");

    log::ScopedCapture capture;
    test_mode::log_start();
    ASSERT_EQ(capture->lines().size(), 1u);
    EXPECT_EQ(capture->lines()[0].level, log::Level::Warn);
    EXPECT_EQ(capture->lines()[0].target, "murel");
    EXPECT_EQ(capture->lines()[0].message,
              "test mode is on (MUREL_TEST_MODE=1): MUREL_TEST_KEYS=1, MUREL_TEST_TIMELINE=/tmp/steps");

    clear();
    ::setenv(test_mode::GATE, "1", 1);
    EXPECT_EQ(test_mode::start_line(), "test mode is on (MUREL_TEST_MODE=1): no switch is set");
}

}  // namespace
