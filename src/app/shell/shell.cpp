/*
 * Ties the port (windows, tray, page events), the shared AppState and the Services together on
 * behalf of the pages, the tray and the model manager. Changed settings are saved first, then
 * pushed to the shared state, the controller, the tray and the pages. Model loads run on spawned
 * threads, each numbered with a new generation and counted in loads_running_. Work for the pages
 * and the tray is posted to the main thread through port_.post, and shared_from_this keeps the
 * Shell alive until it runs, so a Shell must be owned by a shared_ptr.
 */
#include "app/shell/shell.h"

#include "app/controller/controller.h"
#include "app/shell/json_text.h"
#include "app/shell/web_ui.h"
#include "common/log.h"

#include <fmt/format.h>

#include <cmath>

namespace murel::app::shell {

namespace {

// The model manager's view of the shared state.
class StateModelHost : public ModelHost {
public:
    // Holding both by shared_ptr lets the model thread keep the state and the Ui alive for as long
    // as its load runs, whatever happens to the Shell meanwhile.
    StateModelHost(std::shared_ptr<AppState> state, std::shared_ptr<Ui> ui)
        : state_(std::move(state)), ui_(std::move(ui)) {}

    bool use_gpu() override {
        auto guard = state_->settings.lock();
        // A poisoned settings lock answers true, so the GPU is tried.
        return guard.poisoned() ? true : guard->use_gpu;
    }
    void set_graphics_card(std::optional<GraphicsCard> card) override {
        write_part(state_->graphics_card, std::move(card));
    }
    void set_model(ModelInfo model) override { write_part(state_->model, std::move(model)); }
    void set_backend(std::string label) override { write_part(state_->backend, std::move(label)); }
    std::uint64_t load_generation() override { return state_->load_generation.load(); }
    // The answer is send_to_controller's, which tells whether the recognizer reached the
    // controller through the shared sending end.
    bool send_recognizer(whisper::RecognizerPtr recognizer) override {
        return send_to_controller(*state_, ControllerMessage::Recognizer{std::move(recognizer)});
    }
    std::shared_ptr<Ui> ui() override { return ui_; }

private:
    std::shared_ptr<AppState> state_;
    std::shared_ptr<Ui> ui_;
};

}  // namespace

// The lister's spawn adapter turns the spawn's expected into a bool; an empty spawn function
// counts as a failure instead of being called.
Shell::Shell(ShellPort& port, std::shared_ptr<AppState> state, Services services)
    : port_(port),
      state_(std::move(state)),
      services_(std::move(services)),
      microphones_(std::make_unique<MicrophoneLister>(
          services_.audio,
          [spawn = services_.spawn](std::string name, std::function<void()> body) {
              return spawn && spawn(std::move(name), std::move(body)).has_value();
          },
          MICROPHONE_LIST_LIMIT)) {}

Shell::~Shell() = default;

// The Ui is kept in ui_, which overlay_shown reads and which each model load started afterwards
// hands to its host.
std::shared_ptr<WebUi> Shell::make_ui(bool overlay_window) {
    ui_ = std::make_shared<WebUi>(*this, overlay_window);
    return ui_;
}

// False before make_ui has run.
bool Shell::overlay_shown() const { return ui_ && ui_->overlay_shown(); }

UiState Shell::snapshot() { return state_snapshot(*state_, services_.languages); }

void Shell::emit_state() {
    // The snapshot is taken on the main thread when the event goes out, so the last "state" a page
    // receives always shows the newest state, whichever thread asked first.
    auto self = shared_from_this();
    port_.post([self] { self->port_.emit(EventTarget::Settings, "state", ui_state_text(self->snapshot())); });
}

std::string Shell::tray_status_text() {
    Hotkey key = Hotkey::RightCtrl;
    Activation activation = Activation::TapOrHold;
    {
        auto guard = state_->settings.lock();
        if (!guard.poisoned()) {
            key = guard->hotkey;
            activation = guard->activation;
        }
    }
    // With no status stored yet, the tray reads it as ready.
    Status status = read_part(*state_->status, Status{StatusReady{}});
    const std::string_view name = key_long_name(key);
    if (const auto* p = std::get_if<StatusPreparing>(&status)) {
        // A missing, infinite or NaN progress shows the bare text; a progress of 0.427 shows as
        // "what — 43%", since {:.0f} rounds 42.7.
        if (!p->progress || !std::isfinite(*p->progress)) return p->what;
        return fmt::format("{} \u2014 {:.0f}%", p->what, *p->progress * 100.0f);
    }
    if (const auto* e = std::get_if<StatusError>(&status)) return e->message;
    // The ready line names only the ways of pressing that the activation has, as the pages do.
    switch (activation) {
        case Activation::OnPress: return fmt::format("Ready \u2014 press {} and speak", name);
        case Activation::WhileHeld: return fmt::format("Ready \u2014 hold {} and speak", name);
        case Activation::TapOrHold: break;
    }
    return fmt::format("Ready \u2014 tap {} or hold it, and speak", name);
}

void Shell::update_tray_tooltip() {
    auto self = shared_from_this();
    // The text is built and compared on the main thread, so tray_shown_ is only touched there and
    // needs no lock.
    port_.post([self] {
        // A download reports its progress many times per whole percent: the tray (on Linux an
        // indicator that sends each change over D-Bus and updates its menu) gets changed texts only.
        std::string text = self->tray_status_text();
        // Example: ten reports within one percent give one tray update; the other nine are dropped
        // here.
        if (self->tray_shown_ == text) return;
        self->tray_shown_ = text;
        self->port_.set_tray_status(text);
    });
}

Layout Shell::settings_layout() {
    bool setup_done = false;
    {
        auto guard = state_->settings.lock();
        if (!guard.poisoned()) setup_done = guard->setup_done;
    }
    // A poisoned lock counts as setup not done, so the first-run layout is used.
    return setup_done ? Layout::Normal : Layout::FirstRun;
}

void Shell::prepare_settings() { port_.prepare_settings_window(settings_layout()); }

void Shell::show_settings() {
    bool setup_done = false;
    {
        auto guard = state_->settings.lock();
        if (!guard.poisoned()) setup_done = guard->setup_done;
    }
    // The layout is read afresh each time, so a window shown after finish_setup opens in the
    // normal layout.
    port_.show_settings_window(setup_done ? Layout::Normal : Layout::FirstRun);
}

void Shell::show_settings_inactive() {
    bool setup_done = false;
    {
        auto guard = state_->settings.lock();
        if (!guard.poisoned()) setup_done = guard->setup_done;
    }
    port_.show_settings_window_inactive(setup_done ? Layout::Normal : Layout::FirstRun);
}

// Another start of the program lands here. A failed model is loaded again only when no load is
// counted as running, and the settings window is shown in every case.
void Shell::started_again() {
    Status status = read_part(*state_->status, Status{StatusReady{}});
    if (std::holds_alternative<StatusError>(status)) {
        // A run may already be on its way (its first status not yet out): it is the retry, and a
        // flood of second starts stays one load.
        if (loads_running_->load() == 0) {
            log::info("murel", "Murel was started again while the speech model failed; loading it again");
            start_model_load();
        } else {
            log::debug("murel", "Murel was started again while the speech model loads again");
        }
    }
    show_settings();
}

std::expected<void, std::string> Shell::apply_settings(Settings settings) {
    Settings previous;
    {
        // With the lock poisoned, the new settings are compared against the defaults (with the
        // default languages), so autostart and the model load follow any value that differs from
        // those.
        auto guard = state_->settings.lock();
        if (guard.poisoned()) {
            previous = Settings{};
            previous.languages = services_.languages.default_languages();
        } else {
            previous = *guard;
        }
    }
    // Nothing changes before the file is written: on a failed save the running settings, the
    // hotkey and autostart stay as they were.
    if (auto saved = services_.write_settings(settings); !saved)
        return std::unexpected(fmt::format(SAVE_FAILED, saved.error()));
    services_.set_hotkey(settings.hotkey, settings.activation);
    if (settings.launch_at_login != previous.launch_at_login) services_.sync_autostart(settings.launch_at_login);
    write_part(state_->settings, settings);
    send_to_controller(*state_, ControllerMessage::Settings{settings});
    update_tray_tooltip();
    // The model is loaded again only when the GPU choice changed; other changes reach the
    // controller by message.
    if (settings.use_gpu != previous.use_gpu) start_model_load();
    emit_state();
    return {};
}

std::expected<void, std::string> Shell::finish_setup() {
    Settings settings;
    {
        auto guard = state_->settings.lock();
        if (guard.poisoned()) return std::unexpected(std::string(POISONED_LOCK));
        settings = *guard;
    }
    settings.setup_done = true;
    // Saved first: a failed save leaves the window in its first-run layout, matching what is stored.
    if (auto applied = apply_settings(std::move(settings)); !applied) return applied;
    port_.set_settings_layout(Layout::Normal);
    return {};
}

// The generation is the counter's value after this increment (4 becomes 5, and this load is 5), so
// a host can tell its load from a newer one through load_generation.
void Shell::start_model_load() {
    const std::uint64_t generation = state_->load_generation.fetch_add(1) + 1;
    write_part(state_->backend, std::string());
    auto host = std::make_shared<StateModelHost>(state_, ui_);
    auto body = services_.model_manager;
    // Counted before the spawn, so started_again sees this load even before its thread runs;
    // CountedOut takes it off when the body returns or unwinds, and a refused spawn takes it off
    // here.
    loads_running_->fetch_add(1);
    auto started = services_.spawn("murel-model", [host, body, generation, running = loads_running_] {
        struct CountedOut {
            std::shared_ptr<std::atomic<std::uint32_t>> running;
            ~CountedOut() { running->fetch_sub(1); }
        } counted{running};
        body(*host, generation);
    });
    if (!started) loads_running_->fetch_sub(1);
}

void Shell::on_devices_changed() {
    log::info("murel", "input devices changed");
    // The controller hears of the change at once, while the pages' event waits for the main
    // thread.
    send_to_controller(*state_, ControllerMessage::DevicesChanged{});
    auto self = shared_from_this();
    port_.post([self] { self->port_.emit(EventTarget::Settings, "microphones-changed", "null"); });
}

void Shell::tray_menu(TrayItem item) {
    switch (item) {
        case TrayItem::Settings: show_settings(); return;
        case TrayItem::Copy: (void)copy_last_text(*state_, services_.set_clipboard_text); return;
        case TrayItem::Quit: quit(); return;
    }
}

// The hook stops and the controller is told to quit before any waiting, so no new dictation begins
// while an insertion finishes.
void Shell::quit() {
    services_.stop_hook();
    send_to_controller(*state_, ControllerMessage::Quit{});
    // A text being inserted may hold the user's clipboard: let it finish and restore the clipboard
    // (bounded), off the main loop, which the clipboard itself may need meanwhile.
    auto self = shared_from_this();
    const bool started = services_.spawn("murel-quit", [self] {
        if (!self->services_.wait_insertion_idle(self->services_.quit_insertion_wait()))
            log::warn("murel", "quitting while a text is still being inserted");
        // The exit is posted back to the main thread rather than called from the waiting thread.
        self->port_.post([self] { self->port_.exit(0); });
    }).has_value();
    // When the waiting thread cannot start, the program exits at once, without waiting for an
    // insertion.
    if (!started) port_.exit(0);
}

// The test runs on its own thread; each level and the final result are posted to the main thread
// as settings events. The answer "null" means only that the test started, and its outcome arrives
// later as "mic-test".
Answer Shell::start_mic_test(std::optional<std::string> name) {
    auto self = shared_from_this();
    auto audio = services_.audio;
    const bool started = services_.spawn("murel-mic-test", [self, audio, name] {
        MicTestSeams seams;
        seams.now = self->services_.now;
        seams.sleep = self->services_.sleep;
        seams.level = [self](float peak) {
            std::string payload = write_json(f32_json(peak));
            self->port_.post([self, payload] { self->port_.emit(EventTarget::Settings, "mic-level", payload); });
        };
        seams.finished = [self](const MicTest& result) {
            std::string payload = write_json(mic_test_json(result));
            self->port_.post([self, payload] { self->port_.emit(EventTarget::Settings, "mic-test", payload); });
        };
        mic_test(*audio, name, seams);
    }).has_value();
    if (!started) return std::unexpected(std::string("the microphone test could not be started"));
    return "null";
}

}  // namespace murel::app::shell
