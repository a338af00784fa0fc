// The native side of the two windows on Windows, over the window handles that the webview layer
// makes: the overlay's extended styles (no activation, kept out of the taskbar and Alt+Tab,
// transparent to the mouse), showing it without activation on top of other windows and hiding it,
// and the settings window's show, restore, focus and layouts. Main thread only.
//
// The webview layer itself (WebView2: the windows' pages, the bridge, the process-failure watch) is
// not part of this build.
#include "app/shell/desktop.h"
#include "app/shell/layout_sizes.h"
#include "app/shell/win32.h"

#include <windows.h>

namespace murel::app::shell::desktop {

namespace {

HWND g_overlay = nullptr;
HWND g_settings = nullptr;

int scaled(HWND window, int logical) { return MulDiv(logical, static_cast<int>(GetDpiForWindow(window)), 96); }

void centre(HWND window) {
    RECT frame;
    if (!GetWindowRect(window, &frame)) return;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) return;
    const RECT& area = monitor.rcWork;
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;
    SetWindowPos(window, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, 0, 0, SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
}

}  // namespace

namespace detail {

// The overlay window as the webview layer made it: the three extended styles are ORed into its
// current ones; the write's result is ignored and no frame refresh is asked for.
void adopt_overlay(HWND window) {
    g_overlay = window;
    LONG_PTR style = GetWindowLongPtrW(window, GWL_EXSTYLE);
    SetWindowLongPtrW(window, GWL_EXSTYLE, style | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT);
}

void adopt_settings(HWND window) { g_settings = window; }
void forget_settings() { g_settings = nullptr; }

}  // namespace detail

bool overlay_exists() { return g_overlay != nullptr; }

void show_overlay() {
    if (!g_overlay) return;
    ShowWindow(g_overlay, SW_SHOWNOACTIVATE);
    if (!SetWindowPos(g_overlay, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE))
        (void)GetLastError();  // the window stays shown
}

void hide_overlay() {
    if (g_overlay) ShowWindow(g_overlay, SW_HIDE);
}

bool settings_exists() { return g_settings != nullptr; }

bool settings_visible() { return g_settings && IsWindowVisible(g_settings); }

// Windows has no startup notification id: the running instance was allowed to take the
// foreground by the second start itself.
void present_settings(const std::string& /*startup_id*/) {
    if (!g_settings) return;
    ShowWindow(g_settings, SW_SHOW);
    if (IsIconic(g_settings)) ShowWindow(g_settings, SW_RESTORE);
    SetForegroundWindow(g_settings);
}

void set_settings_layout(bool setup_layout) {
    if (!g_settings) return;
    const LayoutSize& layout = setup_layout ? kSetupLayout : kNormalLayout;
    ShowWindow(g_settings, SW_RESTORE);  // unmaximize
    LONG_PTR style = GetWindowLongPtrW(g_settings, GWL_STYLE);
    if (layout.resizable)
        style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    else
        style &= ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    SetWindowLongPtrW(g_settings, GWL_STYLE, style);
    // The minimum size is answered in WM_GETMINMAXINFO by the webview layer from this property.
    SetPropW(g_settings, L"MurelMinSize",
             reinterpret_cast<HANDLE>(static_cast<INT_PTR>(MAKELONG(layout.min_width, layout.min_height))));
    RECT inner{0, 0, scaled(g_settings, layout.width), scaled(g_settings, layout.height)};
    AdjustWindowRectExForDpi(&inner, static_cast<DWORD>(style), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(g_settings, GWL_EXSTYLE)),
                             GetDpiForWindow(g_settings));
    SetWindowPos(g_settings, nullptr, 0, 0, inner.right - inner.left, inner.bottom - inner.top,
                 SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    centre(g_settings);
}

}  // namespace murel::app::shell::desktop
