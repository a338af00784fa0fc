// Murel: start-up and the event loop. One instance per session (a second start asks the running one
// to show its settings window and exits), the settings and speed files, the shared state, then the
// desktop's event loop, inside which the set-up step makes the windows, the threads and the tray.
// The process ends through the loop's exit request (Quit, restart) with `_exit` after the log is
// flushed; worker threads are never joined.
//
// Switches: `--background` (no settings window unless the setup is still to be done; a second
// instance started with it exits quietly), `--restarted` (this instance replaces one that is
// exiting: wait up to 10 s for it to go).
//
// Test mode only: `--automation` with MUREL_TEST_AUTOMATION=1 lets WebDriver drive the settings
// window; MUREL_TEST_MODELS names a catalogue file (sources and the speech and detector entries) that
// replaces the built-in one, so the models come from a test server. Each logs a warning.
#include "app/shell/desktop.h"
#include "app/shell/instance.h"
#include "app/shell/pages.h"
#include "app/shell/port_gtk.h"
#include "app/shell/restart.h"
#include "app/shell/setup.h"
#include "app/shell/shell.h"
#include "app/shell/web_ui.h"
#include "app/store/logger.h"
#include "app/models/model_manager.h"
#include "app/store/settings.h"
#include "app/store/speed.h"
#include "app/system/system.h"
#include "common/log.h"
#include "common/thread.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <thread>

namespace {

using namespace murel;
using namespace murel::app;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kRestartedWait{10};
constexpr std::chrono::milliseconds kRestartedRetry{200};
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

bool has_switch(int argc, char** argv, const char* name) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], name) == 0) return true;
    return false;
}

[[noreturn]] void end_process(int code) {
    log::flush();
    _exit(code);
}

// What the pages are served from: for each path of the page table, its content type and, for an
// HTML page, the security-policy header with the script digests. Built once on a thread with a
// large stack, as the rest of start-up waits.
struct PageContext {
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> served;  // path -> type, policy
};

std::expected<PageContext, std::string> make_context() {
    PageContext context;
    for (const auto& entry : shell::page_entries()) {
        std::string path(entry.path);
        context.served[path] = {std::string(shell::content_type(path)),
                                shell::security_policy_header(path).value_or(std::string())};
    }
    for (const char* page : {"/index.html", "/overlay.html"})
        if (!context.served.contains(page)) return std::unexpected(std::string("the page table has no ") + page);
    return context;
}

// Test mode: the catalogue file of MUREL_TEST_MODELS, as
//   {"maker": url, "repository": url, "compact": entry, "detector": entry}
// with entry = {"file", "sha256", "repo", "revision", "size", "mirrored"}. None when unset or unusable.
std::optional<ModelChoices> test_catalogue() {
    const char* path = std::getenv("MUREL_TEST_MODELS");
    if (!path || !*path) return std::nullopt;
    std::ifstream in(path);
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object()) {
        log::error("murel", "test mode: MUREL_TEST_MODELS is not a catalogue file: {}", path);
        return std::nullopt;
    }
    // The catalogue holds views: the texts stay for the life of the process.
    static std::vector<std::unique_ptr<std::string>> texts;
    auto keep = [](const nlohmann::json& value) -> std::string_view {
        texts.push_back(std::make_unique<std::string>(value.is_string() ? value.get<std::string>() : ""));
        return *texts.back();
    };
    auto entry = [&](const nlohmann::json& e) {
        return ModelFile{keep(e.value("file", nlohmann::json())), keep(e.value("sha256", nlohmann::json())),
                         keep(e.value("repo", nlohmann::json())), keep(e.value("revision", nlohmann::json())),
                         e.value("size", std::uint64_t{0}), e.value("mirrored", false)};
    };
    ModelChoices choices;
    choices.compact = entry(json.value("compact", nlohmann::json::object()));
    choices.full = choices.compact;
    choices.detector = entry(json.value("detector", nlohmann::json::object()));
    set_model_sources(ModelSources{json.value("maker", std::string()), json.value("repository", std::string())});
    log::warn("murel", "test mode: models come from the catalogue in {} (MUREL_TEST_MODELS)", path);
    return choices;
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point start_instant = Clock::now();
    init_logger();
    log::info("murel", "Murel 1.0.0 starting");
    const bool background = has_switch(argc, argv, "--background");
    const bool restarted = has_switch(argc, argv, "--restarted");

    // One instance: a restarted one waits for the old one to let go of the lock.
    const Clock::time_point wait_start = Clock::now();
    while (shell::instance::claim() == shell::instance::Claim::Another) {
        if (restarted && Clock::now() - wait_start <= kRestartedWait) {
            std::this_thread::sleep_for(kRestartedRetry);
            continue;
        }
        log::info("murel", "another Murel is running; exiting");
        if (!background) shell::instance::request_show_settings();
        end_process(0);
    }

    // The desktop: without a display there is nothing to show and no key to hear.
    std::string display_error;
    if (!shell::desktop::init(display_error)) {
        log::error("murel", "Murel could not start: {}", display_error);
        std::fprintf(stderr, "Murel could not start: %s\n", display_error.c_str());
        end_process(1);
    }

    const bool created = !std::filesystem::exists(settings_path());
    Settings settings = load_settings();
    if (created) (void)write_settings(settings);
    system::sync_autostart(settings.launch_at_login);
    Speed speed = load_speed();
    auto state = std::make_shared<shell::AppState>(settings, speed);

    // The page context, on a thread with an 8 MiB stack.
    std::promise<std::expected<PageContext, std::string>> made;
    auto context_future = made.get_future();
    if (!spawn_detached("murel-context", [&made] { made.set_value(make_context()); }, kContextStack)) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(errno));
        end_process(101);
    }
    auto context = context_future.get();
    if (!context) {
        std::fprintf(stderr, "Murel: making the application context failed: %s\n", context.error().c_str());
        end_process(101);
    }
    auto pages = std::make_shared<PageContext>(std::move(*context));

    // The restart after the overlay's page process ends, and the shell over the desktop.
    std::shared_ptr<shell::Shell> logic;
    shell::RestartHost host;
    host.now = [] { return Clock::now(); };
    host.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    host.spawn = [](std::function<void()> body) { return spawn_detached("", std::move(body)); };
    host.post = [](std::function<void()> task) { shell::desktop::post(std::move(task)); };
    host.dictation_busy = [&logic] {
        if (!logic) return false;
        if (logic->overlay_shown()) return true;
        const auto& wait = logic->services().wait_insertion_idle;
        return wait && !wait(std::chrono::milliseconds(0));
    };
    host.settings_visible = [] { return shell::desktop::settings_visible(); };
    host.relaunch = [](const std::vector<std::string>& args) { return shell::desktop::relaunch(args); };
    host.exit = [](int code) { shell::desktop::request_exit(code); };
    auto restarter = std::make_shared<shell::Restarter>(start_instant, restarted, std::move(host));

    static shell::GtkShellPort port([restarter](std::string_view name) { restarter->on_page_process_ended(name); });
    shell::Services services = shell::system_services();
    if (auto choices = test_catalogue()) {
        services.model_manager = [choices = *choices](ModelHost& model_host, std::uint64_t generation) {
            model_manager(model_host, generation, choices, default_engine_seam());
        };
    }
    logic = std::make_shared<shell::Shell>(port, state, std::move(services));
    port.set_entries(logic.get());

    if (has_switch(argc, argv, "--automation")) shell::desktop::allow_automation();
    shell::desktop::serve(
        [pages](std::string_view path) -> std::optional<shell::desktop::Page> {
            auto it = pages->served.find(path);
            if (it == pages->served.end()) return std::nullopt;
            auto body = shell::page_bytes(path);
            if (!body) return std::nullopt;
            return shell::desktop::Page{std::move(*body), it->second.first, it->second.second};
        },
        [logic](const shell::desktop::Command& command) -> shell::desktop::CommandResult {
            return logic->invoke(shell::Invocation{command.window, command.origin, command.name, command.args_json});
        });
    shell::desktop::on_automation_window([logic] { logic->show_settings(); });

    // The set-up step runs once the loop runs; without the key forwarder the program cannot work.
    shell::SetupInputs inputs{settings, created, background};
    shell::desktop::post([logic, inputs] {
        if (!shell::setup(*logic, shell::system_pipeline(), inputs)) end_process(1);
    });
    shell::desktop::run();
}
