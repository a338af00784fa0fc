// The tray indicator on Linux: an AppIndicator (StatusNotifierItem, or the XEmbed tray where the
// desktop has no StatusNotifier host) with the menu status line, "Copy last dictation",
// "Settings…" and "Quit Murel". An indicator cannot tell a left click from a menu request, so
// Settings lives in the menu (and on the middle click); the status shows as the indicator's title,
// which desktops show as its tooltip. Main thread only.
#include "app/shell/desktop.h"

#include "common/log.h"

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace murel::app::shell::desktop {

namespace {

AppIndicator* g_indicator = nullptr;
GtkWidget* g_status_item = nullptr;
TrayActions g_actions;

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

const char* icon_name(bool light) { return light ? "murel-tray-light" : "murel-tray-dark"; }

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

}  // namespace

bool create_tray(const std::string& status, bool light, TrayActions actions, std::string& error) {
    if (g_indicator) return true;
    g_actions = std::move(actions);
    GtkWidget* menu = gtk_menu_new();
    g_status_item = add_item(menu, status.c_str(), nullptr);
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
    if (!folder.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
    g_indicator = folder.empty()
                      ? app_indicator_new("murel", icon_name(light), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                      : app_indicator_new_with_path("murel", icon_name(light),
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    if (!g_indicator) {
        error = "the indicator could not be made";
        return false;
    }
    app_indicator_set_title(g_indicator, "Murel");
    app_indicator_set_menu(g_indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(g_indicator, settings);
    app_indicator_set_status(g_indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
}

void set_tray_status(const std::string& status) {
    if (!g_indicator) return;
    std::string title = "Murel\n" + status;
    app_indicator_set_title(g_indicator, title.c_str());
    if (g_status_item) gtk_menu_item_set_label(GTK_MENU_ITEM(g_status_item), status.c_str());
}

void set_tray_theme(bool light) {
    if (g_indicator) app_indicator_set_icon_full(g_indicator, icon_name(light), "Murel");
}

}  // namespace murel::app::shell::desktop
