// Start-up's shared steps (startup.h).
#include "app/startup.h"

#include "app/insert/insert.h"
#include "app/models/model_manager.h"
#include "app/shell/pages.h"
#include "app/store/logger.h"
#include "app/store/small_file.h"
#include "app/store/speed.h"
#include "app/system/system.h"
#include "audio/answer_limit.h"
#include "common/log.h"
#include "common/test_mode.h"
#include "common/thread.h"
#include "whisper/backend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace murel::app::startup {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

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
    const char* path = test_mode::value("MUREL_TEST_MODELS");
    if (!path || !*path) return std::nullopt;
    auto text = read_small_file(path, SETTINGS_FILE_LIMIT, Links::Follow);
    if (!text) {
        log::error("murel", "test mode: MUREL_TEST_MODELS cannot be read: {}: {}", path, text.error().display());
        return std::nullopt;
    }
    auto json = nlohmann::json::parse(*text, nullptr, false);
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

// A test mode's whole number of `unit`, from 1 to `most`, read from the environment variable
// `name`; nothing when it is unset, and an error logged when it is not such a number.
std::optional<long> test_number(const char* name, long most, const char* unit) {
    const char* text = test_mode::value(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (*end != '\0' || number < 1 || number > most) {
        log::error("murel", "test mode: {} is not a number of {} from 1 to {}: {}", name, unit, most, text);
        return std::nullopt;
    }
    return number;
}

// Test mode (with a test catalogue): MUREL_TEST_ENGINE_THREADS, a whole number from 1 to 8, caps
// the threads of every recognition below what the processors would give: the whole-program tests
// run side by side, each given one or two processors, and a thread per processor of the machine
// would take those of the tests beside. Nothing when it is unset; an error logged when it is not
// such a number.
std::optional<unsigned> test_engine_threads() {
    if (auto threads = test_number("MUREL_TEST_ENGINE_THREADS", 8, "threads")) return static_cast<unsigned>(*threads);
    return std::nullopt;
}

}  // namespace

std::optional<std::chrono::seconds> test_seconds(const char* name, long most) {
    if (auto seconds = test_number(name, most, "seconds")) return std::chrono::seconds(*seconds);
    return std::nullopt;
}

bool has_switch(int argc, const char* const* argv, const char* name) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], name) == 0) return true;
    return false;
}

void end_process(int code) {
    log::flush();
    std::_Exit(code);
}

StoredState load_state(StartupSettings loaded) {
    auto reset = settings_reset_notice(loaded);
    StoredState out{loaded.first_run, std::move(loaded.settings), nullptr};
    system::sync_autostart(out.settings.launch_at_login);
    out.state = std::make_shared<shell::AppState>(out.settings, load_speed(), log_problem(), std::move(reset));
    return out;
}

std::shared_ptr<PageContext> make_page_context() {
    std::promise<std::expected<PageContext, std::string>> made;
    auto context_future = made.get_future();
    if (auto started = spawn_detached("murel-context", [&made] { made.set_value(make_context()); }, kContextStack);
        !started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().message().c_str());
        end_process(101);
    }
    auto context = context_future.get();
    if (!context) {
        std::fprintf(stderr, "Murel: making the application context failed: %s\n", context.error().c_str());
        end_process(101);
    }
    return std::make_shared<PageContext>(std::move(*context));
}

shell::Services program_services() {
    shell::Services services = shell::system_services();
    // Test mode: MUREL_TEST_PASTE_WAIT is how long a pasted text waits for its window to take it, so
    // a test's window can hold a paste open (quitting waits for that too: its wait follows the
    // insertion's limits).
    if (auto wait = test_seconds("MUREL_TEST_PASTE_WAIT", 600)) {
        insert::set_paste_fetch_limit(*wait);
        log::warn("murel", "test mode: a pasted text waits up to {} s for its window (MUREL_TEST_PASTE_WAIT)",
                  wait->count());
    }
    // Test mode: MUREL_TEST_SOUND_LIMIT replaces the 5 s the sound server is given to answer, for
    // tests whose shared test server a busy machine starves (the tests of the limit keep 5 s).
    if (auto limit = test_seconds("MUREL_TEST_SOUND_LIMIT", 600)) {
        audio::set_answer_limit(*limit);
        log::warn("murel", "test mode: the sound server may take {} s to answer (MUREL_TEST_SOUND_LIMIT)", limit->count());
    }
    if (auto choices = test_catalogue()) {
        EngineSeam seam = default_engine_seam();
        if (auto threads = test_engine_threads()) {
            seam.load_engine = [cap = *threads](const std::filesystem::path& path, bool cpu_only) {
                return whisper::load_engine(path, cpu_only, cap);
            };
            log::warn("murel", "test mode: a recognition gets at most {} threads (MUREL_TEST_ENGINE_THREADS)", *threads);
        }
        services.model_manager = [choices = *choices, seam](ModelHost& model_host, std::uint64_t generation) {
            model_manager(model_host, generation, choices, seam);
        };
    }
    return services;
}

std::shared_ptr<shell::Restarter> make_restarter(Clock::time_point start_instant, bool restarted,
                                                 std::chrono::milliseconds hold,
                                                 const std::shared_ptr<shell::Shell>& logic) {
    shell::RestartHost host;
    host.now = [] { return Clock::now(); };
    host.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    host.spawn = [](std::function<void()> body) { return spawn_detached("", std::move(body)).has_value(); };
    host.post = [](std::function<void()> task) { shell::desktop::post(std::move(task)); };
    host.dictation_busy = [&logic] {
        if (!logic) return false;
        if (logic->overlay_shown()) return true;
        const auto& wait = logic->services().wait_insertion_idle;
        return wait && !wait(std::chrono::milliseconds(0));
    };
    host.finish_insertion = [&logic] {
        if (!logic) return true;
        const auto& services = logic->services();
        return !services.wait_insertion_idle || services.wait_insertion_idle(services.quit_insertion_wait());
    };
    host.hold_dictations = [&logic] {
        if (logic) logic->state().restarting.store(true);
    };
    // A settings window made hidden while its page loads counts as shown: the start meant to show it.
    host.settings_visible = [] { return shell::desktop::settings_visible() || shell::desktop::settings_prepared(); };
    host.relaunch = [](const std::vector<std::string>& args) { return shell::desktop::relaunch(args); };
    host.exit = [](int code) { shell::desktop::request_exit(code); };
    // Test mode: MUREL_TEST_RESTART_GUARD replaces the minute after a restart in which a failure
    // restarts Murel only once the minute has passed, so a test's second failure counts as "right
    // after" however slowly the new instance's pages load (the variable reaches the restarted
    // instance with the environment).
    if (auto guard = test_seconds("MUREL_TEST_RESTART_GUARD", 86400)) {
        host.guard = *guard;
        log::warn("murel", "test mode: a failure within {} s of a restart restarts Murel only once they have passed "
                  "(MUREL_TEST_RESTART_GUARD)", guard->count());
    }
    return std::make_shared<shell::Restarter>(start_instant, restarted, std::move(host), hold);
}

void serve(const std::shared_ptr<PageContext>& pages, const std::shared_ptr<shell::Shell>& logic) {
    shell::desktop::serve(
        [pages](std::string_view path) -> std::optional<shell::desktop::Page> {
            auto it = pages->served.find(path);
            if (it == pages->served.end()) return std::nullopt;
            auto body = shell::page_bytes(path);
            if (!body) return std::nullopt;
            return shell::desktop::Page{std::move(*body), it->second.first, it->second.second};
        },
        [logic](const shell::desktop::Command& command, shell::desktop::CommandReply reply) {
            logic->invoke_async(shell::Invocation{command.window, command.origin, command.name, command.args_json},
                                std::move(reply));
        });
}

}  // namespace murel::app::startup
