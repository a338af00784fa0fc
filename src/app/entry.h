#pragma once
// The Windows program's start-up up to its settings (main_win32.cpp; entry_win32.cpp): the start
// instant, the log, the switches, one instance per session (a second start asks the running one to
// show its settings window, `--quit` asks it to end; a restarted one first waits up to 10 s for the
// old one to go), the
// WebView2 runtime check with its warning box, and the settings as both systems read them at
// start. Main thread, before any window or worker thread.
#include "app/store/settings.h"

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

// What follows "Murel could not start: {}" in the warning box when the runtime's loader is missing
// from the program's folder or cannot be loaded.
inline constexpr std::string_view LOADER_ADVICE = ". Installing Murel again puts it back.";

// Returns when start-up goes on. Ends the process as `shell::instance::settle` decides when another
// instance runs or "--quit" is given (code 0 after the show-settings request unless "--background";
// code 1 when a quit request cannot be delivered), and with code 0 when the runtime is missing
// (after the warning box is closed; the single-instance mutex is held until then). When the
// runtime's loader is missing or unusable, "Murel could not start: {}" with its path and the reason
// is logged and shown (with LOADER_ADVICE) in the box, and the process ends with code 1.
Start begin();

// The settings as start-up reads them (`startup_settings`: the defaults written on a first run, an
// unusable file kept beside). When the settings folder cannot be read, start-up stops as on Linux:
// "Murel could not start: {}" with `startup_stop_reason` is logged and shown in a warning box, and
// the process ends with code 1 once the box is closed.
StartupSettings settings();

}  // namespace murel::app::entry
