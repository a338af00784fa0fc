#pragma once
// The record the settings window draws everything from (`UiState`), built from the shared state
// (`state_snapshot`), and the JSON forms of it and of its parts: compact, keys in declared order,
// 32-bit floats in their shortest form, non-finite numbers as null.
#include "app/controller/ui.h"
#include "app/shell/app_state.h"
#include "app/store/settings.h"
#include "app/store/speed.h"
#include "common/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murel::app::shell {

inline constexpr std::string_view VERSION = "1.0.0";
// The system the program runs on, as the pages are told it ("system" of the state), so that their
// texts name the right one.
#ifdef _WIN32
inline constexpr std::string_view SYSTEM = "windows";
#else
inline constexpr std::string_view SYSTEM = "linux";
#endif

struct HotkeyChoice {
    std::string id;      // the settings file value, "right-ctrl"
    std::string label;   // "Right Ctrl"
    std::string keycap;  // "Ctrl"
    bool operator==(const HotkeyChoice&) const = default;
};

// All twelve dictation keys, in the settings' order.
std::vector<HotkeyChoice> hotkey_choices();

// The sixteen codes offered first.
inline constexpr std::string_view POPULAR_LANGUAGES[] = {"en", "es", "pt", "fr", "de", "it", "zh", "ja",
                                                        "ko", "hi", "ar", "ru", "tr", "pl", "nl", "uk"};

struct UiState {
    Settings settings;
    Status status;
    std::string backend;
    std::vector<HotkeyChoice> hotkeys;
    std::vector<std::string> all_languages;
    std::vector<std::string> popular_languages;
    std::vector<std::string> suggested_languages;
    ModelInfo model;
    std::string version;
    bool has_last = false;
    Speed speed;
    std::optional<GraphicsCard> graphics_card;
    bool gpu_active = false;
    std::string system;  // SYSTEM
    // The log's problem for the status line (a sentence), or none.
    std::optional<std::string> log_problem;
    // This start reset the unusable settings file: the sentence naming the kept copy, or none.
    std::optional<std::string> settings_reset;
};

// The fixed parts (keys, language tables, version) with the given moving parts; `gpu_active` from
// the back-end text.
UiState make_ui_state(Settings settings, Status status, std::string backend, std::vector<std::string> suggested,
                      ModelInfo model, bool has_last, Speed speed, std::optional<GraphicsCard> graphics_card);

// Copies each part of the shared state under its own lock, one at a time (a poisoned part gives its
// fixed default). `windows_languages` and `default_languages` are read with no lock held.
struct LanguageSource {
    std::function<std::vector<std::string>()> windows_languages;
    std::function<std::vector<std::string>()> default_languages;
};
UiState state_snapshot(AppState& state, const LanguageSource& languages);

Json status_to_json(const Status& status);
Json model_to_json(const ModelInfo& model);
Json graphics_card_to_json(const std::optional<GraphicsCard>& card);
Json speed_json(const Speed& speed);
Json ui_state_to_json(const UiState& state);
// The compact text of `ui_state_to_json`.
std::string ui_state_text(const UiState& state);

}  // namespace murel::app::shell
