// The shell port on Windows: each operation in terms of the Win32 desktop (desktop.h: message loop,
// native windows, tray, single instance) and the webview layer (webview_win32.h). Window and tray
// failures are logged with the system's own words and the program goes on.
#include "app/shell/port_win32.h"

#include "app/shell/desktop.h"
#include "app/shell/instance.h"
#include "app/shell/webview_win32.h"
#include "app/shell/win32.h"
#include "app/system/system.h"
#include "common/log.h"
#include "common/thread.h"

#include <windows.h>
#include <shellapi.h>

#include <map>
#include <memory>

namespace murel::app::shell {

namespace {

// Delayed tasks: a thread timer of the main loop per task (the loop's GetMessage dispatches its
// WM_TIMER to `fire`), which then queues the task behind everything posted before it fired.
std::map<UINT_PTR, std::function<void()>>& timers() {
    static std::map<UINT_PTR, std::function<void()>> pending;
    return pending;
}

void CALLBACK fire(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    auto it = timers().find(id);
    if (it == timers().end()) return;
    auto task = std::move(it->second);
    timers().erase(it);
    desktop::post(std::move(task));
}

}  // namespace

Win32ShellPort::Win32ShellPort(std::function<void(std::string_view)> on_page_process_ended)
    : DesktopShellPort(std::move(on_page_process_ended)) {}

void Win32ShellPort::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    if (!task) return;
    // The timer belongs to the main thread, so it is set there.
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    desktop::post([delay, shared] {
        UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(delay.count() > 0 ? delay.count() : 0), fire);
        if (id) timers()[id] = std::move(*shared);
    });
}

bool Win32ShellPort::create_overlay_window() {
    if (!make_overlay(true)) return false;
    // The tray image follows a switch of the taskbar's theme, which the overlay window hears of.
    desktop::on_theme_changed([this] { refresh_tray_icon(); });
    return true;
}

void Win32ShellPort::show_settings_window(Layout layout) {
    refresh_tray_icon();
    if (desktop::settings_exists()) {
        desktop::present_settings();
        return;
    }
    // Mica on Windows 11 unless the plain probe asks for none; the paint probe on any version.
    bool mica = system::is_windows_11() && !probe_is("plain");
    std::string error;
    if (!desktop::webview::create_settings(layout == Layout::FirstRun, mica, probe_is("paint"), error))
        log::error("murel", "settings window: {}", error);
}

bool Win32ShellPort::build_tray(std::string_view status) {
    std::string error;
    if (!desktop::create_tray(std::string(status), system::system_uses_light_theme(), tray_actions(), error)) {
        log::error("murel", "tray icon: {}", error);
        return false;
    }
    return true;
}

void Win32ShellPort::set_tray_status(std::string_view status) { desktop::set_tray_status(std::string(status)); }

void Win32ShellPort::refresh_tray_icon() {
    bool light = system::system_uses_light_theme();
    int width = desktop::detail::tray_icon_width();
    std::lock_guard lock(applied_lock_);
    if (applied_.light == light && applied_.width == width) return;
    if (!desktop::detail::set_tray_image(light)) return;  // no tray, no image: the next call tries again
    applied_ = {light, width};
}

std::expected<void, std::error_code> Win32ShellPort::start_show_settings_listener() {
    ShellEntries* entries = entries_;
    return spawn_detached("", [entries] {
        instance::listen_requests([entries](const instance::Request& request) {
            desktop::post([entries, quit = request.kind == instance::Request::Kind::Quit] {
                if (!entries) return;
                if (quit) {
                    log::info("murel", "asked to quit by a later start (--quit)");
                    entries->tray_menu(TrayItem::Quit);
                    return;
                }
                entries->show_settings();
            });
        });
    });
}

void Win32ShellPort::open_folder(const std::filesystem::path& folder) {
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) log::warn("murel", "the folder could not be opened: error {}", static_cast<long long>(result));
}

}  // namespace murel::app::shell
