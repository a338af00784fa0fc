// The recording webview (recording_webview.h): the webview layer's functions over plain Win32
// windows, with the events kept and the commands run through the installed handler.
#include "recording_webview.h"

#include "app/shell/desktop.h"
#include "app/shell/webview_win32.h"
#include "app/shell/win32.h"

#include <functional>
#include <memory>
#include <optional>

namespace murel::app::shell::desktop {

namespace {

// The two window classes are registered each time a window of that kind is made.
constexpr const wchar_t* kOverlayClass = L"MurelRecordingOverlay";
constexpr const wchar_t* kSettingsClass = L"MurelRecordingSettings";

// State handed over by serve and the window functions, read back by the murel::testing::webview
// functions below.
PageSource g_pages;
CommandHandler g_commands;
std::vector<murel::testing::webview::Event> g_events;
std::vector<murel::testing::webview::SettingsMade> g_settings_made;
std::function<void(std::string_view)> g_overlay_ended;
std::function<void()> g_theme_changed;
HWND g_overlay = nullptr;
HWND g_settings = nullptr;

LRESULT CALLBACK overlay_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(window, message, wparam, lparam);
}

// Only the tracked settings window clears the pointer and the desktop's record of it, so another
// window of the class does not.
LRESULT CALLBACK settings_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY && window == g_settings) {
        g_settings = nullptr;
        detail::forget_settings();
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// These hooks do nothing here.
void allow_automation() {}
void on_automation_window(std::function<void()>) {}

void serve(PageSource pages, CommandHandler commands) {
    g_pages = std::move(pages);
    g_commands = std::move(commands);
}

// Events are only recorded, in the order they were emitted.
void emit(std::string_view window, std::string_view event, std::string_view payload_json) {
    g_events.push_back({std::string(window), std::string(event), std::string(payload_json)});
}

// The overlay is made topmost and hidden, 560 by 124; on failure the handler is not kept, and the
// last flag is ignored.
bool create_overlay(std::function<void(std::string_view reason)> on_page_process_ended, std::string& error, bool) {
    if (!win32::register_window_class(kOverlayClass, overlay_proc)) {
        error = "the overlay's window class could not be registered";
        return false;
    }
    g_overlay = CreateWindowExW(WS_EX_TOPMOST, kOverlayClass, L"Murel overlay", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                                560, 124, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!g_overlay) {
        error = "the overlay window could not be made";
        return false;
    }
    g_overlay_ended = std::move(on_page_process_ended);
    detail::adopt_overlay(g_overlay);
    return true;
}

void on_theme_changed(std::function<void()> fn) { g_theme_changed = std::move(fn); }

namespace webview {

// Each settings window records the flags it was made with, then is shown and brought to the front.
bool create_settings(bool setup_layout, bool mica, bool probe, std::string& error) {
    if (!win32::register_window_class(kSettingsClass, settings_proc)) {
        error = "the settings window's class could not be registered";
        return false;
    }
    g_settings = CreateWindowExW(0, kSettingsClass, L"Murel", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 620,
                                 720, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!g_settings) {
        error = "the settings window could not be made";
        return false;
    }
    g_settings_made.push_back({setup_layout, mica, probe});
    detail::adopt_settings(g_settings);
    set_settings_layout(setup_layout);
    ShowWindow(g_settings, SW_SHOW);
    SetForegroundWindow(g_settings);
    return true;
}

}  // namespace webview

}  // namespace murel::app::shell::desktop

namespace murel::testing::webview {

using namespace murel::app::shell::desktop;

const std::vector<Event>& events() { return g_events; }
const std::vector<SettingsMade>& settings_made() { return g_settings_made; }

// Empty when no page source was served or the path has no page.
std::string page(std::string_view path) {
    if (!g_pages) return {};
    auto found = g_pages(path);
    return found ? found->body : std::string();
}

// Only an answer given during the handler's call is returned; the shared pointer keeps the slot
// alive for an answer given later, which is dropped.
std::expected<std::string, std::string> invoke(std::string_view window, std::string_view command,
                                               std::string_view args_json) {
    if (!g_commands) return std::unexpected(std::string("no command handler"));
    // Answers given at once come back here; one given later is not waited for.
    auto answer = std::make_shared<std::optional<CommandResult>>();
    g_commands(Command{std::string(window), "murel://app", std::string(command), std::string(args_json)},
               [answer](CommandResult result) { *answer = std::move(result); });
    if (!*answer) return std::unexpected(std::string("no answer yet"));
    return **answer;
}

// Passes the reason to the overlay's handler, if an overlay was made.
void end_overlay_process(std::string_view name) {
    if (g_overlay_ended) g_overlay_ended(name);
}

void change_theme() {
    if (g_theme_changed) g_theme_changed();
}

HWND overlay_window() { return g_overlay; }
// Null before a settings window is made and after it is destroyed.
HWND settings_window() { return g_settings; }

}  // namespace murel::testing::webview
