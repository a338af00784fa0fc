// The insertion on an X11 desktop. Focus: the window manager's _NET_ACTIVE_WINDOW when one runs,
// otherwise the input focus (XSetInputFocus). Modifiers: XQueryKeymap over the modifier keys found
// by their XKB names and keysyms. Typing: XTest presses of spare key codes (codes without any
// keysym) remapped to each character's keysym, so any character types whatever the layout; Enter
// for line breaks. Ctrl+V: Left Ctrl and the key that gives "v" (on a layout without Latin letters,
// the physical V key, AB04). Every key is announced to the keyboard hook before it is sent, so the
// hook knows it as the program's own. The clipboard is clipboard_x11.cpp's thread.
//
// Runs on the thread that calls `insert_text`, with a connection of its own for that one call.
// Without a display nothing is focused, no key is sent and writing the clipboard fails.
#include "app/insert/x11.h"

#include "app/keys/own_input.h"
#include "common/log.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

namespace murel::app::insert {

namespace x11 {

namespace {

constexpr std::string_view kTarget = "murel::win::insert";

int log_x_error(Display* display, XErrorEvent* error) noexcept {
    try {
        char text[256] = {};
        XGetErrorText(display, error->error_code, text, sizeof text);
        log::warn(kTarget, "X error: {} (request {}.{}, resource 0x{:x})", text, error->request_code, error->minor_code,
                  error->resourceid);
    } catch (...) {
    }
    return 0;
}

}  // namespace

Display* open_display() {
    Display* display = XOpenDisplay(nullptr);
    if (display) XSetErrorHandler(log_x_error);
    return display;
}

}  // namespace x11

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "murel::win::insert";
// A key code is remapped only this long after its last press: a program that reads its key map
// again on the mapping change then still finds the old keysym for the presses it has not read yet.
constexpr auto kRemapGuard = 100ms;
// Pause after each typed key, so the target keeps up.
constexpr auto kTypePause = 1ms;

std::vector<unsigned long> window_property(Display* display, Window window, Atom property, Atom type) {
    std::vector<unsigned long> values;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data && actual == type && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
}

// A window manager that keeps _NET_ACTIVE_WINDOW runs now (its check window points to itself).
bool manager_keeps_active_window(Display* display) {
    Window root = DefaultRootWindow(display);
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    auto checks = window_property(display, root, check, XA_WINDOW);
    if (checks.empty() || checks[0] == None) return false;
    auto self = window_property(display, checks[0], check, XA_WINDOW);
    if (self.empty() || self[0] != checks[0]) return false;
    auto supported = window_property(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM);
    Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    return std::find(supported.begin(), supported.end(), active) != supported.end();
}

// The child of the root window that holds `window`; 0 when the window is gone.
Window top_level(Display* display, Window window) {
    Window root = DefaultRootWindow(display);
    while (window != None && window != root) {
        Window root_return = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        if (parent == root) return window;
        window = parent;
    }
    return 0;
}

// Key codes by XKB key name ("LCTL", "AB04"), aliases included.
class KeyNames {
public:
    explicit KeyNames(Display* display) {
        desc_ = XkbGetMap(display, 0, XkbUseCoreKbd);
        if (desc_ && XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, desc_) != Success) {
            XkbFreeKeyboard(desc_, 0, True);
            desc_ = nullptr;
        }
    }
    ~KeyNames() {
        if (desc_) XkbFreeKeyboard(desc_, 0, True);
    }
    KeyNames(const KeyNames&) = delete;
    KeyNames& operator=(const KeyNames&) = delete;

    unsigned code(std::string_view name) const {
        if (!desc_ || !desc_->names || !desc_->names->keys) return 0;
        auto same = [&](const char* field) { return std::strncmp(field, name.data(), XkbKeyNameLength) == 0; };
        std::string real(name);
        for (int i = 0; i < desc_->names->num_key_aliases; ++i)
            if (same(desc_->names->key_aliases[i].alias))
                real.assign(desc_->names->key_aliases[i].real, strnlen(desc_->names->key_aliases[i].real, 4));
        for (int code = desc_->min_key_code; code <= desc_->max_key_code; ++code)
            if (std::strncmp(desc_->names->keys[code].name, real.c_str(), XkbKeyNameLength) == 0) return code;
        return 0;
    }

private:
    XkbDescPtr desc_ = nullptr;
};

class X11Desktop : public Desktop {
public:
    X11Desktop() : display_(x11::open_display()) {
        if (!display_) log::warn(kTarget, "no X display; text cannot be inserted");
    }
    ~X11Desktop() override {
        if (!display_) return;
        release_spare_codes();
        XCloseDisplay(display_);
    }

    Clock::time_point now() override { return Clock::now(); }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

    WindowHandle foreground_window() override {
        if (!display_) return 0;
        if (manager_keeps_active_window(display_)) {
            auto active = window_property(display_, DefaultRootWindow(display_),
                                          XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
            return active.empty() ? 0 : active[0];
        }
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus == None || focus == PointerRoot) return 0;
        return top_level(display_, focus);
    }

    bool set_foreground_window(WindowHandle window) override {
        if (!display_) return false;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) return false;
        if (manager_keeps_active_window(display_)) {
            // Asked as a pager would (source 2): window managers honour it without focus-stealing rules.
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display_, DefaultRootWindow(display_), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &event);
        } else {
            XRaiseWindow(display_, window);
            XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        }
        XSync(display_, False);
        return true;
    }

    bool foreground_needs_clipboard() override { return false; }

    bool modifiers_down() override {
        if (!display_) return false;
        load_keys();
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        return std::any_of(modifier_codes_.begin(), modifier_codes_.end(),
                           [&](unsigned code) { return (keys[code / 8] >> (code % 8)) & 1; });
    }

    void type_strokes(const std::vector<Stroke>& strokes) override {
        if (!ready_for_keys()) return;
        for (const auto& stroke : strokes) {
            unsigned code = stroke.kind == Stroke::Kind::Enter ? return_code_
                                                               : code_for(x11_keysym(stroke.character));
            if (code == 0) continue;
            tap(code);
            XSync(display_, False);
            sleep(kTypePause);
        }
    }

    void send_paste() override {
        if (!ready_for_keys() || control_code_ == 0 || v_code_ == 0) return;
        press(control_code_, true);
        press(v_code_, true);
        press(v_code_, false);
        press(control_code_, false);
        XSync(display_, False);
    }

    std::optional<SavedClipboard> save_clipboard() override { return x11::clipboard::save(); }
    std::expected<std::uint32_t, ClipboardError> set_clipboard_text(std::string_view text) override {
        return x11::clipboard::set_text(text);
    }
    void wait_for_paste(Clock::time_point deadline) override { x11::clipboard::wait_for_fetch(deadline); }
    std::uint32_t clipboard_sequence() override { return x11::clipboard::sequence(); }
    std::optional<std::string> clipboard_text() override { return x11::clipboard::text(); }
    void restore_clipboard(SavedClipboard saved) override { x11::clipboard::restore(std::move(saved)); }

private:
    void load_keys() {
        if (keys_loaded_) return;
        keys_loaded_ = true;
        KeyNames names(display_);
        for (auto name : {"LFSH", "RTSH", "LCTL", "RCTL", "LALT", "RALT", "LWIN", "RWIN"})
            if (unsigned code = names.code(name)) modifier_codes_.push_back(code);
        for (KeySym sym : {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L, XK_Alt_R, XK_Meta_L,
                           XK_Meta_R, XK_Super_L, XK_Super_R, XK_ISO_Level3_Shift})
            if (unsigned code = XKeysymToKeycode(display_, sym)) modifier_codes_.push_back(code);
        return_code_ = names.code("RTRN");
        if (!return_code_) return_code_ = XKeysymToKeycode(display_, XK_Return);
        control_code_ = names.code("LCTL");
        if (!control_code_) control_code_ = XKeysymToKeycode(display_, XK_Control_L);
        v_code_ = key_giving_v();
        if (!v_code_) v_code_ = names.code("AB04");

        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        int per_code = 0;
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        if (map) {
            for (int code = min_code; code <= max_code; ++code) {
                KeySym* syms = map + (code - min_code) * per_code;
                if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; }))
                    spare_.push_back({static_cast<unsigned>(code), NoSymbol, {}});
            }
            XFree(map);
        }
    }

    // The key that gives "v" in the active group, else in any group.
    unsigned key_giving_v() {
        XkbStateRec state{};
        int active = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        for (int pass = 0; pass < 2; ++pass)
            for (int code = min_code; code <= max_code; ++code)
                for (int group = 0; group < 4; ++group) {
                    if (pass == 0 && group != active) continue;
                    KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), group, 0);
                    if (sym == XK_v) return static_cast<unsigned>(code);
                }
        return 0;
    }

    bool ready_for_keys() {
        if (!display_) return false;
        if (!xtest_checked_) {
            xtest_checked_ = true;
            int event_base, error_base, major, minor;
            xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
            if (!xtest_) log::warn(kTarget, "the X server lacks XTest; keys cannot be sent");
        }
        load_keys();
        return xtest_;
    }

    void press(unsigned code, bool down) {
        keys::announce_own_key(code, down);
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    }

    void tap(unsigned code) {
        press(code, true);
        press(code, false);
        for (auto& spare : spare_)
            if (spare.code == code) spare.last_used = Clock::now();
    }

    // A key code that gives `keysym`: one of the spare codes already mapped to it, else the spare
    // code used least recently, remapped.
    unsigned code_for(KeySym keysym) {
        if (spare_.empty()) {
            if (!spare_warned_) log::warn(kTarget, "no spare key code; characters cannot be typed");
            spare_warned_ = true;
            return 0;
        }
        for (auto& spare : spare_)
            if (spare.keysym == keysym) return spare.code;
        auto oldest = std::min_element(spare_.begin(), spare_.end(),
                                       [](const Spare& a, const Spare& b) { return a.last_used < b.last_used; });
        if (oldest->keysym != NoSymbol) {
            auto wait = oldest->last_used + kRemapGuard - Clock::now();
            if (wait > Clock::duration::zero()) sleep(std::chrono::ceil<std::chrono::milliseconds>(wait));
        }
        // The same keysym on every level of two groups: Shift and the active group do not change it.
        KeySym syms[4] = {keysym, keysym, keysym, keysym};
        XChangeKeyboardMapping(display_, static_cast<int>(oldest->code), 4, syms, 1);
        XSync(display_, False);
        oldest->keysym = keysym;
        return oldest->code;
    }

    // Gives the spare codes back their empty mapping, once the target has read its last keys.
    void release_spare_codes() {
        bool used = std::any_of(spare_.begin(), spare_.end(), [](const Spare& s) { return s.keysym != NoSymbol; });
        if (!used) return;
        auto last = std::max_element(spare_.begin(), spare_.end(), [](const Spare& a, const Spare& b) {
                        return a.last_used < b.last_used;
                    })->last_used;
        auto wait = last + kRemapGuard - Clock::now();
        if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
        KeySym none = NoSymbol;
        for (auto& spare : spare_)
            if (spare.keysym != NoSymbol) XChangeKeyboardMapping(display_, static_cast<int>(spare.code), 1, &none, 1);
        XSync(display_, False);
    }

    struct Spare {
        unsigned code = 0;
        KeySym keysym = NoSymbol;
        Clock::time_point last_used;
    };

    Display* display_ = nullptr;
    bool keys_loaded_ = false;
    bool xtest_checked_ = false;
    bool xtest_ = false;
    bool spare_warned_ = false;
    std::vector<unsigned> modifier_codes_;
    unsigned return_code_ = 0, control_code_ = 0, v_code_ = 0;
    std::vector<Spare> spare_;
};

}  // namespace

std::unique_ptr<Desktop> open_desktop() { return std::make_unique<X11Desktop>(); }

void insert_text(const ShowMessage& show, std::string_view text, InsertMethod method, WindowHandle target) {
    auto desktop = open_desktop();
    insert_text_on(*desktop, show, text, method, target);
}

std::expected<std::uint32_t, ClipboardError> set_clipboard_text(std::string_view text) {
    return x11::clipboard::set_text(text);
}

WindowHandle foreground_window() {
    X11Desktop desktop;
    return desktop.foreground_window();
}

}  // namespace murel::app::insert
