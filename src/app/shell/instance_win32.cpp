// Single instance on Windows: the named mutex Local\com.tevrin.Murel.single-instance, created owned
// and held until the process ends, and two auto-reset events that the running instance's listener
// waits on and a later start sets: Local\com.tevrin.Murel.show-settings, and
// Local\com.tevrin.Murel.quit for `murel --quit`. Before it asks for the settings window, a second
// start lets the running instance take the foreground: only the process the user just started may,
// and without that grant the settings window could only flash its taskbar button.
#include "app/shell/instance.h"
#include "app/shell/win32.h"

#include "common/system_error.h"

#include <windows.h>

namespace murel::app::shell::instance {

namespace {
constexpr const wchar_t* kMutexName = L"Local\\com.tevrin.Murel.single-instance";
constexpr const wchar_t* kEventName = L"Local\\com.tevrin.Murel.show-settings";
constexpr const wchar_t* kQuitEventName = L"Local\\com.tevrin.Murel.quit";

std::string system_text(DWORD code) {
    std::string text = system_message(code);
    return text.empty() ? "error " + std::to_string(code) : text;
}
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

BOOL(WINAPI* allow_set_foreground_window)(DWORD) = AllowSetForegroundWindow;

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

std::expected<void, std::string> send_request(const Request& request) {
    const bool quit = request.kind == Request::Kind::Quit;
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, quit ? kQuitEventName : kEventName);
    if (!event) {
        const DWORD error = GetLastError();
        // No event: the running instance does not listen (yet).
        if (error == ERROR_FILE_NOT_FOUND) return std::unexpected(std::string("it does not listen for requests"));
        return std::unexpected(system_text(error));
    }
    // The grant only for the running instance's process; a refusal leaves the request as it is.
    if (!quit)
        if (DWORD process = detail::running_instance_process()) detail::allow_set_foreground_window(process);
    const bool set = SetEvent(event);
    const DWORD error = GetLastError();
    CloseHandle(event);
    if (!set) return std::unexpected(system_text(error));
    return {};
}

void request_show_settings() { (void)send_request(Request{}); }

void listen_show_settings(const std::function<void()>& on_request) {
    listen_requests([&](const Request&) { on_request(); });
}

void listen_requests(const std::function<void(const Request&)>& on_request) {
    // The quit event first: when both are set, the wait reports the quit.
    HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, kQuitEventName),
                        CreateEventW(nullptr, FALSE, FALSE, kEventName)};
    if (!events[0] || !events[1]) {
        for (HANDLE event : events)
            if (event) CloseHandle(event);
        return;
    }
    // The handles are never closed: they live until the process ends.
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) on_request(Request{Request::Kind::Quit, {}});
        else if (woke == WAIT_OBJECT_0 + 1) on_request(Request{});
        else return;
    }
}

}  // namespace murel::app::shell::instance
