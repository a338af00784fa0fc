// The real services and pipeline of the shell: the settings and speed files, the autostart entry,
// the keyboard hook of the keys library, the clipboard and the text insertion, the audio input, the
// model manager, the controller and the finisher. Called once by the program on the main thread;
// what they return is called on the threads the shell's own headers name.
#include "app/controller/controller.h"
#include "app/insert/insert.h"
#include "app/keys/hook.h"
#include "app/shell/insertions.h"
#include "app/shell/setup.h"
#include "app/shell/shell.h"
#include "app/models/model_manager.h"
#include "app/store/settings.h"
#include "app/store/speed.h"
#include "app/system/system.h"
#include "audio/endpoints.h"
#include "common/thread.h"

#include <thread>

namespace murel::app::shell {

Services system_services(std::shared_ptr<InsertionTracker> insertions) {
    Services s;
    s.languages.windows_languages = [] { return system::windows_languages(); };
    s.languages.default_languages = [] { return system::default_languages(); };
    s.write_settings = [](const Settings& settings) -> std::expected<void, std::string> {
        auto written = app::write_settings(settings);
        if (!written) return std::unexpected(written.error().message());
        return {};
    };
    s.write_speed = [](const Speed& speed) { return app::write_speed(speed); };
    s.sync_autostart = [](bool enabled) { system::sync_autostart(enabled); };
    s.logs_dir = [] { return system::logs_dir(); };
    s.set_hotkey = [](Hotkey key, Activation activation) { keys::set_hotkey(key, activation); };
    s.set_clipboard_text = [](const std::string& text) -> std::expected<void, std::string> {
        auto written = insert::set_clipboard_text(text);
        if (!written) return std::unexpected(written.error().display());
        return {};
    };
    s.spawn = [](std::string name, std::function<void()> body) { return spawn_detached(std::move(name), std::move(body)); };
    s.model_manager = [](ModelHost& host, std::uint64_t generation) { app::model_manager(host, generation); };
    s.audio = system_audio_input();
    s.now = [] { return std::chrono::steady_clock::now(); };
    s.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    s.stop_hook = [] { keys::stop_hook_thread(); };
    s.wait_insertion_idle = [insertions = std::move(insertions)](std::chrono::milliseconds timeout) {
        return insertions->wait_idle(timeout);
    };
    return s;
}

Services system_services() { return system_services(process_insertions()); }

Pipeline system_pipeline(std::shared_ptr<InsertionTracker> insertions) {
    Pipeline p;
    p.finisher_loop = [insertions = std::move(insertions)](FinisherStart start) {
        // The real insertion, its messages flashed on the overlay (default_insert_text), counted.
        FinisherServices services = default_finisher_services();
        services.insert_text = insertions->wrap(std::move(services.insert_text));
        finisher_loop(std::move(start), std::move(services));
    };
    p.controller_loop = [](ControllerStart start) { controller_loop(std::move(start)); };
    p.install_hook = [](KeySender sender, Hotkey key, Activation mode) {
        keys::install_key_hook(std::move(sender), key, mode);
    };
    p.hook_thread = [] { keys::hook_thread(); };
    p.watch_devices = [](std::function<void()> callback) { audio::watch_devices(std::move(callback)); };
    p.release_key_machine = [] { keys::release_key_machine(); };
    return p;
}

Pipeline system_pipeline() { return system_pipeline(process_insertions()); }

}  // namespace murel::app::shell
