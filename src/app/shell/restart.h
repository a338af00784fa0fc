#pragma once
// The restart after the overlay's page process ended: no new dictation starts from then on; wait
// until no dictation is on screen, being finished or being inserted, start the program again with
// "--restarted" (and "--background" unless the settings window is visible) and exit with code 0. A
// process restarts at most once. A failure within 60 s (the guard) of a start with "--restarted"
// restarts too, but only once the guard has passed: the guard stops a page that keeps failing from
// restarting Murel in a loop, and Murel never stays without its overlay, nor ends without a word.
// Dictations are held from the moment the page is gone (without its page the overlay shows nothing).
//
// `on_page_process_ended` runs on the main thread; the wait runs on a thread of its own, which hands
// the last step (visibility, relaunch, exit) back to the main thread. `on_page_process_start_failed`
// runs on the main thread inside a call that cannot return; it waits on the main loop's own turns,
// so the windows and the tray go on answering and a quit asked for meanwhile ends the program
// without a restart.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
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
    // Main thread, as soon as the restart is decided: no new dictation starts (presses one after
    // another would otherwise keep the restart waiting for as long as they go on, and without its
    // page the overlay shows nothing).
    std::function<void()> hold_dictations;
    // Main thread.
    std::function<bool()> settings_visible;
    std::function<std::expected<void, std::string>(const std::vector<std::string>&)> relaunch;
    std::function<void(int)> exit;
    // How long after a start with "--restarted" a failure waits before it restarts Murel.
    std::chrono::seconds guard{RESTART_GUARD};
};

// Main thread, inside a call that cannot return to the main loop: runs the loop's work (windows,
// tray, posted tasks, a quit) until `done` holds, asked at once and then every `poll`, or until an
// exit is requested. The code of that exit when one was requested, none once `done` holds.
using LoopWait = std::function<std::optional<int>(const std::function<bool()>& done, std::chrono::milliseconds poll)>;

class Restarter {
public:
    Restarter(std::chrono::steady_clock::time_point start_instant, bool restarted, RestartHost host);

    // `name` is the log's name of the process that ended ("page").
    void on_page_process_ended(std::string_view name);
    // Main thread: a page process died while it was starting, and the webview cannot go on (the
    // program ends when this returns). New dictations are held at once; through `wait` the loop goes
    // on until nothing is being dictated and, right after a restarted start, the guard has passed;
    // then the new instance is started with the arguments of a restart. The exit code to end with:
    // 0 once the new instance is started, 1 when none is, or the code of an exit asked for while it
    // waited (a quit: then nothing is started).
    int on_page_process_start_failed(const LoopWait& wait);
    bool requested() const { return requested_.load(); }

    // The waiting thread's body (public for tests).
    void wait_and_relaunch();

private:
    // How much of the guard is left at `now`: none unless this process was started with
    // "--restarted".
    std::chrono::milliseconds guard_left(std::chrono::steady_clock::time_point now) const;
    // Sleeps (host.sleep) until `left` has passed by host.now.
    void sleep_through(std::chrono::milliseconds left);
    // One look of the wait for the end of a dictation: true on the second clear look in a row (the
    // finisher hides the overlay before it inserts the text, so one clear look is not enough).
    bool nothing_dictated(int& clear);
    // Starts the program again ("--restarted", and "--background" unless the settings window is
    // shown). False when it could not be started (logged).
    bool relaunch();

    std::chrono::steady_clock::time_point start_instant_;
    bool restarted_;
    RestartHost host_;
    std::atomic<bool> requested_{false};
    std::atomic<bool> relaunched_{false};
};

}  // namespace murel::app::shell
