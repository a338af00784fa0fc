// The Win32 message loop under the shell: posting from any thread through a message-only window
// (each message carries one callable, which the window procedure runs and frees), the exit request
// and the end of the process with `_exit` after the log is flushed. Closing windows never ends it.
#include "app/shell/desktop.h"
#include "app/shell/win32.h"

#include "common/log.h"

#include <windows.h>

#include <atomic>
#include <exception>
#include <thread>

namespace murel::app::shell::desktop {

namespace {

constexpr UINT kRunPosted = WM_APP + 1;
constexpr const wchar_t* kSinkClass = win32::MAIN_LOOP_CLASS;
HWND g_sink = nullptr;
DWORD g_main_thread = 0;
std::atomic<bool> g_exit_requested{false};
std::atomic<int> g_exit_code{0};

LRESULT CALLBACK sink_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunPosted) {
        auto* fn = reinterpret_cast<std::function<void()>*>(lparam);
        try {
            (*fn)();
        } catch (const std::exception& e) {
            log::error("murel", "main loop task failed: {}", e.what());
        } catch (...) {
            log::error("murel", "main loop task failed");
        }
        delete fn;
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

bool init(std::string& error) {
    g_main_thread = GetCurrentThreadId();
    if (!win32::register_window_class(kSinkClass, sink_proc)) {
        error = "the main loop's window class could not be registered";
        return false;
    }
    g_sink = CreateWindowExW(0, kSinkClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!g_sink) {
        error = "the main loop's window could not be made";
        return false;
    }
    return true;
}

bool on_main_thread() { return GetCurrentThreadId() == g_main_thread; }

void post(std::function<void()> fn) {
    if (!fn || !g_sink || g_exit_requested.load()) return;
    auto* owned = new std::function<void()>(std::move(fn));
    // Messages to one window keep their order; a refused post frees its callable here.
    if (!PostMessageW(g_sink, kRunPosted, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
}

void request_exit(int code) {
    bool expected = false;
    if (!g_exit_requested.compare_exchange_strong(expected, true)) return;
    g_exit_code.store(code);
    PostThreadMessageW(g_main_thread, WM_QUIT, 0, 0);
}

void run() {
    MSG message;
    while (!g_exit_requested.load() && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    log::flush();
    _exit(g_exit_code.load());
}

}  // namespace murel::app::shell::desktop
