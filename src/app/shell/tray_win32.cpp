// The tray icon on Windows: a notification-area icon (Shell_NotifyIconW) owned by a hidden window.
// Its tooltip is "Murel" and then "Murel\n{status}"; a left click (button released) shows the
// settings window; a right click opens the menu: the status line (greyed), a separator, "Copy last
// dictation", "Settings…" and "Quit Murel". The image follows the taskbar's light or dark theme and
// the system's small-icon size (12 images in the program's resources). Main thread only.
#include "app/shell/desktop.h"
#include "app/shell/win32.h"

#include "common/log.h"
#include "common/utf.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace murel::app::shell::desktop {

namespace {

constexpr UINT kTrayMessage = WM_APP + 2;
constexpr const wchar_t* kOwnerClass = L"MurelTray";
constexpr UINT kTrayId = 1;
enum : UINT { kItemStatus = 1, kItemCopy, kItemSettings, kItemQuit };
// Resource ids of the tray images: dark-taskbar (white) images from 200, light-taskbar (near
// black) from 210, in the order of kTraySizes.
constexpr int kTraySizes[] = {16, 20, 24, 32, 40, 48};
constexpr int kDarkImages = 200;
constexpr int kLightImages = 210;

HWND g_owner = nullptr;
HMENU g_menu = nullptr;
TrayActions g_actions;
bool g_built = false;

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
    int index = size_index(GetSystemMetrics(SM_CXSMICON));
    int size = kTraySizes[index];
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr),
                                         MAKEINTRESOURCEW((light ? kLightImages : kDarkImages) + index), IMAGE_ICON,
                                         size, size, LR_DEFAULTCOLOR));
}

void run_action(const std::function<void()>& action) {
    try {
        if (action) action();
    } catch (...) {
        log::error("murel", "tray action failed");
    }
}

void set_tip(NOTIFYICONDATAW& data, const std::wstring& tip) {
    lstrcpynW(data.szTip, tip.c_str(), static_cast<int>(sizeof(data.szTip) / sizeof(data.szTip[0])));
}

LRESULT CALLBACK owner_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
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
    g_menu = CreatePopupMenu();
    if (!g_menu) {
        error = "the tray menu could not be made";
        return false;
    }
    AppendMenuW(g_menu, MF_STRING | MF_GRAYED, kItemStatus, to_wide(status).c_str());
    AppendMenuW(g_menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(g_menu, MF_STRING, kItemCopy, L"Copy last dictation");
    AppendMenuW(g_menu, MF_STRING, kItemSettings, L"Settings\u2026");
    AppendMenuW(g_menu, MF_STRING, kItemQuit, L"Quit Murel");

    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = g_owner;
    data.uID = kTrayId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = tray_image(light);
    set_tip(data, L"Murel");
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
        error = "the notification area refused the icon";
        return false;
    }
    g_built = true;
    return true;
}

void set_tray_status(const std::string& status) {
    if (!g_built) return;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = g_owner;
    data.uID = kTrayId;
    data.uFlags = NIF_TIP;
    set_tip(data, L"Murel\n" + to_wide(status));
    Shell_NotifyIconW(NIM_MODIFY, &data);
    ModifyMenuW(g_menu, kItemStatus, MF_BYCOMMAND | MF_STRING | MF_GRAYED, kItemStatus, to_wide(status).c_str());
}

void set_tray_theme(bool light) {
    if (!g_built) return;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = g_owner;
    data.uID = kTrayId;
    data.uFlags = NIF_ICON;
    data.hIcon = tray_image(light);
    if (data.hIcon) Shell_NotifyIconW(NIM_MODIFY, &data);
}

}  // namespace murel::app::shell::desktop
