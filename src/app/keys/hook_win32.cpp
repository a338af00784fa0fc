// The dictation key on Windows: a low-level keyboard hook (WH_KEYBOARD_LL) on the `murel-hotkey`
// thread, whose callback runs inside that thread's message loop. The callback turns each event into
// a plain record and leaves every decision to `handle_key_event`; it must return quickly, so it does
// nothing that blocks besides the hook lock. The shell ends the loop with `stop_hook_thread` (the quit
// message to the recorded thread id). A hook the system refuses is logged; the program then runs
// without the dictation key.
#include "app/keys/hook.h"
#include "app/keys/own_input.h"
#include "common/log.h"
#include "common/system_error.h"
#include "common/utf.h"

#include <windows.h>

#include <fmt/format.h>

#include <string>

namespace murel::app::keys {
namespace {

// The system's text for a Win32 error code, with the code.
std::string system_error_text(DWORD error) {
    std::string text = system_message(error);
    if (text.empty()) return fmt::format("error {}", error);
    return fmt::format("{} (error {})", text, error);
}

LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM message, LPARAM lparam) {
    if (code < 0) return CallNextHookEx(nullptr, code, message, lparam);
    // Nothing thrown may leave a system callback: a failure passes the event on.
    try {
        const auto* info = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
        KeyEventRecord event;
        event.key = info->vkCode;
        // The left Ctrl Windows synthesises for AltGr carries scan code 0x21D in this field.
        event.scan_code = info->scanCode;
        event.up = (info->flags & LLKHF_UP) != 0;
        event.injected = (info->flags & LLKHF_INJECTED) != 0;
        event.own = event.injected && static_cast<std::uint64_t>(info->dwExtraInfo) == OWN_INPUT_MARKER;
        event.time = static_cast<KeyTime>(info->time);
        if (handle_key_event(event)) return 1;
    } catch (...) {
    }
    return CallNextHookEx(nullptr, code, message, lparam);
}

}  // namespace

void hook_thread() {
    detail::set_hook_run(detail::HookRun::NotStarted);
    hook_thread_id.store(GetCurrentThreadId());
    // Create this thread's message queue now, so a quit posted before the loop runs is not lost.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, GetModuleHandleW(nullptr), 0);
    if (!hook) {
        log::error(HOOK_LOG_TARGET, "keyboard hook could not be installed: {}", system_error_text(GetLastError()));
        detail::set_hook_run(detail::HookRun::Failed);
        return;
    }
    log::info(HOOK_LOG_TARGET, "keyboard hook installed");
    detail::set_hook_run(detail::HookRun::Running);

    // Until the quit message; an error of GetMessageW (-1) repeats on every call, so it ends the loop too.
    run_message_loop([&] { return static_cast<int>(GetMessageW(&msg, nullptr, 0, 0)); },
                     [&] {
                         TranslateMessage(&msg);
                         DispatchMessageW(&msg);
                     },
                     [] { return system_error_text(GetLastError()); });
    UnhookWindowsHookEx(hook);
    detail::set_hook_run(detail::HookRun::Ended);
}

void stop_hook_thread() {
    DWORD id = hook_thread_id.load();
    if (id != 0) PostThreadMessageW(id, WM_QUIT, 0, 0);
}

}  // namespace murel::app::keys
