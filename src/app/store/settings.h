#pragma once
// The user's settings record and its file settings.json in the data folder: strict reading (a
// byte-order mark, a repeated field, a wrong type, a wrong-case value or trailing text reject the
// whole file), migration of the legacy single-language key, clean-up of the language list, and an
// atomic, durable save.
#include "common/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace murel::app {

enum class Hotkey : std::uint8_t {
    RightCtrl,
    RightAlt,
    RightShift,
    CapsLock,
    ScrollLock,
    Pause,
    Insert,
    F8,
    F9,
    F10,
    F11,
    F12,
};
inline constexpr Hotkey ALL_HOTKEYS[] = {Hotkey::RightCtrl, Hotkey::RightAlt, Hotkey::RightShift, Hotkey::CapsLock,
                                         Hotkey::ScrollLock, Hotkey::Pause,   Hotkey::Insert,     Hotkey::F8,
                                         Hotkey::F9,        Hotkey::F10,     Hotkey::F11,        Hotkey::F12};

enum class Activation : std::uint8_t { TapOrHold, OnPress, WhileHeld };
enum class InsertMethod : std::uint8_t { Paste, Type };

// File values ("right-ctrl", "tap-or-hold", "paste") and their exact, case-sensitive reading.
std::string_view to_value(Hotkey key);
std::string_view to_value(Activation activation);
std::string_view to_value(InsertMethod method);
std::optional<Hotkey> hotkey_from_value(std::string_view value);
std::optional<Activation> activation_from_value(std::string_view value);
std::optional<InsertMethod> insert_method_from_value(std::string_view value);

// The Windows virtual-key code the keyboard hook watches for (0xA3 for right Ctrl ...).
std::uint32_t virtual_key(Hotkey key);

// A JSON string holding the key's file value.
Json hotkey_to_value(Hotkey key);

struct Settings {
    std::vector<std::string> languages;  // engine codes, main first; empty = detect
    Hotkey hotkey = Hotkey::RightCtrl;
    Activation activation = Activation::TapOrHold;
    InsertMethod insert_method = InsertMethod::Paste;
    bool launch_at_login = true;
    bool use_gpu = true;
    std::optional<std::string> microphone;  // absent = automatic choice
    bool setup_done = false;
    std::optional<std::string> language;  // legacy key of older files; never written

    bool operator==(const Settings&) const = default;
};

// The default record; its languages come from the user's system languages.
Settings default_settings();

// The reader's complaint about a settings or speed text (it names the problem).
struct JsonError {
    std::string message;
};

// data_dir()/settings.json
std::filesystem::path settings_path();

// Reads settings.json: defaults when it is missing or cannot be opened (no log line); defaults and
// a warning "settings unreadable, using defaults: {}" when it is not a valid record, not a regular
// file or larger than 1 MiB (the file stays as it is); otherwise the record with the legacy key
// migrated and the languages cleaned. `language` is always absent in the result.
Settings load_settings();

// Start-up: load_settings(), and when no settings.json existed (`first_run`) the loaded record is
// written at once, ignoring a failure. A file that holds no usable record is first kept under a
// name of its own, settings.json.unreadable-<n> (n one more than the newest copy's; the log names
// it), and the defaults are then written in its place; of the copies Murel made, the newest
// KEPT_SETTINGS_COPIES stay (an older one goes, logged). Murel knows its copies by the record
// KEPT_SETTINGS_RECORD beside them (name, size and modification time of each): a file of that name
// form that it did not make, or that changed since, is the user's and is never removed. A file that
// cannot be opened, or moved, is never overwritten.
inline constexpr std::size_t KEPT_SETTINGS_COPIES = 5;
inline constexpr std::string_view KEPT_SETTINGS_NAME = "settings.json.unreadable";
inline constexpr std::string_view KEPT_SETTINGS_RECORD = "settings.json.kept";
struct StartupSettings {
    Settings settings;
    bool first_run = false;
    // Where this start kept an unusable file before the defaults replaced it; none otherwise.
    std::optional<std::filesystem::path> kept;
    // Set when the settings folder cannot be looked into (no permission, an I/O error): whether
    // this is a first run is unknown and nothing could be saved, so start-up stops with this reason.
    // The defaults are returned and nothing is written.
    std::error_code unreadable;
};
StartupSettings startup_settings();

// The user's notice when this start reset the settings ("Your settings could not be read, so Murel
// started with the default settings. The old file was kept as {path}."); none otherwise.
std::optional<std::string> settings_reset_notice(const StartupSettings& loaded);

// Why start-up cannot go on with what `startup_settings` found: "the settings folder {path} cannot
// be read: {reason}" when the folder could not be looked into; none otherwise. Both systems' entries
// stop on it with "Murel could not start: {}".
std::optional<std::string> startup_stop_reason(const StartupSettings& loaded);

// Saves the record atomically: settings.json.tmp is written, flushed to disk and renamed over
// settings.json (the folder is flushed too). Returns the failing step's error.
std::expected<void, std::error_code> write_settings(const Settings& settings);

// Strict mapping of JSON text onto the record; no migration, no clean-up.
std::expected<Settings, JsonError> parse_settings(std::string_view bytes);
// The same mapping for an already parsed value (the settings page's argument).
std::expected<Settings, JsonError> settings_from_content(const Json& value);

// The record as a JSON object (keys in field order, `language` never written).
Json settings_to_json(const Settings& settings);
// Compact form: no white space at all.
std::string serialize_settings(const Settings& settings);
// The file's pretty form: two-space indent, ": " between key and value, no final newline.
std::string pretty_settings(const Settings& settings);

// What the settings page may choose: at most this many languages.
inline constexpr std::size_t MAX_LANGUAGES = 3;
// The check of a record that comes from the settings page, before anything is saved or applied:
// at most MAX_LANGUAGES languages, each one that the file's reader keeps (a code of the engine's
// table once trimmed and lower-cased). The record itself is stored as received.
std::expected<void, JsonError> check_page_settings(const Settings& settings);

// The load-time clean-up of the language list: trim, full Unicode lower-casing, keep engine codes
// once each, in order.
std::vector<std::string> normalize_languages(const std::vector<std::string>& languages);

// The load-time migration of the legacy key (takes `language` out of the record).
void migrate_legacy_language(Settings& settings, const std::vector<std::string>& default_languages);

namespace detail {
// Writes `bytes` to `tmp` (made anew) and renames it over `target`; a failure removes `tmp`. With
// `durable` the content reaches the disk before the rename, and the rename too before the return
// (settings_linux.cpp / settings_win32.cpp: the system's calls).
std::expected<void, std::error_code> replace_file_flushed(const std::filesystem::path& tmp,
                                                          const std::filesystem::path& target,
                                                          std::string_view bytes, bool durable);
// Writes `bytes` to `tmp`, flushes it to disk, renames it over `target` and flushes the folder.
std::expected<void, std::error_code> replace_file_durably(const std::filesystem::path& tmp,
                                                          const std::filesystem::path& target,
                                                          std::string_view bytes);
// The same without waiting for the disk: the file is still replaced whole, by the rename (for
// figures that may be lost in a crash, such as the speed record).
std::expected<void, std::error_code> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                                  std::string_view bytes);
// Moves `from` to `to` unless something stands at `to` already (then the error is
// std::errc::file_exists and nothing moves).
std::expected<void, std::error_code> move_new(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether anything stands at `path` (a link counts as itself): false when the path or a folder on
// the way to it does not exist; the system's error when that cannot be told (no permission to look
// into a folder, an I/O error).
std::expected<bool, std::error_code> entry_exists(const std::filesystem::path& path);
}  // namespace detail

}  // namespace murel::app
