#pragma once
// What the program's two entries share of start-up (main.cpp on Linux, main_win32.cpp on Windows):
// the command-line switches, the state loaded from the stored files, the page context made on a
// thread with an 8 MiB stack, the shell's services (with the test catalogue of the models in test
// mode), the restart after the overlay's page process ends, and the pages and commands handed to
// the desktop. Main thread only.
#include "app/shell/app_state.h"
#include "app/shell/desktop.h"
#include "app/shell/restart.h"
#include "app/shell/shell.h"
#include "app/store/settings.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace murel::app::startup {

// True when one argument, the program path included, is `name`: whole, byte for byte.
bool has_switch(int argc, const char* const* argv, const char* name);

// Test mode: a whole number of seconds from 1 to `most` read from the environment variable `name`;
// none when it is unset, and an error logged when it is not such a number.
std::optional<std::chrono::seconds> test_seconds(const char* name, long most);

// Flushes the log and ends the process with `code`; no static destructor runs under a live thread.
[[noreturn]] void end_process(int code);

// What the start takes from the stored files once the settings are loaded: whether this start made
// the settings file, the settings, and the shared state over them, the speed record and the log's
// problem. The start at login is brought in line with the settings on the way.
struct StoredState {
    bool created = false;
    Settings settings;
    std::shared_ptr<shell::AppState> state;
};
StoredState load_state(StartupSettings loaded);

// What the pages are served from: for each path of the page table, its content type and, for an
// HTML page, the security-policy header with the script digests.
struct PageContext {
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> served;  // path -> type, policy
};

// Makes the page context on a thread with an 8 MiB stack and waits for it. When the thread cannot
// start or the context cannot be made, says so on the standard error stream and ends the process
// with code 101.
std::shared_ptr<PageContext> make_page_context();

// The shell's real services; in test mode (MUREL_TEST_MODELS) the models come from the catalogue
// that file names.
shell::Services program_services();

// The restart after the overlay's page process ends, over the desktop. `logic` is read when the
// restart asks whether a dictation is busy (it may still be empty then); it lives as long as the
// process (start-up's own variable: the entry never returns). `hold`: the hold the start was given
// (shell::hold_switch), zero when none.
std::shared_ptr<shell::Restarter> make_restarter(std::chrono::steady_clock::time_point start_instant, bool restarted,
                                                 std::chrono::milliseconds hold,
                                                 const std::shared_ptr<shell::Shell>& logic);

// Hands the pages and the commands to the desktop: the page table's files with their types and
// policies, and each page's command to the shell.
void serve(const std::shared_ptr<PageContext>& pages, const std::shared_ptr<shell::Shell>& logic);

}  // namespace murel::app::startup
