#pragma once
// The shell port: everything the shell's logic (application state, commands, applying settings,
// the state and overlay events, the Ui implementation, the set-up step) needs of the windowing
// system, and the entries through which the native side hands user actions back to that logic.
//
// One implementation per toolkit: GTK 3 + WebKitGTK 4.1 + AppIndicator on Linux (`*_gtk.cpp`),
// Win32 + WebView2 on Windows. Unit tests use a fake that records every call and runs posted
// closures on demand, so none of the logic needs a display.
//
// Threads. `post` and `post_after` may be called from any thread. Every other operation of
// `ShellPort` runs on the main thread (the event loop) only: the logic posts whatever a worker
// thread asks for, in order. The entries of `ShellEntries` are called by the native side on the
// main thread. No operation throws; a failing system call is logged by the port (with the texts
// "overlay window: {}", "settings window: {}", "tray icon: {}", target `murel`) and the program goes
// on without that window or tray icon.
//
// This header stays free of system and third-party includes.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace murel::app::shell {

// Window labels. Events go to windows by label; commands are accepted from the settings window only.
inline constexpr std::string_view SETTINGS_WINDOW = "settings";
inline constexpr std::string_view OVERLAY_WINDOW = "overlay";

// The pages are served from the embedded page table under this scheme; the application's own origin
// (scheme "://" host) is the only one whose pages may invoke commands. The settings window loads
// APP_ORIGIN + "/index.html", the overlay APP_ORIGIN + "/overlay.html".
inline constexpr std::string_view PAGE_SCHEME = "murel";
inline constexpr std::string_view APP_ORIGIN = "murel://app";

// Who receives an event: the window labelled "settings", the one labelled "overlay", or every
// window. An event for a window that does not exist reaches nobody and is not an error.
enum class EventTarget { Settings, Overlay, All };

// The settings window's two layouts: first-run 620 x 720 fixed; normal 980 x 700, resizable down to
// 760 x 560, maximizable. Both centred on their monitor.
enum class Layout { FirstRun, Normal };

// The tray menu's items, by their ids "copy", "settings" and "quit" (the status line is disabled).
enum class TrayItem { Copy, Settings, Quit };

class ShellPort {
public:
    virtual ~ShellPort() = default;

    // ---- Any thread ----

    // Runs `task` on the main thread, after every task posted before it (from any thread). Once the
    // event loop has ended the task is dropped (destroyed without running); never an error.
    virtual void post(std::function<void()> task) = 0;
    // As `post`, but not before `delay` has passed (a main-loop timer, not a thread).
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

    // ---- Main thread only ----

    // Emits `event` with `payload` (compact JSON text, "null" for none) to the target's pages; each
    // page's listeners of that event get { event, payload }. Failures are ignored.
    virtual void emit(EventTarget target, std::string_view event, std::string_view payload) = 0;

    // Creates the hidden overlay window (560 x 124, borderless, transparent, always on top, never
    // focused, not in the taskbar, placed 24 px above the bottom of the primary monitor's work area)
    // with its page. False when it could not be made (already logged); the program goes on without it.
    virtual bool create_overlay_window() = 0;
    // A start that holds its pages (right after a restart, for what is left of the guard): `true`
    // before `create_overlay_window` makes the window without loading its page; `false` loads it.
    virtual void hold_overlay_page(bool held) { (void)held; }
    // Shows the overlay without activating it and keeps it on top; hides it. Harmless without window.
    virtual void show_overlay() = 0;
    virtual void hide_overlay() = 0;

    // Creates the settings window with `layout`, or shows, restores and focuses the existing one
    // (whose layout is then left alone). A creation failure is logged; the next call tries again.
    virtual void show_settings_window(Layout layout) = 0;
    // As `show_settings_window`, but without taking the focus from the window the user is in (a
    // start at login, a restart): the window is shown, not activated. Where the system cannot show
    // a window so, the plain show stands in.
    virtual void show_settings_window_inactive(Layout layout) { show_settings_window(layout); }
    // Makes the settings window with `layout` without showing it, so its page loads while the rest
    // of the set-up step runs; the next show shows it. Nothing when one exists.
    virtual void prepare_settings_window(Layout) {}
    // Switches the existing settings window to `layout` (unmaximize, resizable, maximizable, minimum
    // size, size, centre). False when no settings window exists (nothing happens then).
    virtual bool set_settings_layout(Layout layout) = 0;

    // Builds the tray icon with the tooltip "Murel" and its menu (status line `status`, "Copy last
    // dictation", "Settings…", "Quit Murel"). False when it could not be built (already logged).
    // A port whose tray is costly to make may make it a little later, after the first paint of a
    // settings page on its way (answering true; a failure is logged then); status changes meanwhile
    // reach it as they would a built one.
    virtual bool build_tray(std::string_view status) = 0;
    // The tooltip becomes "Murel\n" + `status` and the menu's status line `status`. Harmless
    // without a tray icon.
    virtual void set_tray_status(std::string_view status) = 0;

    // Starts listening for a second instance's request to show the settings window (the set-up
    // step's last act); each request reaches `ShellEntries::show_settings` on the main thread.
    // Failures of the listening end it silently; a listener whose thread cannot be started answers
    // the system's reason.
    virtual std::expected<void, std::error_code> start_show_settings_listener() = 0;

    // Opens a folder in the desktop's file manager, without waiting; failures are ignored.
    virtual void open_folder(const std::filesystem::path& folder) = 0;

    // Ends the event loop; the process then ends with `code`.
    virtual void exit(int code) = 0;
};

// A command as a page invoked it: the label of the calling window and the origin of its page
// ("murel://app"), both supplied by the native side (never by the page), the command name and its
// arguments as JSON text (an object).
struct Invocation {
    std::string window;
    std::string origin;
    std::string command;
    std::string args;
};

// The answer: a JSON text that resolves the page's call, or an error text that rejects it.
using Answer = std::expected<std::string, std::string>;
// Takes a command's answer; called once, on the main thread.
using Reply = std::function<void(Answer)>;

// What the native side hands back to the shell's logic. Implemented by the shell (`Shell`), called
// on the main thread.
class ShellEntries {
public:
    virtual ~ShellEntries() = default;
    // A command from a page. Runs it to its end and answers; a command from another window or origin
    // is answered as an unknown command.
    virtual Answer invoke(const Invocation& invocation) = 0;
    // The same, answered through `reply`: at once, or later for a command that waits for the system
    // (the microphone list), so that the event loop goes on meanwhile. The page gets the same answer.
    virtual void invoke_async(const Invocation& invocation, Reply reply) { reply(invoke(invocation)); }
    // A tray menu item was chosen.
    virtual void tray_menu(TrayItem item) = 0;
    // The settings window is asked for: a left click on the tray icon, or a second instance.
    virtual void show_settings() = 0;
    // The program was started again while it runs (a second start by hand). Shows the settings
    // window; the shell may do more (see `Shell::started_again`).
    virtual void started_again() { show_settings(); }
    // True while a dictation state is on screen (the restart after a webview failure waits for it
    // to end). Any thread.
    virtual bool overlay_shown() const = 0;
};

}  // namespace murel::app::shell
