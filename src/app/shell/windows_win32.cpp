// The native side of the two windows on Windows, over the window handles that the webview layer
// makes: their sizes in logical pixels at their monitor's scale (the overlay's 560 x 124 placed
// above the bottom of the primary monitor's work area, the settings window's layouts) kept through
// a change of scale, Murel's icon on both, the overlay's extended styles (no activation, kept out of
// the taskbar and Alt+Tab, transparent to the mouse), showing it without activation on top of other
// windows and hiding it, and the settings window's show, restore, focus and layouts. Main thread
// only: the windows are adopted on the thread that made them (their window procedure is extended
// there). A call the system refuses leaves the window as it was.
//
// The webview layer itself (WebView2: the windows' pages, the bridge, the process-failure watch) is
// not part of this build.
#include "app/shell/desktop.h"
#include "app/shell/layout_sizes.h"
#include "app/shell/win32.h"

#include <windows.h>
#include <commctrl.h>
#include <shellscalingapi.h>

#include <map>

namespace murel::app::shell::desktop {

namespace {

// The program's icon group (the resource script).
constexpr int kProgramIcon = 32512;
// The overlay's inner size and its lower edge's distance above the work area's, in logical pixels.
constexpr int kOverlayWidth = 560;
constexpr int kOverlayHeight = 124;
constexpr int kOverlayLift = 24;
constexpr UINT_PTR kSubclassId = 1;
constexpr const wchar_t* kMinSizeProperty = L"MurelMinSize";

HWND g_overlay = nullptr;
HWND g_settings = nullptr;

int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

// The outer size of a window whose inner size is `width` x `height` at `dpi`, with its styles.
SIZE outer_size(HWND window, int width, int height, UINT dpi) {
    RECT inner{0, 0, width, height};
    AdjustWindowRectExForDpi(&inner, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)), dpi);
    return SIZE{inner.right - inner.left, inner.bottom - inner.top};
}

struct WindowIcons {
    HICON big = nullptr;
    HICON small = nullptr;
};

// Murel's icon at the sizes one scale asks for (the big one for Alt+Tab and the taskbar, the small
// one for the title bar), loaded once per scale and kept for the process's life: a window made
// again, or moved back to a monitor, takes the same handles.
WindowIcons icons_for(UINT dpi) {
    static std::map<UINT, WindowIcons> loaded;
    auto found = loaded.find(dpi);
    if (found != loaded.end()) return found->second;
    auto load = [dpi](int metric_x, int metric_y) {
        return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIcon), IMAGE_ICON,
                                             GetSystemMetricsForDpi(metric_x, dpi),
                                             GetSystemMetricsForDpi(metric_y, dpi), LR_DEFAULTCOLOR));
    };
    WindowIcons icons{load(SM_CXICON, SM_CYICON), load(SM_CXSMICON, SM_CYSMICON)};
    if (icons.big && icons.small) loaded.emplace(dpi, icons);
    return icons;
}

void set_icons(HWND window) {
    WindowIcons icons = icons_for(GetDpiForWindow(window));
    if (icons.big) SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icons.big));
    if (icons.small) SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icons.small));
}

// What both windows add to the layer's window procedure: a new scale keeps their logical size (the
// system suggests the rectangle) and takes the icon drawn for it; the settings window's least size
// is its layout's, at the window's scale.
LRESULT CALLBACK native_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
    switch (message) {
    case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        set_icons(window);
        return 0;
    }
    case WM_GETMINMAXINFO: {
        LRESULT result = DefSubclassProc(window, message, wparam, lparam);
        auto least = reinterpret_cast<INT_PTR>(GetPropW(window, kMinSizeProperty));
        if (least) {
            UINT dpi = GetDpiForWindow(window);
            SIZE outer = outer_size(window, scaled(LOWORD(least), dpi), scaled(HIWORD(least), dpi), dpi);
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize = POINT{outer.cx, outer.cy};
        }
        return result;
    }
    case WM_NCDESTROY:
        RemoveWindowSubclass(window, native_proc, kSubclassId);
        break;
    default:
        break;
    }
    return DefSubclassProc(window, message, wparam, lparam);
}

void adopt(HWND window) {
    SetWindowSubclass(window, native_proc, kSubclassId, 0);
    set_icons(window);
}

// The overlay's logical size at the primary monitor's scale, centred above the bottom of its work
// area; without a primary monitor only the size (at the window's own scale).
void place_overlay(HWND window) {
    HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    UINT dpi = 0, unused = 0;
    if (primary && GetMonitorInfoW(primary, &monitor) &&
        SUCCEEDED(GetDpiForMonitor(primary, MDT_EFFECTIVE_DPI, &dpi, &unused)) && dpi > 0) {
        const RECT& area = monitor.rcWork;
        const int width = scaled(kOverlayWidth, dpi);
        const int height = scaled(kOverlayHeight, dpi);
        SIZE outer = outer_size(window, width, height, dpi);
        const int left = area.left + (area.right - area.left - width) / 2;
        const int top = area.bottom - scaled(kOverlayLift, dpi) - height;
        SetWindowPos(window, nullptr, left - (outer.cx - width) / 2, top - (outer.cy - height), outer.cx, outer.cy,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    dpi = GetDpiForWindow(window);
    SIZE outer = outer_size(window, scaled(kOverlayWidth, dpi), scaled(kOverlayHeight, dpi), dpi);
    SetWindowPos(window, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
}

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
// current ones (the write's result is ignored and no frame refresh is asked for), then it gets its
// size, place and icon.
void adopt_overlay(HWND window) {
    g_overlay = window;
    LONG_PTR style = GetWindowLongPtrW(window, GWL_EXSTYLE);
    SetWindowLongPtrW(window, GWL_EXSTYLE, style | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT);
    adopt(window);
    place_overlay(window);
}

void adopt_settings(HWND window) {
    g_settings = window;
    adopt(window);
}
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

// The settings window is never made hidden ahead of its showing here.
bool settings_prepared() { return false; }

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
    // The least inner size in logical pixels; WM_GETMINMAXINFO answers it at the window's scale.
    SetPropW(g_settings, kMinSizeProperty,
             reinterpret_cast<HANDLE>(static_cast<INT_PTR>(MAKELONG(layout.min_width, layout.min_height))));
    const UINT dpi = GetDpiForWindow(g_settings);
    SIZE outer = outer_size(g_settings, scaled(layout.width, dpi), scaled(layout.height, dpi), dpi);
    SetWindowPos(g_settings, nullptr, 0, 0, outer.cx, outer.cy,
                 SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    centre(g_settings);
}

}  // namespace murel::app::shell::desktop
