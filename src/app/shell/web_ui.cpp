/*
 * Carries the controller's output into the shell. A status is stored in the shared state, then the
 * tray and the pages are told. Each overlay state becomes one main-loop closure that emits the
 * event and shows or hides the window. Each recognition time is folded into the GPU or CPU speed
 * figure and saved while the speed lock is held.
 */
#include "app/shell/web_ui.h"

#include "app/shell/shell.h"
#include "common/timeline.h"

namespace murel::app::shell {

WebUi::WebUi(Shell& shell, bool overlay_window) : shell_(shell), overlay_window_(overlay_window) {}

void WebUi::set_status(const Status& given) {
    Status status = given;
    // A download that brings more bytes than announced never shows more than all of it.
    if (auto* preparing = std::get_if<StatusPreparing>(&status); preparing && preparing->progress)
        if (*preparing->progress > 1.0f) preparing->progress = 1.0f;
    write_part(*shell_.state().status, status);
    shell_.update_tray_tooltip();
    shell_.emit_state();
}

void WebUi::overlay(const OverlayState& state) {
    std::string payload = overlay_json(state);
    const bool hidden = std::holds_alternative<OverlayHidden>(state);
    ShellPort& port = shell_.port();
    // The counters are captured as shared pointers, so the closures keep them alive on their own;
    // the port is taken by reference.
    port.post([&port, payload = std::move(payload), hidden, window = overlay_window_, generation = generation_,
               shown = shown_] {
        port.emit(EventTarget::All, "overlay", payload);
        // now is this call's generation after the step: from 4, fetch_add returns 4 and now is 5.
        const std::uint64_t now = generation->fetch_add(1) + 1;
        if (!window) return;
        if (hidden) {
            port.post_after(OVERLAY_HIDE_DELAY, [&port, now, generation, shown] {
                // A newer overlay call owns the window.
                if (generation->load() != now) return;
                // exchange hides only a window that was shown and clears the flag in the same
                // step.
                if (shown->exchange(false)) port.hide_overlay();
            });
            return;
        }
        if (!shown->exchange(true)) {
            timeline::mark("overlay shown");
            port.show_overlay();
        }
    });
}

void WebUi::set_last(const std::string& text) { write_part(shell_.state().last_text, std::optional<std::string>(text)); }

// For example, an old figure of 2.0 and 1.0 seconds give 1.5; with no old figure the result is
// 1.0.
double fold_speed(const std::optional<double>& old, double seconds) { return old ? (*old + seconds) * 0.5 : seconds; }

void WebUi::record_speed(double seconds) {
    AppState& state = shell_.state();
    // The back end is read before the speed lock is taken.
    const bool gpu = backend_is_vulkan(read_part(state.backend, std::string()));
    {
        auto guard = state.speed.lock();
        if (!guard.poisoned()) {
            auto& field = gpu ? guard->gpu : guard->cpu;
            field = fold_speed(field, seconds);
            // Written while the lock is held, so a snapshot taken meanwhile waits for the file.
            shell_.services().write_speed(*guard);
        }
    }
    shell_.emit_state();
}

}  // namespace murel::app::shell
