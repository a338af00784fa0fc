#pragma once
// What the X11 files of the insertion share: a connection per thread (display_x11.h), the keyboard,
// and the CLIPBOARD selection served by the thread "murel-clipboard" (clipboard_x11.cpp). Included
// only by *_x11.cpp files.
#include "app/insert/desktop.h"
#include "app/insert/display_x11.h"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murel::app::insert::x11 {

// The keyboard as the insertion drives it through XTest (keyboard_x11.cpp), on the connection and
// thread of one insertion. Every key is announced to the keyboard hook before it is sent.
class Keyboard {
public:
    explicit Keyboard(Display* display);
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // Shift, Ctrl, Alt, AltGr or a Super key is down.
    bool modifiers_down();
    // Types each character with one key press: the key the layout gives it on its first or Shift
    // level (Shift held for the second; in the active group, else in another group, locked for the
    // key) when there is one, else a spare key code (one the layout leaves without keysyms) mapped to
    // the character's keysym; Enter for line breaks. Caps Lock, Shift Lock and any other locked
    // modifier but Num Lock are released meanwhile; afterwards they are locked again, and the user's
    // group locked again, where the user has not changed them meanwhile. A spare code keeps its
    // character after the insertion (see release_spare_keys), and takes another one only once the
    // window its last key went to is known to have handled that key: it answered a ping
    // (_NET_WM_PING) sent after it, fetched a paste sent after it (keys_handled), or is gone; and
    // codes change only while `window` has shown that it handled every key sent to it (a ping
    // answered, or a paste fetched that was sent during this insertion after its last key).
    // `window` is the focused top-level window (0: unknown). Typing stops before a character for
    // which no code can be had so (the count says where); every_key is false when some character
    // could not be typed at all (no XTest, no spare key code).
    TypedStrokes type(const std::vector<Stroke>& strokes, unsigned long window);
    // `window` has handled every key sent to it before `before` (it fetched a paste sent then).
    void keys_handled(unsigned long window, std::chrono::steady_clock::time_point before);
    // The paste key: Ctrl (and Shift) with the key that gives "v" (in the active group, else in the
    // first group that has one, locked for the key press; else the physical V key), or Shift+Insert;
    // false when the keyboard has no such key or no XTest.
    bool paste(PasteKey key);

private:
    bool ready();
    void press(unsigned code, bool down);
    void type_key(unsigned code, bool shift = false);
    // The window lists _NET_WM_PING among its protocols (and has not let a ping go unanswered).
    bool answers_pings(unsigned long window);
    // The window is still there: a window manager lists it, or it is a child of the root window.
    bool window_exists(unsigned long window);
    // Pings the window and waits at most `limit` for its answer: when it answers, the time the ping
    // was sent (it has handled every key sent before); none otherwise.
    std::optional<std::chrono::steady_clock::time_point> ping(unsigned long window,
                                                              std::chrono::steady_clock::duration limit);

    Display* display_;
    std::chrono::steady_clock::time_point started_;  // the insertion's start
    bool loaded_ = false;
    bool xtest_ = false;
    std::vector<unsigned> modifier_codes_;
    unsigned return_code_ = 0, control_code_ = 0, shift_code_ = 0, insert_code_ = 0, v_code_ = 0;
    int v_group_ = 0;  // the layout group in which v_code_ gives "v"
    // A key of the layout that gives a character: its code, group, and whether Shift is held.
    struct LayoutKey {
        unsigned code = 0;
        int group = 0;
        bool shift = false;
    };
    std::map<unsigned long, LayoutKey> layout_keys_;  // by keysym; the active group first
    bool spare_warned_ = false;
    unsigned long window_ = 0;  // the window typed into
    enum class Ping { Unknown, Answers, Silent };
    std::map<unsigned long, Ping> pings_;  // by window, for one typing
    bool root_watched_ = false;             // ping answers are selected on the root window
};

// At quit: gives the spare key codes this process mapped their empty mapping back, once the keys
// typed through them last have had time to be read. Opens a connection of its own; any thread.
void release_spare_keys();

// The root window property that lists the spare key codes a process has mapped: its process id,
// then the codes. A process that ends without emptying them (killed, crashed) leaves it behind, and
// the next one takes those codes back as spare.
inline constexpr const char* SPARE_KEYS_PROPERTY = "_MUREL_SPARE_KEYS";

// The CLIPBOARD and PRIMARY selections, served by one thread with its own connection, started on
// first use and kept for the life of the process. Every call may come from any thread; each waits for
// the clipboard thread.
namespace clipboard {
// Takes the selection with `text` (served as UTF8_STRING, STRING, TEXT and
// text/plain;charset=utf-8). Returns the selection's change count once this change has been counted.
std::expected<std::uint32_t, ClipboardError> set_text(Selection selection, std::string_view text);
// Every target of the current owner; an empty list when nobody owns the selection; none when the
// owner did not say what it offers.
std::optional<SavedClipboard> save(Selection selection);
// Serves `saved` as the selection (an empty list clears the selection), as the server's time stamp
// of this moment, when at that moment this process still owns the selection with its last text or
// another owner offers exactly `inserted`; a later owner keeps the selection.
void restore(Selection selection, SavedClipboard saved, std::string_view inserted);
// The number of the selection's owner changes seen (XFixes), including this process's own.
std::uint32_t sequence(Selection selection);
// At quit: when this process owns the CLIPBOARD, asks the desktop's clipboard manager to keep its
// content (SAVE_TARGETS to CLIPBOARD_MANAGER) and serves the manager's copy until it answers, at
// most `limit`.
enum class HandOver { NotOwner, NoManager, Saved, Refused, NoAnswer };
HandOver hand_over(std::chrono::milliseconds limit);
// The selection's text (UTF8_STRING, else STRING); none when it has none.
std::optional<std::string> text(Selection selection);
// Returns once the text of the selection's last `set_text` has been delivered to a program that
// plausibly took the paste for `window` (any reader when `window` is 0): the program that made the
// window or a window embedded in it (XEmbed: st in tabbed), as the X-Resource extension or the
// windows' _NET_WM_PID tell, or, after the paste key went at `paste_sent`, any reader that is not a
// clipboard manager (a program that reads the clipboard for another one: Wine's explorer.exe for a
// Windows program). A clipboard manager is a reader seen taking an offer of this process
// before its paste key or soon after the user's content was put back (managers read every new
// offer). Also returns when the selection has another owner or content (MovedOn), or `deadline`
// has come (NotTaken).
enum class Fetch { Taken, MovedOn, NotTaken };
Fetch wait_for_fetch(Selection selection, unsigned long window, std::chrono::steady_clock::time_point paste_sent,
                     std::chrono::steady_clock::time_point deadline);
// Before a paste key: returns once every program known to look at each new owner of the selection
// by itself has asked for the targets the last `set_text` offers and read the answer, and a short
// time more to take it in; at most `WATCHERS_LIMIT` (one that has not asked by then is not waited
// for again; one that asked but leaves its answers unread is waited for only until it asks). Such a
// program keeps a mirror of the clipboard that another program consults when its paste key comes:
// Wine's explorer.exe for the Windows programs, whose Ctrl+V does nothing while the mirror holds no
// text (a picture the user copied before).
// A watcher is a program seen asking for the targets of an offer of this process before its paste
// key, or of the user's content soon after it was put back; one that ends is forgotten.
void wait_for_watchers(Selection selection);
inline constexpr std::chrono::milliseconds WATCHERS_LIMIT{2000};
}  // namespace clipboard

}  // namespace murel::app::insert::x11
