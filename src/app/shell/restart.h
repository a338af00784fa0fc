#pragma once
// The restart after the overlay's page process ended: no new dictation starts from then on; wait
// until no dictation is on screen, being finished or being inserted, start the program again with
// "--restarted" (and "--background" unless the settings window is visible) and exit with code 0. A
// process restarts at most once. A failure within 60 s (the guard) of a start with "--restarted"
// restarts too, but only once the guard has passed: the guard stops a page that keeps failing from
// restarting Murel in a loop, and Murel never stays without its overlay, nor ends without a word.
// Dictations are held from the moment the page is gone (without its page the overlay shows nothing).
//
// A page process that dies while it starts is another matter: WebKit then ends the program from
// inside GLib's log writer, where nothing may turn the main loop (a message logged meanwhile would
// count as recursive, which GLib makes fatal). There the new instance is started at once, once a text
// being inserted is in (bounded), and it is handed what is left of the guard with "--hold=<ms>": it
// holds its overlay's page, the settings window its start would open, and dictations for that long,
// with its own loop running normally, and the guard of its own ends with the hold.
//
// `on_page_process_ended` runs on the main thread; the wait runs on a thread of its own, which hands
// the last step (visibility, relaunch, exit) back to the main thread. `on_page_process_start_failed`
// runs on the main thread inside GLib's log writer and never turns the loop.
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
    // Waits, without the main loop, until no text is being inserted and the clipboard is restored,
    // at most as long as an insertion can take; false when it did not end in time.
    std::function<bool()> finish_insertion;
    // How long after a start with "--restarted" a failure waits before it restarts Murel.
    std::chrono::seconds guard{RESTART_GUARD};
};

// The switch that hands a new instance what is left of the guard ("--hold=<milliseconds>").
inline constexpr std::string_view HOLD_SWITCH = "--hold=";
// The hold an argument asks for: a whole number of milliseconds after HOLD_SWITCH; none for any
// other argument.
std::optional<std::chrono::milliseconds> hold_switch(std::string_view argument);

class Restarter {
public:
    // `hold`: what the instance this one replaces had left of its guard (HOLD_SWITCH), counted from
    // `start_instant`; it counts only with `restarted`, and never for longer than the guard. Zero
    // when none.
    Restarter(std::chrono::steady_clock::time_point start_instant, bool restarted, RestartHost host,
              std::chrono::milliseconds hold = std::chrono::milliseconds(0));

    // `name` is the log's name of the process that ended ("page").
    void on_page_process_ended(std::string_view name);
    // Main thread, inside GLib's log writer: a page process died while it was starting, and the
    // program ends when this returns. New dictations are held, a text being inserted is let finish
    // (bounded), and the new instance is started at once with the arguments of a restart, and with
    // HOLD_SWITCH when the guard has time left. The exit code to end with: 0 once the new instance
    // is started (or an earlier failure's restart has started it), 1 when none could be.
    int on_page_process_start_failed();
    bool requested() const { return requested_.load(); }
    // The hold this instance was started with (zero when none), as the constructor took it.
    std::chrono::milliseconds hold() const { return hold_; }

    // The waiting thread's body (public for tests).
    void wait_and_relaunch();

private:
    // How much of the guard is left at `now`: none unless this process was started with
    // "--restarted"; with a hold, the guard ends with it.
    std::chrono::milliseconds guard_left(std::chrono::steady_clock::time_point now) const;
    // Sleeps (host.sleep) until `left` has passed by host.now.
    void sleep_through(std::chrono::milliseconds left);
    // One look of the wait for the end of a dictation: true on the second clear look in a row (the
    // finisher hides the overlay before it inserts the text, so one clear look is not enough).
    bool nothing_dictated(int& clear);
    // Starts the program again ("--restarted", "--background" unless the settings window is shown,
    // and the hold when `hold` is not zero). False when it could not be started (logged).
    bool relaunch(std::chrono::milliseconds hold = std::chrono::milliseconds(0));

    std::chrono::steady_clock::time_point start_instant_;
    bool restarted_;
    RestartHost host_;
    std::chrono::milliseconds hold_;
    std::atomic<bool> requested_{false};
    std::atomic<bool> relaunched_{false};
};

}  // namespace murel::app::shell
