// System utilities on Linux: XDG base folders, the autostart desktop entry, the desktop's theme
// preference through GSettings and GTK's settings file, and the user's languages from the locale
// variables and the keyboard layouts.
#include "app/system/system.h"

#include "common/log.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace murel::app::system {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "murel::win";

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

std::optional<fs::path> base(const char* variable, std::string_view fallback_rel) {
    auto home = home_dir();
    return xdg_base(std::getenv(variable), home.empty() ? nullptr : home.c_str(), fallback_rel);
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A string key of a GSettings schema, when the schema is installed and has that key. Reading
// needs no display (the settings back-end reads its database directly).
std::optional<std::string> gsettings_string(const char* schema_id, const char* key) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
    if (!schema) return std::nullopt;
    std::optional<std::string> value;
    if (g_settings_schema_has_key(schema, key)) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        if (settings) {
            GVariant* v = g_settings_get_value(settings, key);
            if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) value = g_variant_get_string(v, nullptr);
            if (v) g_variant_unref(v);
            g_object_unref(settings);
        }
    }
    g_settings_schema_unref(schema);
    return value;
}

// Writes `text` to `path` through a temporary file and a rename, so a reader never sees half. The
// temporary file is made anew (never written through a link planted under its name), the system's
// own error is kept (a full disk reads "No space left on device"), and a failed write removes it.
std::error_code write_replacing(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return ec;
    auto tmp = path;
    tmp += ".tmp";
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(tmp.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), flags, 0644);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec = std::error_code(errno, std::generic_category());
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!ec && ::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
    if (::close(fd) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
    if (!ec) fs::rename(tmp, path, ec);
    if (ec) ::unlink(tmp.c_str());
    return ec;
}

}  // namespace

fs::path app_folder(const std::optional<fs::path>& known) {
    if (known) return *known / std::string(PRODUCT_FOLDER);
    // The per-user fall-back: the user's private runtime folder, else the current folder. Never a
    // folder shared with other users such as /tmp.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return fs::path(runtime) / std::string(PRODUCT_FOLDER);
    std::error_code ec;
    auto here = fs::current_path(ec);
    return (ec ? fs::path(".") : here) / std::string(PRODUCT_FOLDER);
}

fs::path data_dir() { return app_folder(base("XDG_CONFIG_HOME", ".config")); }

fs::path models_dir() { return app_folder(base("XDG_DATA_HOME", ".local/share")) / "Models" / "whispercpp"; }

fs::path logs_dir() { return app_folder(base("XDG_STATE_HOME", ".local/state")) / "Logs"; }

bool is_windows_11() { return false; }

bool microphone_blocked() { return false; }

bool system_uses_light_theme() {
    auto scheme = gsettings_string("org.gnome.desktop.interface", "color-scheme").value_or("");
    auto theme = gsettings_string("org.gnome.desktop.interface", "gtk-theme").value_or("");
    std::string ini;
    if (auto config = base("XDG_CONFIG_HOME", ".config"))
        ini = read_text(*config / "gtk-3.0" / "settings.ini").value_or("");
    const char* env = std::getenv("GTK_THEME");
    return light_theme_from_hints(scheme, theme, ini, env ? env : "");
}

void sync_autostart(bool enabled) {
    auto config = base("XDG_CONFIG_HOME", ".config");
    if (!config) {
        log::warn(TARGET, "autostart folder could not be opened: no home folder");
        return;
    }
    auto entry = *config / "autostart" / "murel.desktop";
    std::error_code ec;
    if (!enabled) {
        fs::remove(entry, ec);  // a missing entry is no error
        return;
    }
    auto program = fs::read_symlink("/proc/self/exe", ec);
    if (ec || program.empty()) return;
    if (auto error = write_replacing(entry, autostart_desktop_entry(program.string())))
        log::warn(TARGET, "autostart entry could not be written: {}", error.message());
}

std::vector<std::string> windows_languages() {
    auto candidates = posix_locale_names(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                         std::getenv("LANG"));
    std::string layouts;
    if (auto list = detail::x11_layout_list()) layouts = *list;
    else layouts = keyboard_file_layouts(read_text("/etc/default/keyboard").value_or(""));
    for (const auto& layout : split_xkb_layouts(layouts))
        if (auto code = xkb_layout_language(layout); !code.empty()) candidates.push_back(code);
    return languages_from_locales(candidates);
}

}  // namespace murel::app::system
