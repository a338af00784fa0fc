#pragma once
// The shell port on the Linux desktop (GTK 3, WebKitGTK 4.1, AppIndicator). Made and used on the
// main thread, except `post` and `post_after` (any thread).
#include "app/shell/port_desktop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace murel::app::shell {

class GtkShellPort final : public DesktopShellPort {
public:
    // `on_page_process_ended` is told when the overlay's page process ends ("page").
    explicit GtkShellPort(std::function<void(std::string_view)> on_page_process_ended);

    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    void hold_overlay_page(bool held) override;
    bool create_overlay_window() override;
    void show_settings_window(Layout layout) override;
    void show_settings_window_inactive(Layout layout) override;
    void prepare_settings_window(Layout layout) override;
    bool build_tray(std::string_view status) override;
    void set_tray_status(std::string_view status) override;
    std::expected<void, std::error_code> start_show_settings_listener() override;
    void open_folder(const std::filesystem::path& folder) override;

    // The tray image follows the desktop's light or dark look (re-checked at every show of the
    // settings window and when the desktop's theme changes).
    void refresh_tray_icon();
    // The image applied and announced to the tray host again, whatever was applied before: the
    // desktop's theme, or the look of the panel that holds the tray, changed.
    void repaint_tray_icon();

private:
    void show_settings(Layout layout, bool activate);

    // The startup id of the second start being answered (main thread), used by the next show.
    std::string startup_id_;
    int tray_light_ = -1;  // the look of the applied image: -1 none yet

    // The overlay's page waits for a settings page prepared at start to paint, kOverlayLatest at most.
    static constexpr std::chrono::seconds kOverlayLatest{10};
    bool overlay_waits_ = false;
    // Held (a start right after a restart): nothing loads the overlay's page until the hold ends.
    bool overlay_held_ = false;
    void load_overlay_page();

    // The indicator is made after the settings page's first paint (or at the first idle turn).
    static constexpr std::chrono::seconds kTrayLatest{10};
    void make_tray();
    bool tray_asked_ = false;
    bool tray_made_ = false;
    std::string tray_status_;           // the status line it is made with
    bool tray_status_updated_ = false;  // a status came before it was made
};

}  // namespace murel::app::shell
