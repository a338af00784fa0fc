#pragma once
// The port the insertion decisions run over: the clock, the focus, the modifier keys, the key
// sender and the clipboard of one desktop. insert_win32.cpp and insert_x11.cpp implement it over
// the system; tests implement it with a recording double. One `Desktop` serves one insertion on the
// thread that opened it. No call throws; a system error is answered with the fall-back stated here.
#include "app/insert/insert.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murel::app::insert {

// One format of a saved clipboard, as the system gave it.
struct ClipboardFormat {
    std::uint32_t id = 0;  // Windows: the clipboard format number
    std::string target;    // X11: the target's atom name
    std::string type;      // X11: the name of the data's type atom
    int unit_bits = 8;     // X11: 8, 16 or 32 (32-bit items are kept as 4 bytes each)
    std::string bytes;
    bool operator==(const ClipboardFormat&) const = default;
};
// Every format in the order the clipboard gave them; empty when the clipboard was empty.
using SavedClipboard = std::vector<ClipboardFormat>;

// The largest clipboard block that is saved (64 MiB); larger ones, and empty ones, are skipped.
inline constexpr std::size_t MAX_SAVED_BLOCK = 67'108'864;

// One key stroke of a typed text: a line break (Enter) or one character.
struct Stroke {
    enum class Kind { Enter, Character };
    Kind kind = Kind::Character;
    char32_t character = 0;
    bool operator==(const Stroke&) const = default;
};

// What typing a list of strokes did: the first `count` strokes were sent (the next one could not be
// typed now and must go another way: X11 has no key code for its character that the window has
// surely handled its earlier keys of), and `every_key` is false when some stroke sent had no key at
// all (no key sender, no key for a character).
struct TypedStrokes {
    std::size_t count = 0;
    bool every_key = true;
    bool operator==(const TypedStrokes&) const = default;
};

// The selection a paste goes through: the clipboard, or (X11) the PRIMARY selection that some
// terminals paste from.
enum class Selection { Clipboard, Primary };
// The keys that make a window paste.
enum class PasteKey { CtrlV, CtrlShiftV, ShiftInsert };

// What the focused window is, as far as the insertion cares: how it pastes, and whether it is a
// terminal (where a control character typed or pasted would act as a command key).
struct WindowKind {
    PasteKey paste_key = PasteKey::CtrlV;
    Selection selection = Selection::Clipboard;
    bool terminal = false;
    std::string name;  // the terminal's name, for the log
    bool operator==(const WindowKind&) const = default;
};

class Desktop {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Desktop() = default;

    virtual Clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;

    // The focused top-level window (0: none) and the attempt to give it to `window` (false when the
    // system refused at once; the focus may still arrive later or never).
    virtual WindowHandle foreground_window() = 0;
    virtual bool set_foreground_window(WindowHandle window) = 0;
    // The focused window cannot receive this program's key events (Windows: it runs elevated and
    // this program does not); the text can only be left in the clipboard. Never on Linux.
    virtual bool foreground_needs_clipboard() = 0;
    // Shift, Alt, Ctrl or a Windows (Super) key is down.
    virtual bool modifiers_down() = 0;

    // What the focused window is (Windows: always a window that pastes with Ctrl+V).
    virtual WindowKind focused_window_kind() = 0;
    // Types the strokes into the focused window, paced as the system needs, in order until one that
    // cannot be typed now (see TypedStrokes).
    virtual TypedStrokes type_strokes(const std::vector<Stroke>& strokes) = 0;
    // Sends the paste key; false when it could not be sent.
    virtual bool send_paste(PasteKey key) = 0;

    // The selection's whole content; none when it could not be read at all. Windows has only the
    // clipboard: every call there is about it, whatever `selection` says.
    virtual std::optional<SavedClipboard> save_clipboard(Selection selection) = 0;
    virtual std::expected<std::uint32_t, ClipboardError> set_clipboard_text(Selection selection,
                                                                            std::string_view text) = 0;
    // Returns once the text written last has been fetched by the program of the window the paste
    // key went to (through any of its connections), the selection has changed owner, or `deadline`
    // has come. False when by then that program had not fetched the text and the selection still
    // had it: the paste key did nothing (a clipboard manager's copy does not count). Where the
    // system cannot tell (Windows), returns true at once.
    virtual bool wait_for_paste(Selection selection, Clock::time_point deadline) = 0;
    virtual std::uint32_t clipboard_sequence(Selection selection) = 0;
    // The selection's text now; none when it holds none or cannot be read.
    virtual std::optional<std::string> clipboard_text(Selection selection) = 0;
    // Makes `saved` the selection's content again (an empty list empties it), but only while the
    // selection still holds `inserted`: this program's own offer of it, or another owner's copy of
    // it (a clipboard manager's); a selection that another program took meanwhile is left alone
    // (X11 decides this at the moment of the restore; Windows trusts the caller's check). Failures
    // are silent.
    virtual void restore_clipboard(Selection selection, SavedClipboard saved, std::string_view inserted) = 0;
};

// The desktop of this system, for one insertion on the calling thread.
std::unique_ptr<Desktop> open_desktop();

// The insertion's decisions over any desktop (`insert_text` calls it with `open_desktop()`).
void insert_text_on(Desktop& desktop, const ShowMessage& show, std::string_view text, InsertMethod method,
                    WindowHandle target);

// ---- Timing of the insertion ----
inline constexpr std::chrono::milliseconds FOCUS_SETTLE{60};         // after asking for the focus
inline constexpr std::chrono::milliseconds FOCUS_GIVE_UP{300};       // the focus never came back
inline constexpr std::chrono::milliseconds MODIFIER_POLL{15};
inline constexpr std::chrono::milliseconds MODIFIER_WAIT_LIMIT{800};
inline constexpr std::chrono::milliseconds PASTE_SETTLE{350};        // never restore sooner
inline constexpr std::chrono::milliseconds PASTE_FETCH_LIMIT{2000};  // restore at the latest

// The longest the system's clipboard calls of one paste take together (saving the user's clipboard,
// writing the text, putting the user's back or reading the text back), from the limits of the
// system's clipboard code (clipboard_win32.cpp, clipboard_x11.cpp).
std::chrono::milliseconds clipboard_calls_limit();

// ---- Portable rules (tested as tables) ----

// The strokes of a UTF-8 text: "\r\n" and "\n" are one Enter each, a lone "\r" is the character
// U+000D, NUL produces nothing; invalid UTF-8 types U+FFFD.
std::vector<Stroke> typing_strokes(std::string_view text);

// Windows: one keyboard input of SendInput.
struct KeyInput {
    std::uint16_t virtual_key = 0;
    std::uint16_t scan = 0;  // the UTF-16 unit for KEYEVENTF_UNICODE
    std::uint32_t flags = 0;
    bool operator==(const KeyInput&) const = default;
};
inline constexpr std::uint32_t KEY_UP = 0x2;       // KEYEVENTF_KEYUP
inline constexpr std::uint32_t KEY_UNICODE = 0x4;  // KEYEVENTF_UNICODE

// Windows: the SendInput calls that type the strokes, at most two inputs a call: Enter is VK_RETURN
// down and up; a character is, per UTF-16 unit, the unit down and up with KEYEVENTF_UNICODE.
std::vector<std::vector<KeyInput>> windows_typing_calls(const std::vector<Stroke>& strokes);
// Windows: Ctrl+V as one call: Ctrl down, V down, V up, Ctrl up.
std::vector<KeyInput> windows_paste_inputs();

// The text as a terminal gets it, as one line: every line break ("\r\n", "\n" or a lone "\r") and
// every tab becomes a space, so no line runs before the user presses Enter, no terminal asks whether
// to paste several lines, and no tab asks the shell to complete a word; every other character that
// a terminal or shell takes as a command (C0 and C1 control characters, DEL) is left out.
std::string terminal_text(std::string_view text);

// X11: what a window is by its WM_CLASS (instance and class name, compared without case). Known
// terminals paste with their own keys: xterm, urxvt and other rxvt-based ones with Shift+Insert from
// PRIMARY; VTE terminals (GNOME Terminal, xfce4-terminal, LXTerminal, MATE Terminal, Tilix,
// Terminator, Guake, Sakura, ...), Konsole, QTerminal, Alacritty, kitty, WezTerm, st and Terminology
// with Ctrl+Shift+V from the clipboard. Any other window pastes with Ctrl+V.
WindowKind x11_window_kind(std::string_view instance, std::string_view class_name);

// X11: the keysym that types `character`: Latin-1 printable characters are their own keysyms; a
// tab is a space (the Tab key would move the focus out of a text field); carriage return, backspace,
// escape and delete the function keysyms of those keys; every other character its Unicode keysym
// 0x01000000 + code point.
std::uint32_t x11_keysym(char32_t character);

}  // namespace murel::app::insert
