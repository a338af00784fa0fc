// Murel: start-up and the event loop. One instance per session (a second start asks the running one
// to show its settings window and exits), the settings and speed files, the shared state, then the
// desktop's event loop, inside which the set-up step makes the windows, the threads and the tray.
// The process ends through the loop's exit request (Quit, restart) with `_exit` after the log is
// flushed; worker threads are never joined.
//
// Switches: `--background` (no settings window unless the setup is still to be done; a second
// instance started with it exits quietly), `--restarted` (this instance replaces one that is
// exiting: wait up to 10 s for it to go), `--quit` (asks the running instance to end as the tray's
// Quit does, then exits; the desktop entry's "Quit Murel" action, for desktops without a tray; exit
// code 1 when the request cannot be delivered).
//
// Test mode only (every MUREL_TEST_* switch counts only with MUREL_TEST_MODE=1, and the start logs
// which are set): `--automation` with MUREL_TEST_AUTOMATION=1 lets WebDriver drive the settings
// window; MUREL_TEST_MODELS names a catalogue file (sources and the speech and detector entries) that
// replaces the built-in one, so the models come from a test server; MUREL_TEST_PASTE_WAIT (seconds)
// is how long a pasted text may wait for its window to take it. Each logs a warning.
//
// `--hold=<ms>` (with `--restarted`, given by the restart after a page process died as it started):
// the overlay's page, the settings window this start would open and dictations wait that long, at
// most the restart's guard.
#include "app/insert/insert.h"
#include "app/shell/desktop.h"
#include "app/shell/instance.h"
#include "app/shell/port_gtk.h"
#include "app/shell/setup.h"
#include "app/shell/shell.h"
#include "app/shell/web_ui.h"
#include "app/startup.h"
#include "app/wait_policy.h"
#include "app/store/logger.h"
#include "app/store/settings.h"
#include "app/system/environment.h"
#include "common/log.h"
#include "common/test_mode.h"
#include "common/timeline.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <memory>

namespace {

using namespace murel;
using namespace murel::app;
using startup::end_process;
using startup::has_switch;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    // The environment Murel sets for itself and the libraries it loads, here, before any thread
    // exists; the programs it starts get these variables as Murel was started with them
    // (system/environment.h). A value the user set is kept.
    // The engine's processor threads wait for each other asleep (app/wait_policy.h).
    const bool wait_policy = startup::set_engine_wait_policy();
    // Two small pages need no graphics card. WebKit's renderer for one would bring the GL stack into
    // the program and into the page process (a software one where there is no card) and costs about
    // a second before the first window; the pages are drawn in memory instead.
    system::environment::set_own("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // WebKit's watch over the whole system's memory reads several /proc files a byte at a time every
    // second or two for as long as the program runs, most of a tray program's idle time. Each page
    // process still watches its own footprint (every 30 s) and gives memory back when it grows; two
    // small local pages need no more.
    system::environment::set_own("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
    // Blocks of 128 KiB and more are mapped apart and given back to the system as they are freed.
    // Left to itself glibc raises that bound to the size of each such block freed (up to 32 MiB), and
    // the large blocks that dictations allocate and free then stay resident in the threads' heaps:
    // the program kept about 12 MiB more after 50 to 200 dictations.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const Clock::time_point start_instant = Clock::now();
    timeline::mark("main");
    init_logger();
    log::info("murel", "Murel 1.0.0 starting");
    if (!wait_policy)
        log::warn("murel", "the engine's threads wait as the thread runtime chose: it was loaded before the program could set OMP_WAIT_POLICY");
    test_mode::log_start();
    const bool background = has_switch(argc, argv, "--background");
    const bool restarted = has_switch(argc, argv, "--restarted");
    const bool quit = has_switch(argc, argv, "--quit");

    // One instance: a restarted one waits for the old one to let go of the lock; a second start
    // forwards the launcher's startup id, so the running instance's window can take the focus.
    const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
    if (auto code = shell::instance::settle({background, restarted, quit}, {}, startup_id ? startup_id : ""))
        end_process(*code);

    // The desktop: without a display there is nothing to show and no key to hear.
    std::string display_error;
    if (!shell::desktop::init(display_error)) {
        log::error("murel", "Murel could not start: {}", display_error);
        std::fprintf(stderr, "Murel could not start: %s\n", display_error.c_str());
        end_process(1);
    }

    // The first start writes the defaults; an unusable file is kept beside before they replace it.
    StartupSettings loaded = startup_settings();
    if (auto why = startup_stop_reason(loaded)) {
        log::error("murel", "Murel could not start: {}", *why);
        std::fprintf(stderr, "Murel could not start: %s\n", why->c_str());
        end_process(1);
    }
    auto [created, settings, state] = startup::load_state(std::move(loaded));

    // The page context, on a thread with an 8 MiB stack.
    auto pages = startup::make_page_context();

    // The restart after the overlay's page process ends, and the shell over the desktop.
    std::shared_ptr<shell::Shell> logic;
    std::chrono::milliseconds hold{0};
    for (int i = 1; i < argc; ++i)
        if (auto asked = shell::hold_switch(argv[i])) hold = *asked;
    auto restarter = startup::make_restarter(start_instant, restarted, hold, logic);

    static shell::GtkShellPort port([restarter](std::string_view name) { restarter->on_page_process_ended(name); });
    shell::desktop::on_page_process_start_failure([restarter] { return restarter->on_page_process_start_failed(); });
    logic = std::make_shared<shell::Shell>(port, state, startup::program_services());
    port.set_entries(logic.get());

    if (has_switch(argc, argv, "--automation")) shell::desktop::allow_automation();
    // Test mode: MUREL_TEST_PAGE_LOAD_LIMIT puts the first load's limit out of reach of a busy
    // machine's slowest load.
    if (auto limit = startup::test_seconds("MUREL_TEST_PAGE_LOAD_LIMIT", 3600)) {
        shell::desktop::set_page_load_limit(*limit);
        log::warn("murel", "test mode: a page's first load may take {} s (MUREL_TEST_PAGE_LOAD_LIMIT)", limit->count());
    }
    startup::serve(pages, logic);
    shell::desktop::on_automation_window([logic] { logic->show_settings(); });

    // The set-up step runs once the loop runs; without the key forwarder the program cannot work.
    shell::SetupInputs inputs{settings, created, background};
    inputs.restarted = restarted;
    inputs.hold = restarter->hold();
    // Test mode: MUREL_TEST_CRITICALS logs a critical through GLib on the main thread every so many
    // seconds, as GTK and GIO do at times (the tray's own), so a test sees that none ends Murel.
    if (auto every = startup::test_seconds("MUREL_TEST_CRITICALS", 3600)) {
        shell::desktop::log_criticals(*every);
        log::warn("murel", "test mode: a critical is logged on the main thread every {} s (MUREL_TEST_CRITICALS)",
                  every->count());
    }
    shell::desktop::post([logic, inputs] {
        if (!shell::setup(*logic, shell::system_pipeline(), inputs)) end_process(1);
    });
    // A dictation leaves its text's owner here: the clipboard must outlive the program. The keys
    // typing mapped go back to the key map empty.
    shell::desktop::before_exit([] {
        insert::hand_over_clipboard();
        insert::release_typing_keys();
    });
    timeline::mark("loop");
    shell::desktop::run();
}
