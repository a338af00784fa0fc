#pragma once
// The Linux desktop under the shell: the GTK main loop, the two webview windows with the pages
// served on the application's own origin, the tray indicator and the relaunch. Everything here
// runs on the main thread except `post` and `request_exit`, which any thread may call; worker
// threads reach GTK, WebKit and the indicator only through `post`.
//
// Files: loop_gtk.cpp (main loop, exit), webview_gtk.cpp (scheme, policy, bridge), windows_gtk.cpp
// (overlay and settings window), tray_gtk.cpp (AppIndicator), tray_look_x11.cpp (the tray's
// panel), relaunch_linux.cpp.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murel::app::shell::desktop {

// ---- main loop (loop_gtk.cpp) ----

// Opens the display. False (with the reason in `error`) when there is none.
bool init(std::string& error);
// Queues `fn` on the main loop from any thread; callables run one at a time in the order posted.
// After the loop has ended the callable is dropped unrun.
void post(std::function<void()> fn);
// Queues `fn` as `post` does once `delay` has passed; any thread.
void post_after(std::chrono::milliseconds delay, std::function<void()> fn);
bool on_main_thread();
// Runs the main loop on the calling (main) thread until `request_exit`; then flushes the log and
// ends the process with the code asked for. Closing windows never ends the loop.
[[noreturn]] void run();
// Any thread: ends the loop with `code`. The first request wins.
void request_exit(int code);
// Main thread, before `run`: `fn` runs once the loop has ended, before the process ends (the
// clipboard's hand-over to the clipboard manager).
void before_exit(std::function<void()> fn);
// WebKit ends the program when a page process dies before it has told its process id (it cannot
// go on without it), from inside GLib's log writer. `fn` runs first, on the main thread, and returns
// the exit code the program then ends with at once, after the `before_exit` step and the log. It
// must not turn the main loop (a message logged meanwhile would abort the program). Not called when
// an exit was asked for already: the program ends with that exit's code.
void on_page_process_start_failure(std::function<int()> fn);
// Test mode only (MUREL_TEST_CRITICALS): logs a critical through GLib on the main thread every
// `every`, as GTK and GIO log theirs.
void log_criticals(std::chrono::seconds every);

// ---- pages (webview_gtk.cpp) ----

// The application's own origin: every page is served from here and nowhere else.
inline constexpr std::string_view ORIGIN = "murel://app";

struct Page {
    std::string body;           // plain bytes
    std::string content_type;   // "text/html", "text/javascript", ...
    std::string policy;         // the Content-Security-Policy header; empty for non-HTML files
};
// Looks a path up ("/index.html"); nothing when it is not served. Called on the main thread.
using PageSource = std::function<std::optional<Page>(std::string_view path)>;

// One command from a page's `invoke`. `window` is the label of the window whose page asked
// ("settings", "overlay"), `origin` the page's origin as the webview reports it.
struct Command {
    std::string window;
    std::string origin;
    std::string name;
    std::string args_json;  // the arguments object as JSON text ("{}" when none was given)
};
// The answer's JSON text, or the rejection's plain text.
using CommandResult = std::expected<std::string, std::string>;
// Takes a command's answer: once, on the main thread, at once or later (a command that waits for
// the system answers once it has what it needs, while the loop goes on). A reply dropped unanswered
// rejects the page's call.
using CommandReply = std::function<void(CommandResult)>;
using CommandHandler = std::function<void(const Command&, CommandReply)>;

// Test mode only: the program was started with `--automation`; WebDriver may drive the settings
// window when MUREL_TEST_AUTOMATION is "1" as well. Before `serve`.
void allow_automation();
// Test mode only (MUREL_TEST_PAGE_LOAD_LIMIT): the first load of a page may take `limit` (1 s to
// an hour) before it is loaded again, in place of 90 s. Before `serve`.
void set_page_load_limit(std::chrono::seconds limit);

// Installs what every window's pages are served from and where their commands go. Main thread,
// before the first window is made.
void serve(PageSource pages, CommandHandler commands);

// Sends an event to the page of one window, or to every window when `window` is empty. The
// payload is JSON text; it reaches the page as data (`{ event, payload }` to each listener), in
// the order sent. Main thread.
void emit(std::string_view window, std::string_view event, std::string_view payload_json);

// Runs `fn` once, on the main thread, when the settings page has drawn its first frames (at once
// when the settings window's page has done so already). A page that never paints never runs it:
// callers that must run keep a deadline of their own.
void after_settings_painted(std::function<void()> fn);

// ---- windows (windows_gtk.cpp) ----

// The overlay: transparent, undecorated, above other windows, never focused, not in the task bar
// or pager, click-through; lower edge 24 px above the bottom of the primary monitor's work area.
// Created hidden. `on_page_process_ended` runs on the main thread when its web process ends.
// Unless `load`, its page is loaded by `load_overlay_page` (once; later calls do nothing).
// False (with the reason) when it could not be made.
bool create_overlay(std::function<void(std::string_view reason)> on_page_process_ended, std::string& error,
                    bool load = true);
bool overlay_exists();
void load_overlay_page();
void show_overlay();   // without activation, above other windows
void hide_overlay();

// The settings window: made on demand, destroyed when closed. `setup_layout` picks the first-run
// layout (620 x 720, fixed) over the normal one (980 x 700, resizable down to 760 x 560).
// `probe` adds the paint-probe global before the page's scripts. Without `activate` the window is
// mapped without the focus (the window manager is told not to focus it); `startup_id` as below. When its page process
// ends, that is logged and the page is loaded again in the same window.
// Unless `shown`, the window stays hidden while its page loads, until `show_prepared_settings`.
bool create_settings(bool setup_layout, bool probe, std::string& error, bool activate = true,
                     const std::string& startup_id = {}, bool shown = true);
// A settings window made hidden and not shown since.
bool settings_prepared();
// Shows it for the first time, as `create_settings` would have with `activate` and `startup_id`.
void show_prepared_settings(bool activate, const std::string& startup_id);
bool settings_exists();
bool settings_visible();
// Show, unminimise, focus. The focus request carries the asker's time: the timestamp of the
// startup notification id given (DESKTOP_STARTUP_ID of a second start, whose launch feedback
// then ends), else the X server's time now, so a window manager that prevents focus stealing does
// not take it for a stale request.
void present_settings(const std::string& startup_id = {});
void set_settings_layout(bool setup_layout);

// Runs `fn` on the main thread when the desktop switches between light and dark.
void on_theme_changed(std::function<void()> fn);
// Test mode only (see webview_gtk.cpp): a WebDriver session asks for the settings window through
// `show_settings`, then drives its page.
void on_automation_window(std::function<void()> show_settings);

// ---- tray (tray_gtk.cpp) ----

struct TrayActions {
    std::function<void()> copy_last;
    std::function<void()> show_settings;
    std::function<void()> quit;
};
// The indicator with its menu: a status line (greyed), "Copy last dictation", "Settings…",
// "Quit Murel". False (with the reason) when it could not be made.
bool create_tray(const std::string& status, bool light, TrayActions actions, std::string& error);
// The status line (cut to the menu's width, `tray_menu_line`) and the indicator's title
// ("Murel\n{status}", whole, where a tooltip can be shown).
void set_tray_status(const std::string& status);
// The image for the desktop's light or dark look, announced to the tray host again.
void set_tray_theme(bool light);
// Runs `changed` on the main thread with whether a tray shows the icon (a StatusNotifier host took
// the item, or an X11 tray embedded and mapped the fallback icon): at once, then at every change.
void watch_tray_shown(std::function<void(bool shown)> changed);

// ---- the tray's panel (tray_look_x11.cpp) ----

// Runs `changed` on the main thread whenever the X11 system tray changes the colours it paints
// icons in (its panel's look changed) and whenever a tray appears.
void watch_tray_look(std::function<void()> changed);

// ---- relaunch (relaunch_linux.cpp) ----

// Starts the running program again with `args`; the child inherits the standard streams and is
// not waited for. The system's reason when it cannot be started.
std::expected<void, std::string> relaunch(const std::vector<std::string>& args);

}  // namespace murel::app::shell::desktop
