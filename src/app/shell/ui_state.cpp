/*
 * Gathers the settings window's record from the shared state and writes it as JSON. state_snapshot
 * copies each part of AppState, with a fixed fallback for a poisoned part, and passes the copies
 * to make_ui_state, which adds the fixed tables: hotkeys, languages, version and system.
 * ui_state_to_json turns the record into one object through the smaller converters, and
 * ui_state_text gives its compact text.
 */
#include "app/shell/ui_state.h"

#include "app/controller/controller.h"
#include "app/shell/json_text.h"
#include "app/system/system.h"

namespace murel::app::shell {

std::vector<HotkeyChoice> hotkey_choices() {
    // The order follows ALL_HOTKEYS; each entry takes the settings value as id, the long name as
    // label and the key cap as keycap.
    std::vector<HotkeyChoice> out;
    for (Hotkey key : ALL_HOTKEYS)
        out.push_back({std::string(to_value(key)), std::string(key_long_name(key)), std::string(key_cap(key))});
    return out;
}

UiState make_ui_state(Settings settings, Status status, std::string backend, std::vector<std::string> suggested,
                      ModelInfo model, bool has_last, Speed speed, std::optional<GraphicsCard> graphics_card) {
    UiState out;
    out.settings = std::move(settings);
    out.status = std::move(status);
    // Must come before the move on the next line, or the moved-from text would be tested.
    out.gpu_active = backend_is_vulkan(backend);
    out.backend = std::move(backend);
    out.hotkeys = hotkey_choices();
    out.all_languages.assign(system::LANGUAGE_CODES.begin(), system::LANGUAGE_CODES.end());
    out.popular_languages.assign(std::begin(POPULAR_LANGUAGES), std::end(POPULAR_LANGUAGES));
    out.suggested_languages = std::move(suggested);
    out.model = std::move(model);
    out.version = std::string(VERSION);
    out.has_last = has_last;
    out.speed = speed;
    out.graphics_card = std::move(graphics_card);
    out.system = std::string(SYSTEM);
    return out;
}

UiState state_snapshot(AppState& state, const LanguageSource& languages) {
    Settings settings;
    bool settings_poisoned = false;
    {
        // The lock is held only inside this block; a poisoned part leaves settings default-built.
        auto guard = state.settings.lock();
        settings_poisoned = guard.poisoned();
        if (!settings_poisoned) settings = *guard;
    }
    // Runs after the guard's block has closed, so default_languages is called with no lock held.
    if (settings_poisoned) settings.languages = languages.default_languages();  // the default record
    // Each read_part reads one part on its own, so the parts may come from different moments; the
    // second argument is what a poisoned part gives.
    Status status = read_part(*state.status, Status{StatusReady{}});
    std::string backend = read_part(state.backend, std::string());
    auto suggested = languages.windows_languages();
    ModelInfo model = read_part(state.model, ModelInfo{});
    // Only whether a last text exists is kept: an empty string still counts as present.
    bool has_last = read_part(state.last_text, std::optional<std::string>()).has_value();
    Speed speed = read_part(state.speed, Speed{});
    auto card = read_part(state.graphics_card, std::optional<GraphicsCard>());
    // gpu_active reads the back-end text again, as the record's last part.
    std::string backend_now = read_part(state.backend, std::string());
    UiState out = make_ui_state(std::move(settings), std::move(status), std::move(backend), std::move(suggested),
                                std::move(model), has_last, speed, std::move(card));
    // Replaces the value make_ui_state derived from the first read, so gpu_active follows
    // backend_now even if the back end changed between the two reads.
    out.gpu_active = backend_is_vulkan(backend_now);
    out.log_problem = state.log_problem;
    out.settings_reset = state.settings_reset;
    return out;
}

Json status_to_json(const Status& status) {
    Json out = Json::object();
    out["kind"] = std::string(status_kind(status));
    // Preparing adds what and progress, which is null when no fraction is known; error adds
    // message; any other kind carries only kind.
    if (const auto* p = std::get_if<StatusPreparing>(&status)) {
        out["what"] = p->what;
        out["progress"] = p->progress ? f32_json(*p->progress) : Json(nullptr);
    } else if (const auto* e = std::get_if<StatusError>(&status)) {
        out["message"] = e->message;
    }
    return out;
}

Json model_to_json(const ModelInfo& model) {
    Json out = Json::object();
    out["name"] = model.name;
    out["size"] = model.size;
    out["gpu"] = json_optional(model.gpu);
    return out;
}

Json graphics_card_to_json(const std::optional<GraphicsCard>& card) {
    // No card gives JSON null rather than an empty object.
    if (!card) return nullptr;
    Json out = Json::object();
    out["name"] = card->name;
    out["integrated"] = card->integrated;
    return out;
}

Json speed_json(const Speed& speed) {
    Json out = Json::object();
    out["gpu"] = f64_json(speed.gpu);
    out["cpu"] = f64_json(speed.cpu);
    return out;
}

Json ui_state_to_json(const UiState& state) {
    Json hotkeys = Json::array();
    for (const auto& choice : state.hotkeys) {
        Json item = Json::object();
        item["id"] = choice.id;
        item["label"] = choice.label;
        item["keycap"] = choice.keycap;
        hotkeys.push_back(std::move(item));
    }
    Json out = Json::object();
    // The pages see the keys in the order they are set here.
    out["settings"] = settings_to_json(state.settings);
    out["status"] = status_to_json(state.status);
    out["backend"] = state.backend;
    out["hotkeys"] = std::move(hotkeys);
    out["all_languages"] = state.all_languages;
    out["popular_languages"] = state.popular_languages;
    out["suggested_languages"] = state.suggested_languages;
    out["model"] = model_to_json(state.model);
    out["version"] = state.version;
    out["has_last"] = state.has_last;
    out["speed"] = speed_json(state.speed);
    out["graphics_card"] = graphics_card_to_json(state.graphics_card);
    out["gpu_active"] = state.gpu_active;
    out["system"] = state.system;
    // An absent optional becomes null, so every record carries every key.
    out["log_problem"] = state.log_problem ? Json(*state.log_problem) : Json(nullptr);
    out["settings_reset"] = state.settings_reset ? Json(*state.settings_reset) : Json(nullptr);
    return out;
}

std::string ui_state_text(const UiState& state) { return write_json(ui_state_to_json(state)); }

}  // namespace murel::app::shell
