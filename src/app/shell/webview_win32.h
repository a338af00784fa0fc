#pragma once
// The webview layer on Windows, as the shell port and the start-up use it.
//
// Its implementation over the WebView2 runtime (webview_webview2.cpp: the two windows' webviews
// with the pages served from the page table under the application's origin and the security
// policy header, the script bridge to the shell's commands, events to the pages, the overlay's
// process-failure watch, the theme change, Mica) needs the vendor's SDK and is not part of this
// build. It defines the pages and windows part of desktop.h (`serve`, `emit`, `create_overlay`,
// `on_theme_changed`, `allow_automation`, `on_automation_window`; `create_settings` there is the
// Linux form) and the function below, and hands its windows to windows_win32.cpp through
// `detail::adopt_overlay`, `adopt_settings` and `forget_settings` (win32.h). The Windows tests put a
// recording webview in its place (tests/win32/recording_webview.cpp) that keeps the events and
// answers the commands through the same handler.
//
// `runtime_version` (runtime_win32.cpp) needs no SDK: it asks the runtime's loader beside the
// program. Main thread only.
#include <expected>
#include <string>
#include <string_view>

namespace murel::app::shell::desktop::webview {

// The settings window (label "settings", page index.html, title "Murel"), in the first-run or the
// normal layout, centred. With `mica` the window and its webview are transparent, the window gets
// the Mica material and the init script "window.__MUREL_BACKDROP__ = 'mica';"; with `probe` the
// script "window.__MUREL_PROBE__ = 'paint';" follows. False (with the reason) when it could not be
// made.
bool create_settings(bool setup_layout, bool mica, bool probe, std::string& error);

// The runtime's loader, shipped in the program's folder.
inline constexpr std::string_view LOADER_FILE = "WebView2Loader.dll";

// Why no runtime was found: the loader itself is missing or unusable (a damaged installation of
// Murel), or the loader finds no runtime (WebView2 is not installed).
struct RuntimeMissing {
    enum class Kind { Loader, Runtime };
    Kind kind = Kind::Runtime;
    std::string loader_path;  // for Loader: where the loader was looked for
    std::string reason;       // for Loader: the system's reason; empty when the file is not there

    static RuntimeMissing loader(std::string path, std::string reason) {
        return {Kind::Loader, std::move(path), std::move(reason)};
    }
    static RuntimeMissing runtime() { return {}; }

    // "{path} is missing", "{path} cannot be loaded: {reason}", or for the runtime "Microsoft Edge
    // WebView2 is not installed".
    std::string display() const;
    bool operator==(const RuntimeMissing&) const = default;
};

// The installed WebView2 runtime's version (GetAvailableCoreWebView2BrowserVersionString of the
// loader in the program's folder, with no browser folder). A call that fails or answers no text
// means no runtime.
std::expected<std::string, RuntimeMissing> runtime_version();

}  // namespace murel::app::shell::desktop::webview
