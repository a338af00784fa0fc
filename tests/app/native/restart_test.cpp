// The restart after the overlay's page process ended, over a fake host: the guard after a restarted
// start (the restart waits until it has passed), at most one restart, the wait for a dictation to be
// on screen, finished and inserted, and a page process that died as it started (a wait on the main
// loop, which a quit ends). Then the real wait on the GTK main loop.
#include "app/shell/desktop.h"
#include "app/shell/restart.h"

#include "common/log_capture.h"

#include <gtest/gtest.h>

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

// A page process that died while it started: the webview ends the program, so the new instance is
// started from this call (no waiting thread), with the restart's arguments, once nothing is being
// dictated and, right after a restarted start, the guard has passed. The wait runs on the main
// loop's turns (`LoopWait`), never in a sleep: a quit asked for meanwhile ends the program with its
// code and nothing is started. Dictations are held before the first look.
TEST(Restart, APageProcessThatDiedWhileStartingRelaunchesOnceTheLoopHasWaited) {
    struct Case {
        const char* name;
        bool restarted;
        std::chrono::seconds since_start;
        bool settings_visible;
        std::deque<bool> busy;
        std::optional<int> quit_at_look;  // a quit (code 0) before this look of the wait
        bool relaunch_fails;
        int code;
        std::vector<std::string> args;     // of the relaunch, none when there is none
        std::chrono::milliseconds waited;  // on the loop, before the relaunch or the quit
    };
    const std::vector<std::string> background{"--restarted", "--background"};
    const Case cases[] = {
        {"first start, settings hidden", false, 1s, false, {}, {}, false, 0, background, RESTART_POLL},
        {"first start, settings visible", false, 1s, true, {}, {}, false, 0, {"--restarted"}, RESTART_POLL},
        {"restarted, 59 s after", true, 59s, false, {}, {}, false, 0, background, 1s + RESTART_POLL},
        {"restarted, 5 s after", true, 5s, false, {}, {}, false, 0, background, 55s + RESTART_POLL},
        {"restarted, 61 s after", true, 61s, false, {}, {}, false, 0, background, RESTART_POLL},
        {"a dictation being finished and inserted", false, 1s, false, {true, false, true, true, false, false}, {},
         false, 0, background, 5 * RESTART_POLL},
        {"a quit while a dictation goes on", false, 1s, false, {true}, 3, false, 0, {}, 3 * RESTART_POLL},
        {"a quit within the guard", true, 5s, false, {}, 20, false, 0, {}, 20 * RESTART_POLL},
        {"the new instance cannot be started", false, 1s, false, {}, {}, true, 1, background, RESTART_POLL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost fake;
        fake.settings_visible = c.settings_visible;
        fake.busy = c.busy;
        if (c.relaunch_fails) fake.relaunch_error = "Resource temporarily unavailable";
        const Clock::time_point start = fake.now - c.since_start;
        Restarter restarter(start, c.restarted, fake.host());
        std::chrono::milliseconds waited{0};
        int waits = 0;
        const LoopWait wait = [&](const std::function<bool()>& done, std::chrono::milliseconds poll) -> std::optional<int> {
            ++waits;
            EXPECT_EQ(poll, RESTART_POLL);
            for (int look = 0;; ++look) {
                if (c.quit_at_look && look == *c.quit_at_look) return 0;
                if (done()) return std::nullopt;
                fake.now += poll;
                waited += poll;
            }
        };
        log::ScopedCapture capture;
        EXPECT_EQ(restarter.on_page_process_start_failed(wait), c.code);
        EXPECT_TRUE(restarter.requested());
        EXPECT_EQ(waits, 1);
        EXPECT_EQ(fake.slept, 0ms) << "no sleep on the main thread";
        EXPECT_EQ(fake.holds, 1);
        EXPECT_EQ(fake.busy_asks_at_hold, 0);
        EXPECT_EQ(waited, c.waited);
        EXPECT_EQ(fake.relaunched, c.args.empty() ? std::vector<std::vector<std::string>>{}
                                                  : std::vector<std::vector<std::string>>{c.args});
        if (c.restarted && !fake.relaunched_at.empty()) {
            EXPECT_GE(fake.relaunched_at[0], start + RESTART_GUARD) << "restarted within the guard";
        }
        EXPECT_EQ(logged(*capture, "Murel quits before its restart; it does not restart"), c.quit_at_look.has_value());
        EXPECT_TRUE(fake.spawned.empty() && fake.posted.empty() && fake.exits.empty());
    }
}

// A page process that dies as it starts while the restart of an earlier failure waits on its own
// thread: one restart. The waiting thread's relaunch, run by the loop meanwhile, ends the wait.
TEST(Restart, AStartFailureDuringTheWaitOfAnEarlierFailureRestartsOnce) {
    FakeHost fake;
    fake.busy = {true};  // a dictation on screen: the waiting thread has not relaunched yet
    Restarter restarter(fake.now, false, fake.host());
    restarter.on_page_process_ended("page");
    ASSERT_EQ(fake.spawned.size(), 1u);
    bool exit_asked = false;
    const LoopWait wait = [&](const std::function<bool()>& done, std::chrono::milliseconds) -> std::optional<int> {
        EXPECT_FALSE(done());
        // The dictation ends; the waiting thread hands its relaunch to the loop, which runs it.
        fake.busy = {false};
        fake.run_all();
        exit_asked = !fake.exits.empty();
        return exit_asked ? std::optional<int>(fake.exits.front()) : std::nullopt;
    };
    log::ScopedCapture capture;
    EXPECT_EQ(restarter.on_page_process_start_failed(wait), 0);
    EXPECT_TRUE(exit_asked);
    EXPECT_EQ(fake.relaunched.size(), 1u);
    EXPECT_FALSE(logged(*capture, "Murel quits before its restart; it does not restart"));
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

// The wait on the real main loop (GLib's, as the program runs it): posted tasks run meanwhile and
// no page is loaded, `done` is asked at once and then every `poll`, and an exit requested from
// another thread (a quit) ends the wait with its code. An exit request lasts for the process, so
// this runs in a process of its own; its exit code is the second wait's answer.
// Ends the process with the code of the last wait's answer, or with 10 to 12 when an earlier step
// went wrong.
[[noreturn]] void wait_on_the_loop_then_quit() {
    int looks = 0;
    bool posted = false, waiting = true;
    desktop::post([&] { posted = true; });
    const auto first = desktop::wait_on_loop(
        [&] {
            waiting = waiting && desktop::waiting_on_loop() == (looks > 0);
            return ++looks == 3 && posted;
        },
        10ms);
    if (first || looks != 3 || !posted || !waiting || desktop::waiting_on_loop()) _exit(10);
    // Ready at the first look: no turn of the loop.
    if (desktop::wait_on_loop([] { return true; }, 10ms) || desktop::waiting_on_loop()) _exit(11);
    std::thread quit([] {
        std::this_thread::sleep_for(50ms);  // the quit comes while the loop waits
        desktop::request_exit(7);
    });
    const auto second = desktop::wait_on_loop([] { return false; }, 10ms);
    quit.join();
    _exit(second ? *second : 12);
}

TEST(LoopWait, TheLoopGoesOnAndAQuitEndsTheWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(wait_on_the_loop_then_quit(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace murel::app::shell
