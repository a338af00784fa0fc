#pragma once
// Text insertion: puts a dictated text into the window that had the keyboard focus when the
// dictation began, by pasting it through the clipboard (the user's clipboard is saved and put back
// afterwards) or by typing it as key events, and the clipboard writer that the "copy the last
// dictation" command uses as well.
//
// `insert_text` runs on the finisher thread, one text at a time; every wait is a sleep on that
// thread (a paste takes about 350 ms plus the modifier wait; typing about 10 ms a character on
// Windows). It never fails in a way the caller handles: what goes wrong is logged and, when the user
// must act (the clipboard could not be written, no key could be sent, no window took the pasted
// text), shown through the message callback. `set_clipboard_text` and `foreground_window` may be
// called from any thread.
//
// The system calls live in insert_win32.cpp / clipboard_win32.cpp (SendInput, SetForegroundWindow,
// token elevation, the Win32 clipboard) and insert_x11.cpp / clipboard_x11.cpp (XTest,
// _NET_ACTIVE_WINDOW, XQueryKeymap, WM_CLASS, the CLIPBOARD and PRIMARY selections served by a
// thread of its own); the decisions are in insert.cpp, over the `Desktop` port of desktop.h. On X11
// a terminal pastes with its own key (and xterm from PRIMARY) and gets no control character.
#include "app/store/settings.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace murel::app::insert {

// A top-level window: the HWND on Windows, the X window id on Linux; 0 is no window.
using WindowHandle = std::uint64_t;

// Why the clipboard could not be written.
struct ClipboardError {
    enum class Kind { Busy, Write };
    Kind kind = Kind::Write;
    std::string detail;  // for Write: the system's error text

    static ClipboardError busy() { return {Kind::Busy, {}}; }
    static ClipboardError write(std::string detail) { return {Kind::Write, std::move(detail)}; }

    // "the clipboard is busy", "the clipboard could not be written: {}".
    std::string display() const;
    bool operator==(const ClipboardError&) const = default;
};

// An overlay message the insertion asks the caller to show (the caller flashes it: `message`
// overlay with this text, icon and problem flag, for this long).
enum class MessageIcon { Copied, Warning };  // the overlay's "copied" and "warning" icons

struct InsertMessage {
    std::string text;
    MessageIcon icon = MessageIcon::Warning;
    bool problem = false;
    std::chrono::milliseconds duration{0};
    bool operator==(const InsertMessage&) const = default;
};

using ShowMessage = std::function<void(const InsertMessage&)>;

// "Copied: press Ctrl+V" (copied icon, not a problem, 4 s): the text was left in the clipboard.
InsertMessage copied_message();
// "Could not put the text in ({}). It is kept: tray icon → Copy last dictation" with the error's
// text (warning icon, a problem, 6 s). Where no tray shows the icon (`set_tray_shown`), the way that
// exists instead: "Could not put the text in ({}). It is kept: start Murel again → Diagnostics →
// Copy" (starting the program again brings its settings window forward).
InsertMessage failed_message(const ClipboardError& error);
// The same message for a text that could not be put in for another `reason`.
InsertMessage failed_message(std::string_view reason);
// Whether a tray shows the program's icon, and with it the menu item "Copy last dictation": true
// until told otherwise (Windows always has its notification area); the Linux shell says so as a tray
// host takes the icon or lets it go. Any thread.
void set_tray_shown(bool shown);
bool tray_shown();
// The reasons of that message besides the clipboard's errors.
inline constexpr std::string_view KEYS_NOT_SENT = "the keys could not be sent";
inline constexpr std::string_view PASTE_NOT_TAKEN = "the window did not take the pasted text";

// Puts `text` into `target` (0: whatever window has the focus) by `method`. `show` is called for the
// two messages above, on the calling thread; it may be empty.
void insert_text(const ShowMessage& show, std::string_view text, InsertMethod method, WindowHandle target);

// Writes `text` to the clipboard as its only content. Returns the clipboard's sequence number read
// right after the write (Linux: the count of clipboard owner changes seen by this process).
std::expected<std::uint32_t, ClipboardError> set_clipboard_text(std::string_view text);

// At quit: when this program still serves the clipboard (Linux, where a selection lives only as
// long as its owner), hands its content to the desktop's clipboard manager and waits for its copy
// (at most `limit`); with no manager nothing more happens. Windows keeps clipboard data by itself.
inline constexpr std::chrono::milliseconds CLIPBOARD_HAND_OVER_LIMIT{2000};
void hand_over_clipboard(std::chrono::milliseconds limit = CLIPBOARD_HAND_OVER_LIMIT);

// At quit: gives the key codes that typing mapped to characters the layout lacks (Linux, where they
// stay mapped from one insertion to the next) their empty mapping back. Nothing on Windows, which
// types characters as they are.
void release_typing_keys();

// How long a pasted text waits for its window to take it before the user's clipboard goes back:
// PASTE_FETCH_LIMIT, unless start-up's test mode stretched it (MUREL_TEST_PASTE_WAIT). Any thread.
std::chrono::milliseconds paste_fetch_limit();
void set_paste_fetch_limit(std::chrono::milliseconds limit);

// The longest one insertion can hold the user's clipboard: the focus given back, the modifier wait,
// the system's clipboard calls and the paste's fetch limit as it stands now. Quitting waits this
// long for a text being inserted, so the user's clipboard is back before the program ends (a typed
// text holds nothing of the user's; a long one may be cut short). Any thread.
std::chrono::milliseconds longest_insertion();

// The window that has the keyboard focus now (Windows: the foreground window; Linux: the desktop's
// active window, else the top-level window holding the input focus); 0 when there is none.
WindowHandle foreground_window();

}  // namespace murel::app::insert

template <>
struct fmt::formatter<murel::app::insert::ClipboardError> : fmt::formatter<std::string> {
    auto format(const murel::app::insert::ClipboardError& error, format_context& ctx) const {
        return fmt::formatter<std::string>::format(error.display(), ctx);
    }
};
