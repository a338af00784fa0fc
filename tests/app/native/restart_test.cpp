// The restart after the overlay's page process ended, over a fake host: the guard after a restarted
// start (the restart waits until it has passed), at most one restart, and the wait for a dictation
// to be on screen, finished and inserted.
#include "app/shell/restart.h"

#include "common/log_capture.h"

#include <gtest/gtest.h>

#include <deque>

namespace murel::app::shell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct FakeHost {
    Clock::time_point now = Clock::time_point{} + 1000s;
    std::vector<std::function<void()>> spawned;
    std::vector<std::function<void()>> posted;
    std::deque<bool> busy;  // answers of dictation_busy, the last one repeating
    int busy_asks = 0;
    bool settings_visible = false;
    std::vector<std::vector<std::string>> relaunched;
    std::vector<Clock::time_point> relaunched_at;
    std::optional<std::string> relaunch_error;
    std::vector<int> exits;
    std::chrono::milliseconds slept{0};
    int holds = 0;
    int busy_asks_at_hold = -1;

    RestartHost host() {
        RestartHost h;
        h.now = [this] { return now; };
        h.sleep = [this](std::chrono::milliseconds d) {
            slept += d;
            now += d;
        };
        h.spawn = [this](std::function<void()> body) {
            spawned.push_back(std::move(body));
            return true;
        };
        h.post = [this](std::function<void()> task) { posted.push_back(std::move(task)); };
        h.dictation_busy = [this] {
            ++busy_asks;
            if (busy.empty()) return false;
            bool value = busy.front();
            if (busy.size() > 1) busy.pop_front();
            return value;
        };
        h.hold_dictations = [this] {
            ++holds;
            busy_asks_at_hold = busy_asks;
        };
        h.settings_visible = [this] { return settings_visible; };
        h.relaunch = [this](const std::vector<std::string>& args) -> std::expected<void, std::string> {
            relaunched.push_back(args);
            relaunched_at.push_back(now);
            if (relaunch_error) return std::unexpected(*relaunch_error);
            return {};
        };
        h.exit = [this](int code) { exits.push_back(code); };
        return h;
    }

    void run_all() {
        for (auto& body : spawned) body();
        spawned.clear();
        for (auto& task : posted) task();
        posted.clear();
    }
};

// A failure right after a restarted start restarts too, once the guard has passed: never before
// it (no loop), never not at all (the overlay comes back). One restart for any number of reports.
bool logged(const log::CaptureSink& sink, std::string_view message) {
    for (const auto& line : sink.lines())
        if (line.target == "murel" && line.message == message) return true;
    return false;
}

TEST(Restart, GuardAndOnce) {
    struct Case {
        const char* name;
        bool restarted;
        std::chrono::seconds since_start;
        std::chrono::seconds waits;  // until the guard has passed, before anything else
        std::chrono::seconds guard = RESTART_GUARD;
    };
    const Case cases[] = {
        {"first start, at once", false, 1s, 0s},
        {"first start, 59 s after", false, 59s, 0s},
        {"restarted, 59 s after", true, 59s, 1s},
        {"restarted, 1 s after", true, 1s, 59s},
        {"restarted, 61 s after", true, 61s, 0s},
        {"restarted, clock went backwards", true, -5s, 60s},
        {"restarted, 61 s after, the guard set to an hour", true, 61s, 3539s, 3600s},
        {"restarted, 11 s after, the guard set to 10 s", true, 11s, 0s, 10s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost fake;
        Clock::time_point start = fake.now - c.since_start;
        auto host = fake.host();
        host.guard = c.guard;
        Restarter restarter(start, c.restarted, std::move(host));
        log::ScopedCapture capture;
        restarter.on_page_process_ended("page");
        restarter.on_page_process_ended("page");  // a second report right after
        EXPECT_EQ(fake.spawned.size(), 1u);
        EXPECT_TRUE(restarter.requested());
        const bool deferred = c.waits > 0s;
        EXPECT_EQ(logged(*capture, "the panel's page process ended again right after a restart; Murel restarts in " +
                                      std::to_string(c.waits.count()) + " s, once nothing is being dictated"),
                  deferred);
        EXPECT_EQ(logged(*capture, "the panel's page process ended: Murel restarts once nothing is being dictated"),
                  !deferred);
        // New dictations are held once the restart is decided, before its wait begins; a restart
        // that waits for the guard holds them only once the guard has passed.
        EXPECT_EQ(fake.holds, deferred ? 0 : 1);
        if (!deferred) {
            EXPECT_EQ(fake.busy_asks_at_hold, 0);
        }
        fake.run_all();
        EXPECT_EQ(fake.holds, 1);
        EXPECT_EQ(fake.slept, std::chrono::milliseconds(c.waits) + RESTART_POLL);
        ASSERT_EQ(fake.relaunched_at.size(), 1u);
        if (c.restarted && c.since_start >= 0s) {
            EXPECT_GE(fake.relaunched_at[0], start + c.guard) << "restarted within the guard";
        }
        EXPECT_EQ(fake.exits, std::vector<int>{0});
    }
}

TEST(Restart, ArgumentsFollowTheSettingsWindow) {
    for (bool visible : {false, true}) {
        SCOPED_TRACE(visible ? "settings window visible" : "settings window hidden");
        FakeHost fake;
        fake.settings_visible = visible;
        Restarter restarter(fake.now, false, fake.host());
        restarter.on_page_process_ended("page");
        fake.run_all();
        ASSERT_EQ(fake.relaunched.size(), 1u);
        const std::vector<std::string> expected =
            visible ? std::vector<std::string>{"--restarted"} : std::vector<std::string>{"--restarted", "--background"};
        EXPECT_EQ(fake.relaunched[0], expected);
        EXPECT_EQ(fake.exits, std::vector<int>{0});
    }
}

// The finisher hides the overlay before it inserts the text: the restart waits while anything of a
// dictation is still going on, and a single clear look between two busy ones is not enough.
TEST(Restart, WaitsUntilNothingIsBeingDictatedFinishedOrInserted) {
    FakeHost fake;
    fake.busy = {true, true, false, true, true, false, false};
    Restarter restarter(fake.now, false, fake.host());
    restarter.on_page_process_ended("page");
    ASSERT_EQ(fake.spawned.size(), 1u);
    fake.spawned[0]();
    EXPECT_EQ(fake.busy_asks, 7);
    EXPECT_EQ(fake.slept, 6 * RESTART_POLL);
    ASSERT_EQ(fake.posted.size(), 1u);
    EXPECT_TRUE(fake.relaunched.empty());  // the relaunch itself is the main thread's
    fake.posted[0]();
    EXPECT_EQ(fake.relaunched.size(), 1u);
}

// A page process that died while it started: the webview ends the program, so the new instance is
// started from this call (no waiting thread), with the restart's arguments; right after a restarted
// start, only once the guard has passed, with no new dictation meanwhile.
TEST(Restart, APageProcessThatDiedWhileStartingRelaunchesAtOnceOrOnceTheGuardHasPassed) {
    struct Case {
        const char* name;
        bool restarted;
        std::chrono::seconds since_start;
        bool settings_visible;
        bool relaunch_fails;
        int code;
        std::vector<std::string> args;  // of the relaunch, none when there is none
        std::chrono::seconds waits;     // before the relaunch
    };
    const std::vector<std::string> background{"--restarted", "--background"};
    const Case cases[] = {
        {"first start, settings hidden", false, 1s, false, false, 0, background, 0s},
        {"first start, settings visible", false, 1s, true, false, 0, {"--restarted"}, 0s},
        {"restarted, 59 s after", true, 59s, false, false, 0, background, 1s},
        {"restarted, 5 s after", true, 5s, false, false, 0, background, 55s},
        {"restarted, 61 s after", true, 61s, false, false, 0, background, 0s},
        {"the new instance cannot be started", false, 1s, false, true, 1, background, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost fake;
        fake.settings_visible = c.settings_visible;
        if (c.relaunch_fails) fake.relaunch_error = "Resource temporarily unavailable";
        const Clock::time_point start = fake.now - c.since_start;
        Restarter restarter(start, c.restarted, fake.host());
        EXPECT_EQ(restarter.on_page_process_start_failed(), c.code);
        EXPECT_EQ(fake.relaunched, c.args.empty() ? std::vector<std::vector<std::string>>{}
                                                  : std::vector<std::vector<std::string>>{c.args});
        EXPECT_EQ(fake.slept, std::chrono::milliseconds(c.waits));
        EXPECT_EQ(fake.holds, c.waits > 0s ? 1 : 0);
        if (c.restarted && !fake.relaunched_at.empty()) {
            EXPECT_GE(fake.relaunched_at[0], start + RESTART_GUARD) << "restarted within the guard";
        }
        EXPECT_TRUE(fake.spawned.empty() && fake.posted.empty() && fake.exits.empty());
    }
}

TEST(Restart, FailedRelaunchKeepsRunningAndNeverTriesAgain) {
    FakeHost fake;
    fake.relaunch_error = "No such file or directory";
    Restarter restarter(fake.now, false, fake.host());
    restarter.on_page_process_ended("page");
    fake.run_all();
    EXPECT_TRUE(fake.exits.empty());
    restarter.on_page_process_ended("page");
    EXPECT_TRUE(fake.spawned.empty());
}

}  // namespace
}  // namespace murel::app::shell
