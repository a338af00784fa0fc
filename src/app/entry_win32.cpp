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

namespace murel::app::entry {

namespace {

using Clock = std::chrono::steady_clock;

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

    const shell::instance::Switches switches{start.background, start.restarted, has(start.args, "--quit")};
    if (auto code = shell::instance::settle(switches)) end(*code);

    if (auto runtime = shell::desktop::webview::runtime_version(); !runtime) {
        const auto& missing = runtime.error();
        if (missing.kind == shell::desktop::webview::RuntimeMissing::Kind::Runtime) {
            log::error("murel", "{}", missing.display());
            log::flush();  // on disk while the box waits for the user
            system::show_warning(std::string(WEBVIEW2_MISSING));
            end(0);
        }
        // The loader ships with Murel: without it the installation is damaged, which installing the
        // runtime would not mend.
        const std::string text = "Murel could not start: " + missing.display();
        log::error("murel", "{}", text);
        log::flush();
        system::show_warning(text + std::string(LOADER_ADVICE));
        end(1);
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
