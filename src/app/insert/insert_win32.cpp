// The insertion on Windows: the foreground window and SetForegroundWindow, the token elevation of
// the foreground process, GetAsyncKeyState for the modifiers, SendInput for typing and Ctrl+V (every
// input carries the own-input marker, so the program's keyboard hook ignores it), and the Win32
// clipboard of clipboard_win32.cpp. Runs on the thread that calls `insert_text`; system errors are
// read and ignored.
#include "app/insert/win32.h"

#include "app/keys/own_input.h"

#include <thread>

namespace murel::app::insert {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kTypingPauseMs = 10;

HWND to_hwnd(WindowHandle window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }
WindowHandle to_handle(HWND window) { return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window)); }

// The token says elevated; false when it cannot be read.
bool token_elevated(HANDLE token) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

// Another process counts as elevated when it can be opened and its token either cannot be opened
// (which is what an elevated process answers a normal one) or says so.
bool process_elevated(DWORD process_id) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (!process) return false;
    bool elevated = true;
    HANDLE token = nullptr;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        elevated = token_elevated(token);
        CloseHandle(token);
    }
    CloseHandle(process);
    return elevated;
}

bool this_process_elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    bool elevated = token_elevated(token);
    CloseHandle(token);
    return elevated;
}

INPUT to_input(const KeyInput& key) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key.virtual_key;
    input.ki.wScan = key.scan;
    input.ki.dwFlags = key.flags;
    input.ki.time = 0;
    input.ki.dwExtraInfo = static_cast<ULONG_PTR>(keys::OWN_INPUT_MARKER);
    return input;
}

void send(const std::vector<KeyInput>& keys) {
    std::vector<INPUT> inputs;
    for (const auto& key : keys) inputs.push_back(to_input(key));
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

class Win32Desktop : public Desktop {
public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

    WindowHandle foreground_window() override { return to_handle(GetForegroundWindow()); }
    bool set_foreground_window(WindowHandle window) override { return SetForegroundWindow(to_hwnd(window)) != 0; }

    bool foreground_needs_clipboard() override {
        HWND foreground = GetForegroundWindow();
        if (!foreground) return false;
        DWORD process_id = 0;
        GetWindowThreadProcessId(foreground, &process_id);
        if (process_id == 0 || process_id == GetCurrentProcessId()) return false;
        return process_elevated(process_id) && !this_process_elevated();
    }

    bool modifiers_down() override {
        for (int key : {0x10, 0x12, 0x11, 0x5B, 0x5C})  // Shift, Alt, Ctrl, left and right Windows keys
            if (GetAsyncKeyState(key) & 0x8000) return true;
        return false;
    }

    TypedStrokes type_strokes(const std::vector<Stroke>& strokes) override {
        for (const auto& call : windows_typing_calls(strokes)) {
            send(call);
            Sleep(kTypingPauseMs);
        }
        return {strokes.size(), true};
    }
    // Every window pastes with Ctrl+V from the clipboard, the only selection Windows has.
    WindowKind focused_window_kind() override { return {}; }
    bool send_paste(PasteKey) override {
        send(windows_paste_inputs());
        return true;
    }

    std::optional<SavedClipboard> save_clipboard(Selection) override { return win32::save_clipboard(); }
    std::expected<std::uint32_t, ClipboardError> set_clipboard_text(Selection, std::string_view text) override {
        return insert::set_clipboard_text(text);
    }
    // A Windows paste is read from the clipboard's own copy; the fixed settle time is the whole wait.
    bool wait_for_paste(Selection, Clock::time_point) override { return true; }
    std::uint32_t clipboard_sequence(Selection) override {
        return static_cast<std::uint32_t>(GetClipboardSequenceNumber());
    }
    std::optional<std::string> clipboard_text(Selection) override { return win32::clipboard_text(); }
    void restore_clipboard(Selection, SavedClipboard saved, std::string_view) override {
        win32::restore_clipboard(saved);
    }
};

}  // namespace

std::unique_ptr<Desktop> open_desktop() { return std::make_unique<Win32Desktop>(); }

void insert_text(const ShowMessage& show, std::string_view text, InsertMethod method, WindowHandle target) {
    Win32Desktop desktop;
    insert_text_on(desktop, show, text, method, target);
}

WindowHandle foreground_window() { return to_handle(GetForegroundWindow()); }

// Windows keeps clipboard data after its writer ends: nothing to hand over.
void hand_over_clipboard(std::chrono::milliseconds) {}

void release_typing_keys() {}

}  // namespace murel::app::insert
