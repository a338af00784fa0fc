// The tray icon on Windows: a notification-area icon (Shell_NotifyIconW) owned by a hidden window.
// Its tooltip is "Murel" and then "Murel\n{status}"; a left click (button released) shows the
// settings window; a right click opens the menu: the status line (greyed), a separator, "Copy last
// dictation", "Settings…" and "Quit Murel". The image follows the taskbar's light or dark theme and
// the small-icon size at the scale of the taskbar's monitor (12 images in the program's resources). When Explorer starts again
// (it broadcasts "TaskbarCreated"), the icon is added anew with its image and tooltip. The status
// line is shown as plain text: a menu would read "&" as a mnemonic and a tab or line break as a
// column or a second line. Main thread only.
#include "app/shell/desktop.h"
#include "app/shell/win32.h"

#include "common/log.h"
#include "common/utf.h"

#include <windows.h>
#include <shellapi.h>
#include <shellscalingapi.h>

#include <string>
#include <string_view>

namespace murel::app::shell::desktop {

namespace {

constexpr UINT kTrayMessage = WM_APP + 2;
constexpr const wchar_t* kOwnerClass = L"MurelTray";
constexpr UINT kTrayId = 1;
enum : UINT { kItemStatus = 1, kItemCopy, kItemSettings, kItemQuit };
// Resource ids of the tray images: dark-taskbar (white) images from 32600, light-taskbar (near
// black) from 32610, in the order of kTraySizes (above the program's icon, 32512, which has to be
// the file's first icon group).
constexpr int kTraySizes[] = {16, 20, 24, 32, 40, 48};
constexpr int kDarkImages = 32600;
constexpr int kLightImages = 32610;

HWND g_owner = nullptr;
HMENU g_menu = nullptr;
TrayActions g_actions;
bool g_built = false;
bool g_light = false;
HICON g_icon = nullptr;
std::wstring g_tip = L"Murel";
UINT g_taskbar_created = 0;

// The size row for the system's small-icon width: the first bound that holds wins.
int size_index(int width) {
    if (width <= 16) return 0;
    if (width <= 20) return 1;
    if (width <= 24) return 2;
    if (width <= 32) return 3;
    if (width <= 40) return 4;
    return 5;
}

HICON tray_image(bool light) {
    int index = size_index(detail::tray_icon_width());
    int size = kTraySizes[index];
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr),
                                         MAKEINTRESOURCEW((light ? kLightImages : kDarkImages) + index), IMAGE_ICON,
                                         size, size, LR_DEFAULTCOLOR));
}

// The status as a menu item's text: "&" doubled; a tab, a line break and every other control
// character become one space (a CR LF pair one space too).
std::wstring menu_text(std::string_view status) {
    std::wstring wide = to_wide(status), out;
    out.reserve(wide.size() + 4);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        wchar_t c = wide[i];
        if (c == L'&') {
            out += L"&&";
        } else if (c == L'\r' && i + 1 < wide.size() && wide[i + 1] == L'\n') {
            continue;  // the line feed that follows becomes the space
        } else if (c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029) {
            out += L' ';
        } else {
            out += c;
        }
    }
    return out;
}

NOTIFYICONDATAW icon_data(UINT flags) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = g_owner;
    data.uID = kTrayId;
    data.uFlags = flags;
    return data;
}

void set_tip(NOTIFYICONDATAW& data, const std::wstring& tip) {
    lstrcpynW(data.szTip, tip.c_str(), static_cast<int>(sizeof(data.szTip) / sizeof(data.szTip[0])));
}

// Adds the icon to the notification area with the current image and tooltip.
bool add_icon() {
    NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = g_icon;
    set_tip(data, g_tip);
    return Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

// A new image for the light or dark taskbar at the current small-icon size; the old one is freed
// once the notification area holds the new one.
void replace_icon(HICON icon) {
    if (!icon) return;
    HICON old = g_icon;
    g_icon = icon;
    if (old) DestroyIcon(old);
}

void run_action(const std::function<void()>& action) {
    try {
        if (action) action();
    } catch (...) {
        log::error("murel", "tray action failed");
    }
}

LRESULT CALLBACK owner_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (g_taskbar_created && message == g_taskbar_created) {
        // Explorer started again: the icon it had is gone. The size may have changed with it.
        if (g_built) {
            replace_icon(tray_image(g_light));
            add_icon();
        }
        return 0;
    }
    if (message == kTrayMessage) {
        switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
            run_action(g_actions.show_settings);
            return 0;
        case WM_RBUTTONUP: {
            POINT at;
            GetCursorPos(&at);
            // The menu closes when the user clicks elsewhere only if its owner is in front.
            SetForegroundWindow(window);
            TrackPopupMenu(g_menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
            PostMessageW(window, WM_NULL, 0, 0);
            return 0;
        }
        default:
            return 0;
        }
    }
    if (message == WM_COMMAND) {
        switch (LOWORD(wparam)) {
        case kItemCopy: run_action(g_actions.copy_last); return 0;
        case kItemSettings: run_action(g_actions.show_settings); return 0;
        case kItemQuit: run_action(g_actions.quit); return 0;
        default: return 0;
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

bool create_tray(const std::string& status, bool light, TrayActions actions, std::string& error) {
    if (g_built) return true;
    g_actions = std::move(actions);
    if (!win32::register_window_class(kOwnerClass, owner_proc)) {
        error = "the tray's window class could not be registered";
        return false;
    }
    g_owner = CreateWindowExW(0, kOwnerClass, L"Murel", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr),
                              nullptr);
    if (!g_owner) {
        error = "the tray's window could not be made";
        return false;
    }
    // A top-level window (not message-only), so the broadcast reaches it; let it through even when
    // this program runs with more rights than Explorer.
    g_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    if (g_taskbar_created) ChangeWindowMessageFilterEx(g_owner, g_taskbar_created, MSGFLT_ALLOW, nullptr);
    g_menu = CreatePopupMenu();
    if (!g_menu) {
        error = "the tray menu could not be made";
        return false;
    }
    AppendMenuW(g_menu, MF_STRING | MF_GRAYED, kItemStatus, menu_text(status).c_str());
    AppendMenuW(g_menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(g_menu, MF_STRING, kItemCopy, L"Copy last dictation");
    AppendMenuW(g_menu, MF_STRING, kItemSettings, L"Settings\u2026");
    AppendMenuW(g_menu, MF_STRING, kItemQuit, L"Quit Murel");

    g_light = light;
    replace_icon(tray_image(light));
    g_tip = L"Murel";
    if (!add_icon()) {
        error = "the notification area refused the icon";
        return false;
    }
    g_built = true;
    return true;
}

void set_tray_status(const std::string& status) {
    if (!g_built) return;
    g_tip = L"Murel\n" + to_wide(status);
    NOTIFYICONDATAW data = icon_data(NIF_TIP);
    set_tip(data, g_tip);
    Shell_NotifyIconW(NIM_MODIFY, &data);
    ModifyMenuW(g_menu, kItemStatus, MF_BYCOMMAND | MF_STRING | MF_GRAYED, kItemStatus, menu_text(status).c_str());
}

void set_tray_theme(bool light) { detail::set_tray_image(light); }

namespace detail {

// The program is per-monitor aware, so GetSystemMetrics answers for the scale the session started
// with; the notification area is drawn at the current scale of the taskbar's monitor.
int tray_icon_width() {
    HMONITOR monitor = nullptr;
    if (HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr)) monitor = MonitorFromWindow(taskbar, MONITOR_DEFAULTTOPRIMARY);
    if (!monitor) monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    UINT dpi = 0, unused = 0;
    if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi, &unused)) && dpi > 0)
        return GetSystemMetricsForDpi(SM_CXSMICON, dpi);
    return GetSystemMetrics(SM_CXSMICON);
}

bool set_tray_image(bool light) {
    if (!g_built) return false;
    HICON icon = tray_image(light);
    if (!icon) return false;
    NOTIFYICONDATAW data = icon_data(NIF_ICON);
    data.hIcon = icon;
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
        DestroyIcon(icon);
        return false;
    }
    g_light = light;
    replace_icon(icon);
    return true;
}

}  // namespace detail

}  // namespace murel::app::shell::desktop
