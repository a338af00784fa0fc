#pragma once
// What the shell's Windows files share: registering the window classes of their hidden windows, and
// how the webview layer hands its two windows to windows_win32.cpp. Included only by Windows files;
// main thread.
#include "app/shell/instance.h"

#include <windows.h>

#include <expected>
#include <functional>
#include <string>

namespace murel::app::shell::desktop::win32 {

// The class of the main loop's message-only window (loop_win32.cpp). Every running instance has
// one from the start of its loop, so a second start finds the running instance's process by it.
inline constexpr const wchar_t* MAIN_LOOP_CLASS = L"MurelMainLoop";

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
// activation, kept out of the taskbar and Alt+Tab, transparent to the mouse), its logical size and
// place at the primary monitor's scale, and Murel's icon. Called on the thread that made the window,
// whose window procedure then keeps its logical size through a change of scale.
void adopt_overlay(HWND window);
// The settings window once made (it gets Murel's icon and keeps its layout's logical sizes through a
// change of scale; same thread as above), and its end.
void adopt_settings(HWND window);
void forget_settings();

// The small-icon width, in pixels, at the scale of the monitor that shows the notification area
// (tray_win32.cpp); it picks the tray's image size.
int tray_icon_width();
// The tray's image for the light or dark taskbar at the current small-icon size (tray_win32.cpp).
// False when there is no tray icon, no such image or the notification area refused it.
bool set_tray_image(bool light);

}  // namespace murel::app::shell::desktop::detail

namespace murel::app::shell::instance::detail {

// The process id of the running instance (the owner of a main loop window), or 0 when none is found.
DWORD running_instance_process();

// The call that lets the running instance take the foreground before a second start asks for its
// settings window (AllowSetForegroundWindow); a test puts a recorder in its place.
extern BOOL(WINAPI* allow_set_foreground_window)(DWORD process);

// The single-instance steps by the objects' names (`claim`, `send_request` and `listen_requests` use
// the product's names; tests use names of their own). Each object is made for this user alone (owner
// and only access: the user), and a name that already exists is used only when its object belongs
// to this user (its owner is the user, or the default owner of the user's objects, as for an
// elevated process); another user's object is never trusted.
Claim claim(const wchar_t* mutex_name);
std::expected<void, std::string> send_request(const Request& request, const wchar_t* quit_name,
                                              const wchar_t* show_name);
void listen_requests(const wchar_t* quit_name, const wchar_t* show_name,
                     const std::function<void(const Request&)>& on_request);

}  // namespace murel::app::shell::instance::detail
