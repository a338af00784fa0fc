#pragma once
// The restart after the overlay's page process ended: no new dictation starts from then on; wait
// until no dictation is on screen, being finished or being inserted, start the program again with
// "--restarted" (and "--background" unless the settings window is visible) and exit with code 0. A
// process restarts at most once. A failure within 60 s (the guard) of a start with "--restarted"
// restarts too, but only once the guard has passed: the guard stops a page that keeps failing from
// restarting Murel in a loop, and Murel never stays without its overlay, nor ends without a word.
//
// `on_page_process_ended` runs on the main thread; the wait runs on a thread of its own, which hands
// the last step (visibility, relaunch, exit) back to the main thread.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace murel::app::shell {

inline constexpr std::chrono::seconds RESTART_GUARD{60};
inline constexpr std::chrono::milliseconds RESTART_POLL{500};

struct RestartHost {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Starts the waiting thread; false when it could not be started.
    std::function<bool(std::function<void()>)> spawn;
    // Runs a task on the main thread.
    std::function<void(std::function<void()>)> post;
    // Any thread: a dictation is on screen, being finished, or its text is being inserted.
    std::function<bool()> dictation_busy;
    // Main thread, once the restart is decided: no new dictation starts (presses one after another
    // would otherwise keep the restart waiting for as long as they go on).
    std::function<void()> hold_dictations;
    // Main thread.
    std::function<bool()> settings_visible;
    std::function<std::expected<void, std::string>(const std::vector<std::string>&)> relaunch;
    std::function<void(int)> exit;
    // How long after a start with "--restarted" a failure is only logged.
    std::chrono::seconds guard{RESTART_GUARD};
};

class Restarter {
public:
    Restarter(std::chrono::steady_clock::time_point start_instant, bool restarted, RestartHost host);

    // `name` is the log's name of the process that ended ("page").
    void on_page_process_ended(std::string_view name);
    // Main thread: a page process died while it was starting, and the webview cannot go on (the
    // program ends when this returns). The new instance is started with the arguments of a restart:
    // at once, or within the guard once it has passed (this call waits for that, with no new
    // dictation started meanwhile). The exit code to end with: 0 once the new instance is started,
    // 1 when none is.
    int on_page_process_start_failed();
    bool requested() const { return requested_.load(); }

    // The waiting thread's body (public for tests).
    void wait_and_relaunch();

private:
    // How much of the guard is left at `now`: none unless this process was started with
    // "--restarted".
    std::chrono::milliseconds guard_left(std::chrono::steady_clock::time_point now) const;
    // Sleeps (host.sleep) until `left` has passed by host.now.
    void sleep_through(std::chrono::milliseconds left);
    // Starts the program again ("--restarted", and "--background" unless the settings window is
    // shown). False when it could not be started (logged).
    bool relaunch();

    std::chrono::steady_clock::time_point start_instant_;
    bool restarted_;
    RestartHost host_;
    std::atomic<bool> requested_{false};
};

}  // namespace murel::app::shell
