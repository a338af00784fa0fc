// Single instance on Windows: the named mutex Local\com.tevrin.Murel.single-instance, created owned
// and held until the process ends, and the auto-reset event Local\com.tevrin.Murel.show-settings
// that a second start sets and the running instance's listener waits on. Before it sets the event,
// a second start lets the running instance take the foreground: only the process the user just
// started may, and without that grant the settings window could only flash its taskbar button.
#include "app/shell/instance.h"
#include "app/shell/win32.h"

#include <windows.h>

namespace murel::app::shell::instance {

namespace {
constexpr const wchar_t* kMutexName = L"Local\\com.tevrin.Murel.single-instance";
constexpr const wchar_t* kEventName = L"Local\\com.tevrin.Murel.show-settings";
}  // namespace

Claim claim() {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kMutexName);
    DWORD error = GetLastError();
    // Any failure but "already exists" lets start-up go on without the guard.
    if (!mutex || error != ERROR_ALREADY_EXISTS) return Claim::Only;  // the handle stays open for life
    CloseHandle(mutex);
    return Claim::Another;
}

namespace detail {

DWORD running_instance_process() {
    const DWORD self = GetCurrentProcessId();
    HWND window = nullptr;
    while ((window = FindWindowExW(HWND_MESSAGE, window, desktop::win32::MAIN_LOOP_CLASS, nullptr))) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process && process != self) return process;
    }
    return 0;
}

}  // namespace detail

void request_show_settings() {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, kEventName);
    if (!event) return;  // the running instance does not listen yet
    // The grant only for the running instance's process; a refusal leaves the request as it is.
    if (DWORD process = detail::running_instance_process()) AllowSetForegroundWindow(process);
    SetEvent(event);
    CloseHandle(event);
}

void listen_show_settings(const std::function<void()>& on_request) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, kEventName);
    if (!event || event == INVALID_HANDLE_VALUE) {
        (void)GetLastError();
        return;
    }
    // The handle is never closed: it lives until the process ends.
    for (;;) {
        if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return;
        on_request();
    }
}

}  // namespace murel::app::shell::instance
