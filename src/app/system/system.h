#pragma once
// System utilities: where the program keeps its files, the autostart entry, the taskbar theme, the
// system generation, microphone consent, the user's languages and the warning box. None of them
// keeps state or fails: a system error is answered with the stated fall-back. Any thread may call
// them, except `show_warning`, which on Linux belongs to the main thread (see there).
//
// The operating-system calls live in mod_win32.cpp (registry, known folders, MUI languages,
// keyboard layouts, message box) and mod_linux.cpp / mod_x11.cpp / mod_gtk.cpp (XDG folders, an
// autostart desktop entry, GSettings/GTK theme preference, LANGUAGE/LANG and XKB layouts, a GTK
// dialog); the rules that need no system live in system.cpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murel::app::system {

inline constexpr std::string_view PRODUCT_FOLDER = "Murel";

// The speech engine's language codes, in the engine's order.
inline constexpr std::array<std::string_view, 100> LANGUAGE_CODES = {
    "en", "zh", "de", "es", "ru", "ko",  "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el",  "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk",  "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs",  "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd",  "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg",  "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// True when `code` is one of LANGUAGE_CODES (exact bytes).
bool is_language_code(std::string_view code);

// ---- Operations (one implementation per operating system) ----

// Windows: build 22000 or later. Linux: false (no such generation).
bool is_windows_11();
// Windows: the taskbar's light-theme value. Linux: the desktop explicitly prefers a light look
// (GSettings color-scheme, else the GTK theme settings); false when nothing says so.
bool system_uses_light_theme();
// Windows: the "Murel" value of the Run key. Linux: $XDG_CONFIG_HOME/autostart/murel.desktop.
void sync_autostart(bool enabled);
// Windows: the capability-access consent says "deny". Linux: never blocked.
bool microphone_blocked();
// A modal warning with the caption "Murel"; returns when it is closed. On Linux it is a GTK
// dialog, run on the calling thread when that is the main thread, otherwise handed to the main
// loop (which must then be running); without a display the text goes to standard error.
void show_warning(const std::string& text);

// Roaming data (settings, speed): Windows %APPDATA%\Murel, Linux $XDG_CONFIG_HOME/Murel.
std::filesystem::path data_dir();
// Models: Windows %LOCALAPPDATA%\Murel\Models\whispercpp, Linux $XDG_DATA_HOME/Murel/Models/whispercpp.
std::filesystem::path models_dir();
// Logs: Windows %LOCALAPPDATA%\Murel\Logs, Linux $XDG_STATE_HOME/Murel/Logs.
std::filesystem::path logs_dir();
// The product folder inside `known` or, when absent, inside the per-user fall-back folder
// (Windows: the temporary folder). The folder is not created.
std::filesystem::path app_folder(const std::optional<std::filesystem::path>& known);

// The user's languages as engine codes: Windows preferred UI languages then keyboard layouts;
// Linux LANGUAGE (else LC_ALL, LC_MESSAGES, LANG) then the XKB layouts. Never fails.
std::vector<std::string> windows_languages();
// [first code other than "en", "en"], or ["en"].
std::vector<std::string> default_languages();

// ---- Portable rules (tested as tables) ----

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_lossy(const char16_t* text, std::size_t length);

// Cuts a NUL-separated UTF-16 multi-string into its non-empty pieces (decoded lossily), appending
// them to `out`; a last piece without NUL is taken too.
void split_multi_string(const char16_t* buffer, std::size_t length, std::vector<std::string>& out);

// The engine code of a locale name: the text before the first "-" or "_", lower-cased (ASCII), with
// fil->tl, nb->no, jv->jw, iw->he. Empty when nothing is left.
std::string locale_language_code(std::string_view locale);

// Applies the code rule to each candidate, drops empties and repeats, keeps only engine codes.
std::vector<std::string> languages_from_locales(const std::vector<std::string>& locales);

// [first code other than "en", "en"], or ["en"], from a list of codes.
std::vector<std::string> default_languages_from(const std::vector<std::string>& codes);

// Parses a Windows build number text: trailing NULs dropped, white space trimmed, an optional sign
// and digits only, as a signed 32-bit number. True when it parses and is at least 22000.
bool build_is_windows_11(std::string_view text);

// Linux: the locale names of LANGUAGE (colon separated) or else the first set of LC_ALL,
// LC_MESSAGES, LANG, each stripped of its ".codeset" and "@modifier"; "C" and "POSIX" are skipped.
std::vector<std::string> posix_locale_names(const char* language, const char* lc_all, const char* lc_messages,
                                            const char* lang);

// Linux: the language a keyboard layout name is made for ("de", "ru", "us" -> "en", "ua" -> "uk");
// a layout name may carry a variant in parentheses ("us(intl)"). Empty when unknown.
std::string xkb_layout_language(std::string_view layout);

// Linux: the layout names of an XKB layout list ("us,ru" or "us(intl),de").
std::vector<std::string> split_xkb_layouts(std::string_view list);

// Linux: the value of XKBLAYOUT in /etc/default/keyboard-style text.
std::string keyboard_file_layouts(std::string_view text);

// Linux: the theme decision from the desktop's hints. `color_scheme` is the GSettings value
// ("prefer-dark", "prefer-light", "default" or empty), `gtk_theme` the GSettings theme name,
// `settings_ini` the text of the GTK 3 settings.ini, `gtk_theme_env` the GTK_THEME variable.
// Light only when a hint says light; dark hints win in the order given.
bool light_theme_from_hints(std::string_view color_scheme, std::string_view gtk_theme, std::string_view settings_ini,
                            std::string_view gtk_theme_env);

// Linux: the Exec value of a desktop entry that runs `program` with `--background`: the path in
// double quotes with ", `, $ and \ escaped, then escaped once more as a desktop-entry string, and
// % doubled, so no character of the path can change the command.
std::string desktop_exec_line(std::string_view program);

// Linux: the whole autostart desktop entry for `program`.
std::string autostart_desktop_entry(std::string_view program);

// Linux: the base folders. `env` is the variable's value (XDG_CONFIG_HOME ...), used only when it is
// an absolute path; otherwise `home` joined with `fallback_rel` (".config"), when `home` is absolute.
std::optional<std::filesystem::path> xdg_base(const char* env, const char* home, std::string_view fallback_rel);

namespace detail {
// Linux: the XKB layout list of the X server (_XKB_RULES_NAMES on the root window), when a
// display can be opened (mod_x11.cpp).
std::optional<std::string> x11_layout_list();
}  // namespace detail

}  // namespace murel::app::system
