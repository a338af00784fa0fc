// The tray indicator on Linux: an AppIndicator (StatusNotifierItem, or the XEmbed tray where the
// desktop has no StatusNotifier host) with the menu status line, "Copy last dictation",
// "Settings…" and "Quit Murel". An indicator cannot tell a left click from a menu request, so
// Settings lives in the menu (and on the middle click); the status shows as the indicator's title,
// which desktops show as its tooltip. Main thread only.
//
// The image: a tray host (StatusNotifier) is given a symbolic glyph, which panels paint in their own
// text colour, so it is seen on a dark panel and on a light one alike; the host is told to paint it
// again when the desktop's theme, the X11 tray's colours or Xfce's panel settings change. The XEmbed fallback draws the
// image in this process, where the tray's background is not known: it gets the glyph inside an edge
// of the opposite colour (its colour following the desktop's light or dark look), which stands out
// from any background.
#include "app/shell/desktop.h"
#include "app/shell/tray_text.h"

#include "common/log.h"

#include <gtk/gtkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace murel::app::shell::desktop {

namespace {

AppIndicator* g_indicator = nullptr;
GtkWidget* g_status_item = nullptr;
TrayActions g_actions;

// Where the tray library puts the item of the indicator "murel" on the session bus, and the tray
// host's registry of items.
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/murel";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The library's own offer of the item to the tray host was lost (see `noticed_lost_offer`): the
// program offers it; `g_offer_tries` counts the looks for the item on the bus.
bool g_offering = false;
int g_offer_tries = 0;
constexpr int kOfferTries = 60;

// The icons are laid beside the program ("icons/" in its folder) by the build and by packaging.
std::string icon_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    auto folder = exe.parent_path() / "icons";
    if (std::filesystem::is_directory(folder, ec)) return folder.string();
    auto shared = exe.parent_path().parent_path() / "share" / "murel" / "icons";
    if (std::filesystem::is_directory(shared, ec)) return shared.string();
    return {};
}

bool g_light = false;  // the desktop's look, for the fallback's image
std::string g_icon_folder;   // where the images are ("" when not found)
bool g_folder_alias = false;  // the folder is given to the host under its other name

bool indicator_connected();

const char* icon_name(bool connected, bool light) {
    if (connected) return "murel-tray-symbolic";
    return light ? "murel-tray-outline-light" : "murel-tray-outline-dark";
}

// The image for the way the indicator is shown now: a host's, or the fallback's.
void apply_icon() {
    // No description: a host shows it under the title in the tooltip, which names Murel already.
    if (g_indicator) app_indicator_set_icon_full(g_indicator, icon_name(indicator_connected(), g_light), "");
}

// Tells the tray host that the image changed, so it paints it again. A host paints the symbolic
// glyph in its panel's colours when it loads the image, and the library says nothing when the
// image's name stays the same: without this, a panel that switches between dark and light keeps
// the glyph in its old colour, the colour of the new background.
void announce_icon() {
    if (!g_indicator || !indicator_connected()) return;
    // Some hosts (Xfce's panel) paint the image again only when something of it changed, not at a
    // mere announcement: the image's folder is given anew, under its other name (the same folder
    // followed by "/."), which such a host takes for a change.
    if (!g_icon_folder.empty()) {
        g_folder_alias = !g_folder_alias;
        const std::string path = g_folder_alias ? g_icon_folder + "/." : g_icon_folder;
        app_indicator_set_icon_theme_path(g_indicator, path.c_str());
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return;
    }
    if (!g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr, &error)) {
        log::warn("murel", "tray icon: the host could not be told of the image: {}", error->message);
        g_error_free(error);
    }
    g_object_unref(bus);
}

// Xfce's panel turns dark or light (its preferences, or `xfconf-query -c xfce4-panel -p
// /panels/dark-mode`) without a word to other programs: neither the desktop's theme nor the X11
// tray's colours change, and the panel paints the glyph in its old colour, the colour of its new
// background, until it loads the image again. Its settings service tells every change of the
// panel's settings on the session bus: the image is announced again after each, once the panel
// has had time to take its new look (and once more a little later, for a slow panel).
constexpr const char* kPanelSettings = "org.xfce.Xfconf";
constexpr guint kAnnounceDelaysMs[] = {300, 1500};
guint g_panel_watch = 0;

void watch_panel_settings() {
    if (g_panel_watch) return;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);  // no session bus: no tray host there to tell either
        return;
    }
    g_panel_watch = g_dbus_connection_signal_subscribe(
        bus, kPanelSettings, kPanelSettings, "PropertyChanged", nullptr, "xfce4-panel", G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {
            log::debug("murel", "tray icon: the panel's settings changed; the image is announced again");
            for (guint delay : kAnnounceDelaysMs)
                g_timeout_add(delay, +[](gpointer) -> gboolean {
                    announce_icon();
                    return G_SOURCE_REMOVE;
                }, nullptr);
        },
        nullptr, nullptr);
    // The connection is kept for the watch's sake, for the life of the process.
}

// GTK's XEmbed tray icon is mapped by the tray, not by the program: GDK then takes the first map
// for the end of a pause of its drawing that it never began, and says so on the error output at
// every start. Nothing is wrong with the icon; that one message is kept out of the output.
void quiet_embed_assertion(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (message && std::string_view(message).starts_with("gdk_window_thaw_toplevel_updates: assertion")) return;
    g_log_default_handler(domain, level, message, data);
}

void run_action(const std::function<void()>& action) {
    try {
        if (action) action();
    } catch (const std::exception& e) {
        log::error("murel", "tray action failed: {}", e.what());
    }
}

GtkWidget* add_item(GtkWidget* menu, const char* text, const std::function<void()>* action) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    if (action) {
        g_signal_connect(item, "activate",
                         G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                             run_action(*static_cast<const std::function<void()>*>(data));
                         }),
                         const_cast<std::function<void()>*>(action));
    } else {
        gtk_widget_set_sensitive(item, FALSE);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

bool indicator_connected() {
    gboolean connected = FALSE;
    if (g_indicator) g_object_get(g_indicator, "connected", &connected, nullptr);
    return connected;
}

// Whether a tray shows the icon: the host took the item (from the library, or from the program
// when the library lost its offer), or the fallback's icon (a GtkPlug the tray embeds) is mapped in
// an X11 tray. Told to the watcher whenever it changes.
std::function<void(bool)> g_shown_changed;
bool g_shown_told = false;
bool g_shown = false;
bool g_offer_taken = false;  // the host took the item the program offered, unknown to the library

bool embedded_icon_mapped() {
    GList* windows = gtk_window_list_toplevels();
    bool mapped = false;
    for (GList* at = windows; at && !mapped; at = at->next)
        mapped = GTK_IS_PLUG(at->data) && gtk_plug_get_embedded(GTK_PLUG(at->data)) &&
                 gtk_widget_get_mapped(GTK_WIDGET(at->data));
    g_list_free(windows);
    return mapped;
}

void tell_shown() {
    if (!g_shown_changed) return;
    const bool shown = indicator_connected() || g_offer_taken || embedded_icon_mapped();
    if (g_shown_told && shown == g_shown) return;
    g_shown_told = true;
    g_shown = shown;
    log::info("murel", "{}", shown ? "a tray shows the icon" : "no tray shows the icon");
    g_shown_changed(shown);
}

// The fallback's icon is mapped and unmapped by the tray: every plug's map and unmap is looked at.
gboolean on_plug_mapping(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    if (GTK_IS_PLUG(g_value_get_object(&values[0])))
        g_idle_add(+[](gpointer) -> gboolean {
            tell_shown();
            return G_SOURCE_REMOVE;
        }, nullptr);
    return TRUE;  // stays
}

void look_for_item();

void item_offered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) {
        g_variant_unref(reply);
        log::info("murel", "tray icon: registered with the tray host");
        g_offer_taken = true;
        tell_shown();
        return;
    }
    // The host went meanwhile: when one appears again, the library registers the item itself.
    log::error("murel", "tray icon: the tray host did not take the item: {}", error->message);
    g_error_free(error);
}

void item_answered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (!reply) {
        g_error_free(error);
        // Not on the bus yet: the library puts it there once it has the bus.
        if (++g_offer_tries >= kOfferTries) {
            log::error("murel", "tray icon: the item never appeared on the session bus");
            return;
        }
        const guint delay = std::min(50u << std::min(g_offer_tries, 5), 1000u);
        g_timeout_add(delay, +[](gpointer) -> gboolean {
            look_for_item();
            return G_SOURCE_REMOVE;
        }, nullptr);
        return;
    }
    g_variant_unref(reply);
    if (indicator_connected()) return;
    g_dbus_connection_call(G_DBUS_CONNECTION(bus), kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, item_offered,
                           nullptr);
}

// Asks the item on the bus for its id, as a host would, on the connection the library uses (the
// session bus), and offers it to the host once it answers.
void look_for_item() {
    if (!g_indicator || indicator_connected()) return;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log::error("murel", "tray icon: no session bus: {}", error->message);
        g_error_free(error);
        return;
    }
    g_dbus_connection_call(bus, g_dbus_connection_get_unique_name(bus), kItemPath, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kItemInterface, "Id"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, item_answered, nullptr);
    g_object_unref(bus);
}

// The tray library watches for the tray host and asks for the session bus separately, and makes
// its link to the host, through which it registers the item, with the connection the second
// request brings. When the host's presence is known first, it asks GLib for that link without a
// connection: GLib refuses with this critical message, and the library never registers the item
// (only a host that goes and comes again would make it try anew). The program then registers the
// item with the host itself, once the library has put it on the bus, and says so in its log instead
// of passing GLib's message on to the error output (nothing is wrong once it has).
void noticed_lost_offer(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (!on_main_thread() || !g_indicator || !message ||
        !std::string_view(message).starts_with("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION")) {
        g_log_default_handler(domain, level, message, data);
        return;
    }
    if (g_offering || indicator_connected()) return;
    g_offering = true;
    log::info("murel", "tray icon: the tray library lost its registration with the tray host; registering the item");
    // Not from within the library's own callback.
    g_idle_add(+[](gpointer) -> gboolean {
        look_for_item();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

}  // namespace

bool create_tray(const std::string& status, bool light, TrayActions actions, std::string& error) {
    if (g_indicator) return true;
    g_actions = std::move(actions);
    GtkWidget* menu = gtk_menu_new();
    g_status_item = add_item(menu, tray_menu_line(status).c_str(), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    add_item(menu, "Copy last dictation", &g_actions.copy_last);
    GtkWidget* settings = add_item(menu, "Settings\u2026", &g_actions.show_settings);
    add_item(menu, "Quit Murel", &g_actions.quit);
    gtk_widget_show_all(menu);

    std::string folder = icon_folder();
    // Where no StatusNotifier host is present the indicator falls back to an XEmbed status icon,
    // and each of its updates looks for the indicator's folder among the icon theme's search path:
    // that search reads past the end of the list when the folder is not there (a crash, or a bad
    // read, of the whole program). With the folder already in the list it stops at it.
    // Both of the names the folder is given under (see `announce_icon`).
    if (!folder.empty()) {
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), (folder + "/.").c_str());
    }
    g_icon_folder = folder;
    g_log_set_handler("Gdk", G_LOG_LEVEL_CRITICAL, quiet_embed_assertion, nullptr);
    g_log_set_handler("GLib-GIO",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      noticed_lost_offer, nullptr);
    g_light = light;
    // Not connected to a host yet: the fallback's image until the host takes the item.
    const char* first = icon_name(false, light);
    g_indicator = folder.empty() ? app_indicator_new("murel", first, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                                 : app_indicator_new_with_path("murel", first, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                               folder.c_str());
    if (!g_indicator) {
        error = "the indicator could not be made";
        return false;
    }
    app_indicator_set_title(g_indicator, "Murel");
    app_indicator_set_menu(g_indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(g_indicator, settings);
    app_indicator_set_status(g_indicator, APP_INDICATOR_STATUS_ACTIVE);
    // A host that comes or goes switches the indicator between the item and the fallback.
    g_signal_connect(g_indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean, gpointer) {
                         apply_icon();
                         g_offer_taken = false;  // the library's own connection from now on
                         tell_shown();
                     }),
                     nullptr);
    apply_icon();
    watch_panel_settings();
    return true;
}

void set_tray_status(const std::string& status) {
    if (!g_indicator) return;
    std::string title = "Murel\n" + status;
    app_indicator_set_title(g_indicator, title.c_str());
    // The menu shows a line of a sensible width; the tooltip, the whole text.
    if (g_status_item) gtk_menu_item_set_label(GTK_MENU_ITEM(g_status_item), tray_menu_line(status).c_str());
}

void set_tray_theme(bool light) {
    g_light = light;
    apply_icon();
    announce_icon();
}

void watch_tray_shown(std::function<void(bool shown)> changed) {
    g_shown_changed = std::move(changed);
    g_shown_told = false;
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_plug_mapping, nullptr, nullptr);
        g_signal_add_emission_hook(g_signal_lookup("unmap", GTK_TYPE_WIDGET), 0, on_plug_mapping, nullptr, nullptr);
    }
    tell_shown();
}

}  // namespace murel::app::shell::desktop
