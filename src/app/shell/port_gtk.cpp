// The shell port on the Linux desktop: each operation in terms of the GTK desktop (desktop.h).
// Window and tray failures are logged with the system's own words and the program goes on.
#include "app/shell/port_gtk.h"

#include "app/shell/desktop.h"
#include "app/shell/instance.h"
#include "app/system/system.h"
#include "common/log.h"
#include "common/thread.h"

#include <gio/gio.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace murel::app::shell {

GtkShellPort::GtkShellPort(std::function<void(std::string_view)> on_page_process_ended)
    : on_page_process_ended_(std::move(on_page_process_ended)) {
    desktop::on_theme_changed([this] { refresh_tray_icon(); });
}

void GtkShellPort::post(std::function<void()> task) { desktop::post(std::move(task)); }

void GtkShellPort::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    if (!task) return;
    // The timer owns the task and frees it whether or not it runs; it then goes through `post`,
    // so the task is queued behind everything posted before it fired.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            auto* fn = static_cast<std::function<void()>*>(data);
            desktop::post(std::move(*fn));
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShellPort::emit(EventTarget target, std::string_view event, std::string_view payload) {
    std::string_view window = target == EventTarget::Settings ? SETTINGS_WINDOW
                              : target == EventTarget::Overlay ? OVERLAY_WINDOW
                                                               : std::string_view{};
    desktop::emit(window, event, payload);
}

bool GtkShellPort::create_overlay_window() {
    std::string error;
    auto ended = [this](std::string_view name) {
        if (on_page_process_ended_) on_page_process_ended_(name);
    };
    if (!desktop::create_overlay(ended, error)) {
        log::error("murel", "overlay window: {}", error);
        return false;
    }
    return true;
}

void GtkShellPort::show_overlay() { desktop::show_overlay(); }
void GtkShellPort::hide_overlay() { desktop::hide_overlay(); }

void GtkShellPort::show_settings_window(Layout layout) { show_settings(layout, true); }

void GtkShellPort::show_settings_window_inactive(Layout layout) { show_settings(layout, false); }

void GtkShellPort::prepare_settings_window(Layout layout) {
    if (desktop::settings_exists()) return;
    const char* probe = std::getenv("MUREL_TEST_PROBE");
    std::string error;
    if (!desktop::create_settings(layout == Layout::FirstRun, probe && std::strcmp(probe, "paint") == 0, error, true, {},
                                  false))
        log::error("murel", "settings window: {}", error);
}

void GtkShellPort::show_settings(Layout layout, bool activate) {
    refresh_tray_icon();
    std::string startup_id = std::exchange(startup_id_, std::string());
    if (desktop::settings_prepared()) {
        desktop::show_prepared_settings(activate, startup_id);
        return;
    }
    if (desktop::settings_exists()) {
        if (activate) desktop::present_settings(startup_id);
        return;
    }
    const char* probe = std::getenv("MUREL_TEST_PROBE");
    std::string error;
    if (!desktop::create_settings(layout == Layout::FirstRun, probe && std::strcmp(probe, "paint") == 0, error,
                                  activate, startup_id))
        log::error("murel", "settings window: {}", error);
}

bool GtkShellPort::set_settings_layout(Layout layout) {
    if (!desktop::settings_exists()) return false;
    desktop::set_settings_layout(layout == Layout::FirstRun);
    return true;
}

bool GtkShellPort::build_tray(std::string_view status) {
    desktop::TrayActions actions;
    actions.copy_last = [this] {
        if (entries_) entries_->tray_menu(TrayItem::Copy);
    };
    actions.show_settings = [this] {
        if (entries_) entries_->tray_menu(TrayItem::Settings);
    };
    actions.quit = [this] {
        if (entries_) entries_->tray_menu(TrayItem::Quit);
    };
    std::string error;
    bool light = system::system_uses_light_theme();
    if (!desktop::create_tray(std::string(status), light, std::move(actions), error)) {
        log::error("murel", "tray icon: {}", error);
        return false;
    }
    return true;
}

void GtkShellPort::set_tray_status(std::string_view status) { desktop::set_tray_status(std::string(status)); }

void GtkShellPort::refresh_tray_icon() {
    int light = system::system_uses_light_theme() ? 1 : 0;
    if (light == tray_light_) return;
    tray_light_ = light;
    desktop::set_tray_theme(light == 1);
}

std::expected<void, std::error_code> GtkShellPort::start_show_settings_listener() {
    ShellEntries* entries = entries_;
    return spawn_detached("", [this, entries] {
        instance::listen_requests([this, entries](const instance::Request& request) {
            desktop::post([this, entries, request] {
                if (!entries) return;
                if (request.kind == instance::Request::Kind::Quit) {
                    log::info("murel", "asked to quit by a later start (--quit)");
                    entries->tray_menu(TrayItem::Quit);
                    return;
                }
                startup_id_ = request.startup_id;
                entries->started_again();
                startup_id_.clear();
            });
        });
    });
}

void GtkShellPort::open_folder(const std::filesystem::path& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(file);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        log::warn("murel", "the folder could not be opened: {}", error ? error->message : "unknown error");
        if (error) g_error_free(error);
    }
    g_free(uri);
    g_object_unref(file);
}

void GtkShellPort::exit(int code) { desktop::request_exit(code); }

}  // namespace murel::app::shell
