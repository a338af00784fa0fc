#pragma once
// The Windows program's start-up up to its settings (main_win32.cpp; entry_win32.cpp): the start
// instant, the log, the switches, one instance per session (a second start asks the running one to
// show its settings window; a restarted one first waits up to 10 s for the old one to go), and the
// WebView2 runtime check with its warning box. Main thread, before any window or worker thread.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace murel::app::entry {

struct Start {
    std::chrono::steady_clock::time_point start_instant;  // read before anything else
    std::vector<std::string> args;                        // the command line, program path first, UTF-8
    bool background = false;                              // "--background" among them
    bool restarted = false;                               // "--restarted" among them
};

// The warning shown when the WebView2 runtime is missing (caption "Murel", warning icon, OK).
inline constexpr std::string_view WEBVIEW2_MISSING =
    "Murel needs Microsoft Edge WebView2, which is missing on this PC. Install the WebView2 Runtime from "
    "Microsoft (search for \"WebView2 Runtime\" on microsoft.com), then start Murel again.";

// Returns when start-up goes on. Ends the process with code 0 when another instance runs (after the
// show-settings request unless "--background") or when the runtime is missing (after the warning
// box is closed; the single-instance mutex is held until then).
Start begin();

}  // namespace murel::app::entry
