#pragma once
// The recording webview: stands in for the Windows webview layer (webview_win32.h) in the Windows
// test programs, where the WebView2 runtime and its SDK are absent. Each window is a plain Win32
// window, handed to the native side as the real layer hands its windows (so styles, showing,
// layouts and focus work on real handles); the events sent to the pages are kept; a page's command
// goes through the handler that `serve` installed, from the window's label and the application's
// origin, as the script bridge would send it. Main thread only, like the layer it replaces.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace murel::testing::webview {

struct Event {
    std::string window;  // "" for every window
    std::string event;
    std::string payload;
};

struct SettingsMade {
    bool setup_layout;
    bool mica;
    bool probe;
};

// What the pages were sent, in order.
const std::vector<Event>& events();
// Each settings window made, in order.
const std::vector<SettingsMade>& settings_made();
// The pages' served bytes for `path`, as the layer would read them; empty when not served.
std::string page(std::string_view path);

// A page's command, as the bridge sends it from the window labelled `window`.
std::expected<std::string, std::string> invoke(std::string_view window, std::string_view command,
                                               std::string_view args_json = "{}");

// The overlay's page or graphics process ends ("page", "graphics").
void end_overlay_process(std::string_view name);
// The overlay window hears that the system's theme changed.
void change_theme();

HWND overlay_window();
HWND settings_window();

}  // namespace murel::testing::webview
