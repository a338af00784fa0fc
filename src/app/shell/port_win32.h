#pragma once
// The shell port on Windows: the Win32 message loop, the two webview windows (made by the webview
// layer, webview_win32.h), the notification-area icon and the single-instance event. Made and used
// on the main thread, except `post` and `post_after` (any thread).
#include "app/shell/port_desktop.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace murel::app::shell {

class Win32ShellPort final : public DesktopShellPort {
public:
    // `on_page_process_ended` is told when the overlay's page or graphics process ends ("page",
    // "graphics"); it runs on the main thread.
    explicit Win32ShellPort(std::function<void(std::string_view)> on_page_process_ended);

    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    bool create_overlay_window() override;
    void show_settings_window(Layout layout) override;
    bool build_tray(std::string_view status) override;
    void set_tray_status(std::string_view status) override;
    std::expected<void, std::error_code> start_show_settings_listener() override;
    void open_folder(const std::filesystem::path& folder) override;

    // The tray image follows the taskbar's light or dark theme and the small-icon width; it is
    // set again only when either changed since the last image this call applied (re-checked at
    // every show of the settings window and when the overlay window hears of a theme change).
    void refresh_tray_icon();

private:
    struct Applied {
        std::optional<bool> light;
        int width = 0;
    };
    std::mutex applied_lock_;
    Applied applied_;
};

}  // namespace murel::app::shell
