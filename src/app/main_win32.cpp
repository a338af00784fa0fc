// Murel on Windows: the program's entry. Start-up to the settings (entry_win32.cpp: one instance,
// the WebView2 runtime check), then the settings and speed files, the shared state, the page
// context, the shell over the Win32 shell port and the webview layer, and the message loop, inside
// which the set-up step makes the windows, the threads and the tray. The process ends through the
// loop's exit request (Quit, restart) after the log is flushed; worker threads are never joined.
//
// The webview layer's WebView2 file (webview_win32.h) needs the vendor's SDK; without it this file
// is compiled for its syntax only.
#include "app/entry.h"
#include "app/shell/desktop.h"
#include "app/shell/port_win32.h"
#include "app/shell/setup.h"
#include "app/shell/shell.h"
#include "app/startup.h"
#include "app/store/settings.h"
#include "common/log.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace murel;
    using namespace murel::app;

    const entry::Start start = entry::begin();

    // The settings: "created" when no file was there; an unusable file is kept beside before the
    // defaults replace it; a settings folder that cannot be read ends the start.
    StartupSettings loaded = entry::settings();
    auto [created, settings, state] = startup::load_state(std::move(loaded));

    auto pages = startup::make_page_context();

    // The message loop; without it no window can be made.
    std::string error;
    if (!shell::desktop::init(error)) {
        log::error("murel", "Murel could not start: {}", error);
        startup::end_process(0);
    }

    // The restart after the overlay's page or graphics process ends, and the shell.
    std::shared_ptr<shell::Shell> logic;
    auto restarter = startup::make_restarter(start.start_instant, start.restarted, std::chrono::milliseconds(0), logic);
    static shell::Win32ShellPort port([restarter](std::string_view name) { restarter->on_page_process_ended(name); });
    logic = std::make_shared<shell::Shell>(port, state, startup::program_services());
    port.set_entries(logic.get());

    std::vector<const char*> argv;
    for (const auto& arg : start.args) argv.push_back(arg.c_str());
    if (startup::has_switch(static_cast<int>(argv.size()), argv.data(), "--automation"))
        shell::desktop::allow_automation();
    startup::serve(pages, logic);
    shell::desktop::on_automation_window([logic] { logic->show_settings(); });

    // The set-up step runs once the loop runs; without the key forwarder the program cannot work.
    shell::SetupInputs inputs{settings, created, start.background};
    shell::desktop::post([logic, inputs] {
        if (!shell::setup(*logic, shell::system_pipeline(), inputs)) startup::end_process(1);
    });
    shell::desktop::run();
}
