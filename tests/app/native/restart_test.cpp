// The restart after the overlay's page process ended, over a fake host: the guard after a restarted
// start (the restart waits until it has passed), at most one restart, the wait for a dictation to be
// on screen, finished and inserted, and a page process that died as it started (the new instance
// started at once, handed what is left of the guard). Then the start failure as GLib's log writer
// meets it.
#include "app/shell/desktop.h"
#include "app/shell/restart.h"

#include "common/log_capture.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <deque>
#include <thread>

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
    std::deque<bool> insertion_done;  // answers of finish_insertion, the last one repeating
    int insertion_waits = 0;
    int holds_at_insertion = -1;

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
        h.finish_insertion = [this] {
            ++insertion_waits;
            holds_at_insertion = holds;
            if (insertion_done.empty()) return true;
            bool value = insertion_done.front();
            if (insertion_done.size() > 1) insertion_done.pop_front();
            return value;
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
        // New dictations are held as soon as the restart is decided, before any wait begins (also
        // the guard's: without its page the overlay shows nothing).
        EXPECT_EQ(fake.holds, 1);
        EXPECT_EQ(fake.busy_asks_at_hold, 0);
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

// A page process that died while it started: WebKit ends the program from GLib's log writer, where
// nothing may wait on the loop or sleep on it. The new instance is started at once, with the
// restart's arguments, once a text being inserted is in (bounded: it goes on when that runs out);
// right after a restarted start it is handed what is left of the guard, and with a hold the guard
// ends with it. Dictations are held before anything else.
TEST(Restart, APageProcessThatDiedWhileStartingRelaunchesAtOnceWithTheGuardsRest) {
    struct Case {
        const char* name;
        bool restarted;
        std::chrono::seconds since_start;
        bool settings_visible;
        std::chrono::milliseconds hold;  // the start's own
        bool inserted_in_time;
        bool relaunch_fails;
        int code;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"first start, settings hidden", false, 1s, false, 0ms, true, false, 0, {"--restarted", "--background"}},
        {"first start, settings visible", false, 1s, true, 0ms, true, false, 0, {"--restarted"}},
        {"a hold without a restarted start counts for nothing", false, 1s, false, 30s, true, false, 0,
         {"--restarted", "--background"}},
        {"restarted, 5 s after", true, 5s, false, 0ms, true, false, 0, {"--restarted", "--background", "--hold=55000"}},
        {"restarted, 59 s after, settings visible", true, 59s, true, 0ms, true, false, 0, {"--restarted", "--hold=1000"}},
        {"restarted, 61 s after", true, 61s, false, 0ms, true, false, 0, {"--restarted", "--background"}},
        {"held for 30 s, 10 s after", true, 10s, false, 30s, true, false, 0,
         {"--restarted", "--background", "--hold=20000"}},
        {"held for 30 s, 31 s after: the guard ended with the hold", true, 31s, false, 30s, true, false, 0,
         {"--restarted", "--background"}},
        {"a hold longer than the guard is cut to it", true, 10s, false, 3600s, true, false, 0,
         {"--restarted", "--background", "--hold=50000"}},
        {"a text still being inserted when the wait ran out", false, 1s, false, 0ms, false, false, 0,
         {"--restarted", "--background"}},
        {"the new instance cannot be started", false, 1s, false, 0ms, true, true, 1, {"--restarted", "--background"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost fake;
        fake.settings_visible = c.settings_visible;
        fake.insertion_done = {c.inserted_in_time};
        if (c.relaunch_fails) fake.relaunch_error = "Resource temporarily unavailable";
        const Clock::time_point start = fake.now - c.since_start;
        Restarter restarter(start, c.restarted, fake.host(), c.hold);
        log::ScopedCapture capture;
        EXPECT_EQ(restarter.on_page_process_start_failed(), c.code);
        EXPECT_TRUE(restarter.requested());
        EXPECT_EQ(fake.slept, 0ms) << "no sleep on the main thread";
        EXPECT_EQ(fake.holds, 1);
        EXPECT_EQ(fake.insertion_waits, 1);
        EXPECT_EQ(fake.holds_at_insertion, 1) << "dictations held before the wait for the insertion";
        EXPECT_EQ(fake.relaunched, std::vector<std::vector<std::string>>{c.args});
        EXPECT_EQ(logged(*capture, "restarting while a text is still being inserted"), !c.inserted_in_time);
        EXPECT_EQ(logged(*capture, "restarting Murel"), !c.relaunch_fails);
        EXPECT_TRUE(fake.spawned.empty() && fake.posted.empty() && fake.exits.empty());
    }
}

TEST(Restart, TheHoldSwitch) {
    struct Case {
        const char* argument;
        std::optional<std::chrono::milliseconds> hold;
    } cases[] = {
        {"--hold=55000", 55000ms}, {"--hold=0", 0ms},   {"--hold=", std::nullopt},     {"--hold=-5", std::nullopt},
        {"--hold=5s", std::nullopt}, {"--hold", std::nullopt}, {"--HOLD=5", std::nullopt}, {"x--hold=5", std::nullopt},
        {"--hold=99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(hold_switch(c.argument), c.hold);
    }
}

// A page process that dies as it starts while the restart of an earlier failure waits on its own
// thread (a dictation on screen): the new instance is started there and then, once. When the
// waiting thread's relaunch has run already, nothing more is started.
TEST(Restart, AStartFailureDuringTheWaitOfAnEarlierFailureRestartsOnce) {
    for (const bool relaunched_before : {false, true}) {
        SCOPED_TRACE(relaunched_before ? "the earlier restart's relaunch has run" : "the earlier restart still waits");
        FakeHost fake;
        fake.busy = {true};
        Restarter restarter(fake.now, false, fake.host());
        restarter.on_page_process_ended("page");
        ASSERT_EQ(fake.spawned.size(), 1u);
        if (relaunched_before) {
            fake.busy = {false};
            fake.run_all();
            ASSERT_EQ(fake.exits, std::vector<int>{0});
        }
        EXPECT_EQ(restarter.on_page_process_start_failed(), 0);
        EXPECT_EQ(fake.relaunched.size(), 1u);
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

// GLib's log writer as the program installs it, meeting WebKit's error for a page process that died
// before it told its process id: the program ends there with the start-failure handler's code (GLib
// would abort after the writer), or, when an exit was asked for already (a quit), with that exit's
// code and without the handler. A task posted before stays unrun: the writer never turns the loop,
// where a message logged would count as recursive. Each runs in a process of its own.
[[noreturn]] void fail_a_page_process_start(bool quit_first) {
    // The writer is installed with or without a display.
    std::string error;
    (void)desktop::init(error);
    desktop::post([] { g_log("Gtk", G_LOG_LEVEL_WARNING, "a warning while the restart is being started"); });
    desktop::on_page_process_start_failure([] { return 7; });
    if (quit_first) desktop::request_exit(3);
    g_error("readPIDFromPeer: Unexpected short read from PID socket.");
}

TEST(StartFailure, EndsTheProgramFromTheLogWriterWithTheRestartsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fail_a_page_process_start(false), ::testing::ExitedWithCode(7), "readPIDFromPeer");
    EXPECT_EXIT(fail_a_page_process_start(true), ::testing::ExitedWithCode(3), "readPIDFromPeer");
}

}  // namespace
}  // namespace murel::app::shell
