#include "app/shell/setup.h"

#include "app/shell/web_ui.h"
#include "common/log.h"
#include "common/timeline.h"

namespace murel::app::shell {

bool opens_settings_window(bool settings_created, bool setup_done, bool background) {
    return settings_created || !(setup_done && background);
}

bool opens_settings_window(const SetupInputs& inputs) {
    if (inputs.restarted) return !inputs.background;
    return opens_settings_window(inputs.settings_created, inputs.settings.setup_done, inputs.background);
}

namespace {
// A thread the program cannot go without: the set-up step stops, and the program ends.
bool spawn_failed(const std::error_code& reason) {
    log::error("murel", "failed to spawn thread: {}", reason.message());
    return false;
}
}  // namespace

void hotkey_forwarder(KeyReceiver keys, ControllerSender controller, std::function<bool()> holding,
                      std::function<void()> release) {
    // Each key message is stamped as it arrives from the hook, so the controller measures a press by
    // its key events, not by when its own turn came.
    while (auto key = keys.recv()) {
        timeline::mark("key message");
        const bool start = *key == keys::KeyMessage::StartHold || *key == keys::KeyMessage::StartTap;
        if (start && holding && holding()) {
            log::info("murel", "the dictation key was pressed while Murel restarts; no dictation started");
            if (release) release();
            continue;
        }
        if (!controller.send(ControllerMessage::Hotkey{static_cast<std::uint8_t>(*key), std::chrono::steady_clock::now()}))
            return;
    }
}

bool setup(Shell& shell, const Pipeline& pipeline, const SetupInputs& inputs) {
    timeline::mark("setup");
    const Services& services = shell.services();
    // Right after a restart that a page's failed start caused: no page of this run loads, and no
    // dictation starts, until the hold has passed (a page that keeps failing would end this
    // instance too, at once); the tray, the settings window asked for and a quit work meanwhile.
    const bool held = inputs.hold > std::chrono::milliseconds(0);
    const bool opens_settings = opens_settings_window(inputs);
    if (held) {
        shell.state().held.store(true);
        shell.port().hold_overlay_page(true);
        log::warn("murel", "started right after a restart: the overlay and dictations are held for {} s",
                  std::chrono::ceil<std::chrono::seconds>(inputs.hold).count());
    }
    // 1-2: the overlay window, then the Ui that shows it.
    const bool overlay_window = shell.port().create_overlay_window();
    std::shared_ptr<WebUi> ui = shell.make_ui(overlay_window);
    // The settings page of this run starts loading now, beside the overlay's; its window is shown
    // in its place below.
    if (opens_settings && !held) shell.prepare_settings();
    // 3-8: the status cell for the controller, its settings copy, the channels and the handle.
    StatusCell status = shell.state().status;
    auto [controller_sender, controller_receiver] = make_channel<ControllerMessage>();
    PendingFinishes pending = make_pending_finishes();
    UiHandle handle(ui);
    auto [finisher_sender, finisher_receiver] = make_channel<FinishJob>();
    // 9-10: the finisher, then the controller. A refused start is not fatal: the objects go with it.
    {
        auto start = std::make_shared<FinisherStart>(FinisherStart{std::move(finisher_receiver), handle, pending});
        (void)services.spawn("murel-finisher", [start, body = pipeline.finisher_loop] { body(std::move(*start)); });
    }
    {
        auto start = std::make_shared<ControllerStart>(ControllerStart{
            std::move(finisher_sender), std::move(controller_receiver), inputs.settings, handle, pending, status});
        (void)services.spawn("murel-controller", [start, body = pipeline.controller_loop] { body(std::move(*start)); });
    }
    // 11-14: the hook's channel; the dictation key, test mode, the hook's slot and key machine.
    auto [key_sender, key_receiver] = make_channel<keys::KeyMessage>();
    pipeline.install_hook(std::move(key_sender), inputs.settings.hotkey, inputs.settings.activation);
    // 15-16: the hook thread, then the key forwarder.
    (void)services.spawn("murel-hotkey", pipeline.hook_thread);
    {
        auto keys = std::make_shared<KeyReceiver>(std::move(key_receiver));
        auto started = services.spawn("murel-keys", [keys, controller = controller_sender, state = &shell.state(),
                                                     release = pipeline.release_key_machine] {
            hotkey_forwarder(
                std::move(*keys), controller, [state] { return state->restarting.load() || state->held.load(); },
                release);
        });
        if (!started) return spawn_failed(started.error());
    }
    // 17: the controller's sending end, for the device callback, the model, commands and the tray.
    write_part(shell.state().controller, std::optional<ControllerSender>(std::move(controller_sender)));
    // 18-19: the device watcher and the model load.
    std::weak_ptr<Shell> weak = shell.weak_from_this();
    pipeline.watch_devices([weak] {
        if (auto alive = weak.lock()) alive->on_devices_changed();
    });
    shell.start_model_load();
    // 20-22: the tray, the settings window when this run needs it, the show-settings listener.
    shell.port().build_tray(shell.tray_status_text());
    // Neither a start at login nor a restart takes the focus from the window the user is typing in.
    if (opens_settings && !held) {
        if (inputs.background || inputs.restarted)
            shell.show_settings_inactive();
        else
            shell.show_settings();
    }
    if (auto started = shell.port().start_show_settings_listener(); !started) return spawn_failed(started.error());
    if (held) {
        shell.port().post_after(inputs.hold, [weak, opens_settings] {
            auto alive = weak.lock();
            if (!alive) return;
            log::info("murel", "the hold after the restart has passed: the overlay and dictations are back");
            alive->state().held.store(false);
            alive->port().hold_overlay_page(false);
            if (opens_settings) alive->show_settings_inactive();
        });
    }
    timeline::mark("setup done");
    return true;
}

}  // namespace murel::app::shell
