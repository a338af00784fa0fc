#pragma once
// The set-up step: wires the running program together once the event loop has started, in a fixed
// order (every shared slot is filled before the first thread that reads it starts): the overlay
// window, the WebUi, the pipeline's channels, the finisher, the controller, the keyboard hook and
// the key forwarder, the controller's sending end in the shared state, the device watcher, the
// model load, the tray, the settings window when this run needs it, and the show-settings listener.
// Runs on the main thread; every thread it starts is detached.
#include "app/controller/controller.h"
#include "app/controller/messages.h"
#include "app/keys/hook.h"
#include "app/shell/shell.h"
#include "app/store/settings.h"
#include "common/channel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace murel::app::shell {

// The key messages' channel from the keyboard hook to the key forwarder (one byte each, 0 to 5).
using KeySender = Sender<keys::KeyMessage>;
using KeyReceiver = Receiver<keys::KeyMessage>;

// The pipeline's threads and the keyboard hook's process-wide state, as the set-up step uses them.
struct Pipeline {
    std::function<void(FinisherStart)> finisher_loop;
    std::function<void(ControllerStart)> controller_loop;
    // Fills the keyboard hook's process-wide state before its thread starts: the dictation key, the
    // test-keys flag (MUREL_TEST_KEYS exactly "1"), and under the hook's lock the channel's sending
    // end and a reset key machine with `mode`. On a poisoned lock the sender is dropped there.
    std::function<void(KeySender sender, Hotkey key, Activation mode)> install_hook;
    // The body of "murel-hotkey".
    std::function<void()> hook_thread;
    // Starts the device watcher, which runs the callback once per burst of device changes.
    std::function<void(std::function<void()>)> watch_devices;
    // Puts the key machine back to rest after a start that was never passed on (any thread).
    std::function<void()> release_key_machine;
};

// The real pipeline: the finisher inserts through the text insertion (its messages flashed on the
// overlay), counted by `insertions`; the keyboard hook of the keys library. Without an argument the
// process's tracker (`process_insertions()`), the one `system_services()` waits on at quit.
Pipeline system_pipeline(std::shared_ptr<InsertionTracker> insertions);
Pipeline system_pipeline();

struct SetupInputs {
    Settings settings;          // as loaded at start-up
    bool settings_created = false;  // settings.json did not exist before this run
    bool background = false;    // "--background" was given
    bool restarted = false;     // "--restarted" was given
    // What the instance this one replaces had left of its restart guard ("--hold=<ms>"): for that
    // long the overlay's page is not loaded, the settings window this run opens waits, and no
    // dictation starts. Zero when none.
    std::chrono::milliseconds hold{0};
};

// True when this run opens the settings window at set-up.
bool opens_settings_window(bool settings_created, bool setup_done, bool background);
// With "--restarted" the old instance's window decides: open (without the focus) only when it was
// visible, which the restart tells by leaving "--background" out.
bool opens_settings_window(const SetupInputs& inputs);

// The step itself. Returns false when a thread the program cannot run without (the key forwarder,
// the show-settings listener) could not be started; the error is logged as "failed to spawn thread:
// {}" with the system's reason, and the caller ends the process.
bool setup(Shell& shell, const Pipeline& pipeline, const SetupInputs& inputs);

// Moves every key message to the controller as `ControllerMessage::Hotkey`; ends when the hook's
// channel closes or the controller has gone. While `holding` answers true (the program restarts, or
// holds its dictations after a restart), a start is not passed on: the key machine is put back to
// rest with `release` and the press is logged as ignored; the other messages still reach the
// running dictation.
void hotkey_forwarder(KeyReceiver keys, ControllerSender controller, std::function<bool()> holding = {},
                      std::function<void()> release = {});

}  // namespace murel::app::shell
