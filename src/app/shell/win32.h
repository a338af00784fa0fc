#pragma once
// What the shell's Windows files share: registering the window classes of their hidden windows, and
// how the webview layer hands its two windows to windows_win32.cpp. Included only by Windows files;
// main thread.
#include <windows.h>

namespace murel::app::shell::desktop::win32 {

// Registers the window class `name` of this program with `proc`. True when it is registered now or
// already was (a window made again after an earlier one needs no second registration).
inline bool register_window_class(const wchar_t* name, WNDPROC proc) {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = name;
    return RegisterClassExW(&cls) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace murel::app::shell::desktop::win32

namespace murel::app::shell::desktop::detail {

// The overlay window as the webview layer made it: it gets the overlay's extended styles (no
// activation, kept out of the taskbar and Alt+Tab, transparent to the mouse).
void adopt_overlay(HWND window);
// The settings window once made, and its end.
void adopt_settings(HWND window);
void forget_settings();

}  // namespace murel::app::shell::desktop::detail
