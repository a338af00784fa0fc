#include "app/shell/app_state.h"

namespace murel::app::shell {

bool send_to_controller(AppState& state, ControllerMessage message) {
    auto guard = state.controller.lock();
    if (guard.poisoned() || !*guard) return false;
    // Unbounded channel: the send under the lock never waits. A gone controller hands it back.
    return (*guard)->send(std::move(message)).has_value();
}

std::expected<void, std::string> copy_last_text(AppState& state, const SetClipboardText& set_clipboard_text) {
    auto text = read_part(state.last_text, std::optional<std::string>());
    if (!text) return std::unexpected(std::string(NOTHING_DICTATED));
    return set_clipboard_text(*text);
}

bool backend_is_vulkan(std::string_view backend) { return backend.size() >= 6 && backend.starts_with("Vulkan"); }

}  // namespace murel::app::shell
