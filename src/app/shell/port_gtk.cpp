// The shell port on the Linux desktop: each operation in terms of the GTK desktop (desktop.h).
// Window and tray failures are logged with the system's own words and the program goes on.
#include "app/shell/port_gtk.h"

#include "app/insert/insert.h"
#include "app/shell/desktop.h"
#include "app/shell/instance.h"
#include "app/system/environment.h"
#include "app/system/system.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/timeline.h"

#include <gio/gio.h>
#include <glib.h>

#include <utility>

namespace murel::app::shell {

GtkShellPort::GtkShellPort(std::function<void(std::string_view)> on_page_process_ended)
    : DesktopShellPort(std::move(on_page_process_ended)) {
    // The desktop's look, and the look of the panel that holds the tray, each change the colour the
    // tray host paints the glyph in: the image is announced again at each change.
    desktop::on_theme_changed([this] { repaint_tray_icon(); });
    // No tray shows the icon until one takes it: a failed insertion points elsewhere meanwhile.
    insert::set_tray_shown(false);
}

void GtkShellPort::repaint_tray_icon() {
    if (!tray_made_) return;
    tray_light_ = system::system_uses_light_theme() ? 1 : 0;
    desktop::set_tray_theme(tray_light_ == 1);
}

namespace {

gboolean run_once(gpointer data) {
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (const std::exception& e) {
        log::error("murel", "main loop task failed: {}", e.what());
    }
    return G_SOURCE_REMOVE;
}

void free_once(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GtkShellPort::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    desktop::post_after(delay, std::move(task));
}

void GtkShellPort::hold_overlay_page(bool held) {
    const bool was = std::exchange(overlay_held_, held);
    if (was && !held) load_overlay_page();
}

void GtkShellPort::load_overlay_page() {
    if (!overlay_held_) desktop::load_overlay_page();
}

bool GtkShellPort::create_overlay_window() {
    if (!make_overlay(false)) return false;
    // Its page loads once the set-up step is done; when that step prepares a settings page, the
    // overlay's waits for that page's first paint, so the two page processes do not start at the
    // same time (the window the user is waiting for first). A dictation cannot start before the
    // speech model is loaded, which takes longer.
    desktop::post([this] {
        if (!overlay_waits_) load_overlay_page();
    });
    return true;
}

void GtkShellPort::show_settings_window(Layout layout) { show_settings(layout, true); }

void GtkShellPort::show_settings_window_inactive(Layout layout) { show_settings(layout, false); }

void GtkShellPort::prepare_settings_window(Layout layout) {
    if (desktop::settings_exists()) return;
    if (!overlay_waits_) {
        overlay_waits_ = true;
        desktop::after_settings_painted([this] { load_overlay_page(); });
        post_after(kOverlayLatest, [this] { load_overlay_page(); });
    }
    std::string error;
    if (!desktop::create_settings(layout == Layout::FirstRun, probe_is("paint"), error, true, {}, false))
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
    std::string error;
    if (!desktop::create_settings(layout == Layout::FirstRun, probe_is("paint"), error, activate, startup_id))
        log::error("murel", "settings window: {}", error);
}

bool GtkShellPort::build_tray(std::string_view status) {
    if (tray_asked_) return true;
    tray_asked_ = true;
    tray_status_ = status;
    // Making the indicator holds the main loop for a good part of a second (its menu, its icons, the
    // session bus). A settings page on its way is drawn first; without one, the indicator is made
    // at the loop's first idle turn. A page that is slow to paint delays it by kTrayLatest at most.
    auto make = [this] { make_tray(); };
    if (desktop::settings_exists()) {
        desktop::after_settings_painted([make] {
            // After the frame that the page just drew has reached the screen.
            g_idle_add_full(G_PRIORITY_LOW, run_once, new std::function<void()>(make), free_once);
        });
        post_after(kTrayLatest, make);
    } else {
        g_idle_add_full(G_PRIORITY_LOW, run_once, new std::function<void()>(make), free_once);
    }
    return true;
}

void GtkShellPort::make_tray() {
    if (tray_made_) return;
    tray_made_ = true;
    timeline::mark("tray");
    std::string error;
    tray_light_ = system::system_uses_light_theme() ? 1 : 0;
    if (!desktop::create_tray(tray_status_, tray_light_ == 1, tray_actions(), error)) {
        log::error("murel", "tray icon: {}", error);
        return;
    }
    // A status that changed while the indicator waited shows as it would have on a built one.
    if (tray_status_updated_) desktop::set_tray_status(tray_status_);
    desktop::watch_tray_look([this] { repaint_tray_icon(); });
    desktop::watch_tray_shown([](bool shown) { insert::set_tray_shown(shown); });
    timeline::mark("tray built");
}

void GtkShellPort::set_tray_status(std::string_view status) {
    if (!tray_made_) {
        tray_status_ = status;
        tray_status_updated_ = true;
        return;
    }
    desktop::set_tray_status(std::string(status));
}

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
    // The file manager, and everything started from it, gets the environment Murel was started
    // with: none of the variables Murel set for itself.
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& variable : system::environment::own_variables()) {
        if (variable.started) g_app_launch_context_setenv(context, variable.name.c_str(), variable.started->c_str());
        else g_app_launch_context_unsetenv(context, variable.name.c_str());
    }
    if (!g_app_info_launch_default_for_uri(uri, context, &error)) {
        log::warn("murel", "the folder could not be opened: {}", error ? error->message : "unknown error");
        if (error) g_error_free(error);
    }
    g_object_unref(context);
    g_free(uri);
    g_object_unref(file);
}

}  // namespace murel::app::shell
