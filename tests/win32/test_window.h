#pragma once
// A window of the test's own for the Windows test programs: a top-level window holding one edit
// control, on a thread of its own with its own message loop (so it takes keys and answers the
// clipboard while the test's thread sends them or sleeps, as another program would). It records
// every key message the edit control receives and the characters typed into it; the edit control
// itself keeps the text (typed or pasted), and a test may act each time it changes.
//
// Under Wine the window takes the focus when it is shown on the test desktop (Xvfb with a window
// manager); `focused()` says whether it has it.
#include "common/thread.h"
#include "common/utf.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murel::testing {

class TestWindow {
public:
    struct Key {
        UINT vk = 0;  // wParam of WM_KEYDOWN / WM_KEYUP / WM_SYSKEYDOWN / WM_SYSKEYUP
        bool up = false;
        bool operator==(const Key&) const = default;
    };

    // `shown`: shown (and so given the focus) at once; else made hidden.
    explicit TestWindow(bool shown = true) : shown_(shown) {
        thread_ = spawn_named("murel-test-window", [this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return started_; });
    }
    ~TestWindow() {
        if (thread_id_) PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        if (thread_.joinable()) thread_.join();
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND window() const { return window_; }
    HWND edit() const { return edit_; }
    bool created() const { return edit_ != nullptr; }

    // Gives the window the focus (on its own thread) and waits until it is the foreground window
    // with the edit control focused, and stays so for a moment: Wine reports the new foreground at
    // once, but the window manager's answer to an earlier activation may still arrive and take it
    // back.
    bool focus(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        using namespace std::chrono_literals;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            run_on_thread([this] {
                SetForegroundWindow(window_);
                SetFocus(edit_);
            });
            bool held = true;
            for (int check = 0; check < 10 && held; ++check) {
                held = focused();
                std::this_thread::sleep_for(25ms);
            }
            if (held && focused()) return true;
        }
        return false;
    }
    bool focused() const {
        GUITHREADINFO info{};
        info.cbSize = sizeof(info);
        return GetForegroundWindow() == window_ && GetGUIThreadInfo(thread_id_, &info) && info.hwndFocus == edit_;
    }

    // Runs `fn` on the window's thread and waits for it.
    void run_on_thread(const std::function<void()>& fn) {
        SendMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(&fn));
    }

    // Queues `fn` to run on the window's thread once the message in hand is done with.
    void post_to_thread(std::function<void()> fn) {
        auto* owned = new std::function<void()>(std::move(fn));
        if (!PostMessageW(window_, kPostedMessage, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
    }

    // Runs `fn` on the window's thread each time the edit control's text changes (empty: nothing).
    void on_change(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        on_change_ = std::move(fn);
    }

    // What arrived so far.
    std::vector<Key> keys() const {
        std::lock_guard lock(mutex_);
        return keys_;
    }
    std::wstring chars() const {
        std::lock_guard lock(mutex_);
        return chars_;
    }
    // The edit control's text now.
    std::string text() {
        std::wstring buffer;
        run_on_thread([&] {
            buffer.resize(static_cast<std::size_t>(GetWindowTextLengthW(edit_)) + 1);
            buffer.resize(static_cast<std::size_t>(GetWindowTextW(edit_, buffer.data(), static_cast<int>(buffer.size()))));
        });
        return from_wide(buffer);
    }
    // Forgets the records and empties the edit control.
    void clear() {
        run_on_thread([this] { SetWindowTextW(edit_, L""); });
        std::lock_guard lock(mutex_);
        keys_.clear();
        chars_.clear();
    }

    // Waits until `done` holds for the records (checked on every new one), at most `timeout`.
    bool wait_for(const std::function<bool(const std::vector<Key>&, const std::wstring&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(keys_, chars_); });
    }
    // Waits until the edit control holds `expected` (its text is read on every change).
    bool wait_for_text(const std::string& expected, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (text() == expected) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::unique_lock lock(mutex_);
            auto seen = serial_;
            changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return serial_ != seen; });
        }
    }

private:
    static constexpr UINT kRunMessage = WM_APP + 7;
    static constexpr UINT kPostedMessage = WM_APP + 8;

    static LRESULT CALLBACK frame_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == kRunMessage) {
            (*reinterpret_cast<const std::function<void()>*>(lparam))();
            return 0;
        }
        if (message == kPostedMessage) {
            auto* fn = reinterpret_cast<std::function<void()>*>(lparam);
            (*fn)();
            delete fn;
            return 0;
        }
        if (message == WM_COMMAND && HIWORD(wparam) == EN_CHANGE) {
            auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (self) self->text_changed();
            return 0;
        }
        if (message == WM_SETFOCUS) {
            auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (self && self->edit_) SetFocus(self->edit_);
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    static LRESULT CALLBACK edit_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        LRESULT result = CallWindowProcW(self->edit_base_, window, message, wparam, lparam);
        switch (message) {
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYUP:
        case WM_CHAR: {
            std::lock_guard lock(self->mutex_);
            if (message == WM_CHAR)
                self->chars_ += static_cast<wchar_t>(wparam);
            else
                self->keys_.push_back({static_cast<UINT>(wparam), message == WM_KEYUP || message == WM_SYSKEYUP});
            ++self->serial_;
            self->changed_.notify_all();
            break;
        }
        default:
            break;
        }
        return result;
    }

    void text_changed() {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            ++serial_;
            fn = on_change_;
        }
        changed_.notify_all();
        if (fn) fn();
    }

    void run() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof(cls);
        cls.lpfnWndProc = frame_proc;
        cls.hInstance = instance;
        cls.lpszClassName = L"MurelTestWindow";
        RegisterClassExW(&cls);  // already registered by an earlier window: fine
        window_ = CreateWindowExW(0, cls.lpszClassName, L"Murel test window", WS_OVERLAPPEDWINDOW, 40, 40, 500, 300,
                                  nullptr, nullptr, instance, nullptr);
        DWORD error = window_ ? 0 : GetLastError();
        if (window_) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
                                        0, 0, 480, 260, window_, nullptr, instance, nullptr);
            if (!edit) error = GetLastError();
            if (edit) {
                SetWindowLongPtrW(edit, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
                edit_base_ = reinterpret_cast<WNDPROC>(
                    SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(edit_proc)));
                edit_ = edit;
            }
            if (shown_) {
                ShowWindow(window_, SW_SHOW);
                UpdateWindow(window_);
            }
        }
        if (!edit_) {  // said in the test's output: `created()` only says that it failed
            std::string note = std::string("test window: ") + (window_ ? "its edit control" : "the window") +
                               " could not be made: error " + std::to_string(error) + "\n";
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
        }
        thread_id_ = GetCurrentThreadId();
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        changed_.notify_all();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (window_) DestroyWindow(window_);
    }

    bool shown_ = true;
    std::thread thread_;
    DWORD thread_id_ = 0;
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
    WNDPROC edit_base_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool started_ = false;
    std::vector<Key> keys_;
    std::wstring chars_;
    unsigned serial_ = 0;
    std::function<void()> on_change_;
};

}  // namespace murel::testing
