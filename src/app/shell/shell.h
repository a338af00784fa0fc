#pragma once
// The shell's logic over the shell port: the nine commands, applying a saved record, the state
// event, the tray's status text and menu, the model-load start, the device callback, quitting and
// the set-up step's wiring. Everything the system provides comes through `ShellPort` and `Services`,
// so all of it runs against test doubles.
//
// Threads: the entries (`invoke`, `tray_menu`, `show_settings`) and `setup` run on the main thread;
// `emit_state`, `update_tray_tooltip`, `on_devices_changed` and the `Ui` operations may run on any
// thread and post their window work to the main loop, in order.
#include "app/controller/messages.h"
#include "app/controller/ui.h"
#include "app/insert/insert.h"
#include "app/shell/app_state.h"
#include "app/shell/microphones.h"
#include "app/shell/port.h"
#include "app/shell/ui_state.h"
#include "app/models/model_manager.h"
#include "common/thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murel::app::shell {

class WebUi;
class InsertionTracker;

// What the shell asks of the rest of the program; `system_services()` gives the real ones, and
// counts insertions through `insertions` (the same tracker wraps the finisher's insertion).
struct Services {
    LanguageSource languages;
    // Saves settings.json atomically; the error is the system's text.
    std::function<std::expected<void, std::string>(const Settings&)> write_settings;
    // Writes speed.json (a temporary file renamed over it); false when that failed.
    std::function<bool(const Speed&)> write_speed;
    std::function<void(bool enabled)> sync_autostart;
    std::function<std::filesystem::path()> logs_dir;
    // The keyboard hook: the dictation key at once (an atomic, outside any lock), then the
    // activation mode under the hook's lock once the set-up step has installed the hook's channel.
    std::function<void(Hotkey, Activation)> set_hotkey;
    SetClipboardText set_clipboard_text;
    // Starts a detached, named thread; the system's reason when it refused.
    std::function<ThreadStarted(std::string name, std::function<void()> body)> spawn;
    // The body of "murel-model".
    std::function<void(ModelHost& host, std::uint64_t generation)> model_manager;
    std::shared_ptr<AudioInput> audio;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Quit: ends the keyboard hook's thread, and waits (at most `timeout`) until no text is being
    // inserted and the clipboard has been restored; true when it ended in time.
    std::function<void()> stop_hook;
    std::function<bool(std::chrono::milliseconds timeout)> wait_insertion_idle;
    // How long quitting waits for that: the longest insertion the insert module can take with its
    // limits as they stand when the quit comes (test mode's MUREL_TEST_PASTE_WAIT stretches the paste's).
    std::function<std::chrono::milliseconds()> quit_insertion_wait = [] { return insert::longest_insertion(); };
};

Services system_services(std::shared_ptr<InsertionTracker> insertions);
// The same with the process's tracker (`process_insertions()`), which `system_pipeline()` counts in.
Services system_services();

inline constexpr std::string_view SAVE_FAILED = "Settings could not be saved: {}";

class Shell : public ShellEntries, public std::enable_shared_from_this<Shell> {
public:
    Shell(ShellPort& port, std::shared_ptr<AppState> state, Services services);
    ~Shell() override;

    // ---- ShellEntries ----
    Answer invoke(const Invocation& invocation) override;
    // `list_microphones` is answered from its reading's thread, through the main loop, or with the
    // last list known once MICROPHONE_LIST_LIMIT has passed; every other command at once.
    void invoke_async(const Invocation& invocation, Reply reply) override;
    void tray_menu(TrayItem item) override;
    void show_settings() override;
    // A second start: while the model's status is an error (an offline first start, say) a new
    // model-load run starts, as a change of the graphics-card switch starts one, unless a run is
    // still under way (requests made meanwhile come to that run); then the settings window is
    // shown. Without a tray to quit from, starting again is how the user retries.
    void started_again() override;
    bool overlay_shown() const override;

    // ---- Operations ----
    // Builds a snapshot on the main thread and emits it as "state" to the settings window.
    void emit_state();
    // The tray's tooltip and status line from the current settings and status; only a text that
    // differs from the one shown reaches the tray.
    void update_tray_tooltip();
    std::string tray_status_text();
    std::expected<void, std::string> apply_settings(Settings settings);
    std::expected<void, std::string> finish_setup();
    void start_model_load();
    void on_devices_changed();
    // Makes the settings window hidden, its page loading, for a later `show_settings`.
    void prepare_settings();
    UiState snapshot();
    // The settings window without taking the focus (a start at login, a restart).
    void show_settings_inactive();

    // The `Ui` the controller, the finisher and the model manager reach; made by `make_ui`
    // (the set-up step's second step) with whether the overlay window exists.
    std::shared_ptr<WebUi> make_ui(bool overlay_window);
    std::shared_ptr<WebUi> ui() const { return ui_; }

    AppState& state() { return *state_; }
    ShellPort& port() { return port_; }
    const Services& services() const { return services_; }

private:
    Answer dispatch(const std::string& command, const Json& args);
    Answer start_mic_test(std::optional<std::string> name);
    void list_microphones_later(Reply reply);
    void quit();
    // The settings window's layout: the normal one once the setup is done.
    Layout settings_layout();

    ShellPort& port_;
    std::shared_ptr<AppState> state_;
    Services services_;
    std::shared_ptr<WebUi> ui_;
    std::unique_ptr<MicrophoneLister> microphones_;
    std::optional<std::string> tray_shown_;  // main thread: the status text the tray shows
    // Model-load runs started and not yet ended (their threads count themselves out).
    std::shared_ptr<std::atomic<std::uint32_t>> loads_running_ = std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace murel::app::shell
