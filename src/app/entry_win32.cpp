// The Windows program's start-up up to its settings (entry.h), in the order the program's start
// binds: nothing is logged before the logger is installed, and nothing is shown before one instance
// is sure.
#include "app/entry.h"

#include "app/shell/instance.h"
#include "app/shell/webview_win32.h"
#include "app/store/logger.h"
#include "app/system/system.h"
#include "common/log.h"
#include "common/test_mode.h"
#include "common/utf.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <thread>

namespace murel::app::entry {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kRestartedWait{10};
constexpr std::chrono::milliseconds kRestartedRetry{200};

// The command line as the system splits it, each argument as UTF-8 (an unpaired surrogate becomes a
// replacement character and so never a switch).
std::vector<std::string> command_line() {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return args;
    for (int i = 0; i < count; ++i) args.push_back(from_wide(wide[i]));
    LocalFree(wide);
    return args;
}

bool has(const std::vector<std::string>& args, std::string_view name) {
    for (const auto& arg : args)
        if (arg == name) return true;
    return false;
}

[[noreturn]] void end(int code) {
    log::flush();
    std::_Exit(code);
}

}  // namespace

Start begin() {
    Start start;
    start.start_instant = Clock::now();
    init_logger();
    log::info("murel", "Murel 1.0.0 starting");
    test_mode::log_start();
    start.args = command_line();
    start.background = has(start.args, "--background");
    start.restarted = has(start.args, "--restarted");

    const Clock::time_point wait_start = Clock::now();
    while (shell::instance::claim() == shell::instance::Claim::Another) {
        if (start.restarted && Clock::now() - wait_start <= kRestartedWait) {
            std::this_thread::sleep_for(kRestartedRetry);
            continue;
        }
        log::info("murel", "another Murel is running; exiting");
        if (!start.background) shell::instance::request_show_settings();
        end(0);
    }

    if (!shell::desktop::webview::runtime_version()) {
        log::error("murel", "Microsoft Edge WebView2 is not installed");
        log::flush();  // on disk while the box waits for the user
        system::show_warning(std::string(WEBVIEW2_MISSING));
        end(0);
    }
    return start;
}

StartupSettings settings() {
    StartupSettings loaded = startup_settings();
    if (auto why = startup_stop_reason(loaded)) {
        const std::string text = "Murel could not start: " + *why;
        log::error("murel", "{}", text);
        log::flush();  // on disk while the box waits for the user
        // No console to write to: the box is the only way the user learns why nothing appears.
        system::show_warning(text);
        end(1);
    }
    return loaded;
}

}  // namespace murel::app::entry
