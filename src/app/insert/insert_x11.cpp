// The insertion on an X11 desktop. Focus: the window manager's _NET_ACTIVE_WINDOW when one runs,
// otherwise the input focus (XSetInputFocus); windows are compared as the application window that
// holds them, and a terminal is known by that window's WM_CLASS. Keys (modifiers, typing, the paste
// key): keyboard_x11.cpp. The clipboard and PRIMARY: clipboard_x11.cpp's thread.
//
// Runs on the thread that calls `insert_text`, with a connection of its own for that one call.
// Without a display nothing is focused, no key is sent and writing the clipboard fails.
#include "app/insert/x11.h"

#include "common/log.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <thread>

namespace murel::app::insert {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "murel::win::insert";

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

// The application window that holds `window`: the nearest ancestor (or itself) that a window
// manager gave WM_STATE, else the child of the root window; 0 when the window is gone. Focus windows
// and targets are compared in this form, so a focused child or a manager's frame is the same window
// as the application's top-level one.
Window client_window(Display* display, Window window) {
    Window root = DefaultRootWindow(display);
    Atom wm_state = XInternAtom(display, "WM_STATE", False);
    while (window != None && window != root) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success) {
            if (data) XFree(data);
            if (type != None) return window;
        }
        Window root_return = None, parent = None;
        Window* children = nullptr;
        unsigned int child_count = 0;
        if (!XQueryTree(display, window, &root_return, &parent, &children, &child_count)) return 0;
        if (children) XFree(children);
        if (parent == root) return window;
        window = parent;
    }
    return 0;
}

class X11Desktop : public Desktop {
public:
    X11Desktop() : display_(x11::open_display()) {
        if (display_)
            keyboard_.emplace(display_);
        else
            log::warn(kTarget, "no X display; text cannot be inserted");
    }
    ~X11Desktop() override {
        keyboard_.reset();
        if (display_) XCloseDisplay(display_);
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
        return client_window(display_, focus);
    }

    // The target in the form foreground_window() gives; unchanged when it is gone.
    WindowHandle normalized(WindowHandle window) {
        if (!display_ || window == 0) return window;
        Window client = client_window(display_, static_cast<Window>(window));
        return client ? client : window;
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

    bool modifiers_down() override { return keyboard_ && keyboard_->modifiers_down(); }

    // By the WM_CLASS of the focused window (the client window, which holds it), or of a terminal
    // embedded in it that has the keyboard focus (XEmbed: st in tabbed).
    WindowKind focused_window_kind() override {
        WindowHandle window = foreground_window();
        if (!display_ || window == 0) return {};
        WindowKind kind = class_kind(static_cast<Window>(window));
        if (kind.terminal) return kind;
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        // The focus window and its ancestors up to the focused top-level window.
        std::vector<Window> inside;
        for (Window at = focus; at != None && at != PointerRoot && at != static_cast<Window>(window);) {
            inside.push_back(at);
            Window root = None, parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display_, at, &root, &parent, &children, &count)) return kind;
            if (children) XFree(children);
            if (parent == root || parent == None) return kind;  // not inside it
            at = parent;
        }
        for (Window at : inside)
            if (WindowKind embedded = class_kind(at); embedded.terminal) return embedded;
        return kind;
    }
    TypedStrokes type_strokes(const std::vector<Stroke>& strokes) override {
        if (!keyboard_) return {strokes.size(), strokes.empty()};
        return keyboard_->type(strokes, foreground_window());
    }
    bool send_paste(PasteKey key) override {
        // A program that mirrors the clipboard for the window's (Wine's explorer.exe) must have seen
        // the text offered, or the window finds nothing to paste in its mirror.
        x11::clipboard::wait_for_watchers(offered_);
        pasted_into_ = foreground_window();
        // Taken before the key goes: a window may fetch the text before this call returns.
        paste_sent_ = Clock::now();
        return keyboard_ && keyboard_->paste(key);
    }

    std::optional<SavedClipboard> save_clipboard(Selection selection) override {
        return x11::clipboard::save(selection);
    }
    std::expected<std::uint32_t, ClipboardError> set_clipboard_text(Selection selection,
                                                                    std::string_view text) override {
        offered_ = selection;
        return x11::clipboard::set_text(selection, text);
    }
    bool wait_for_paste(Selection selection, Clock::time_point deadline) override {
        using x11::clipboard::Fetch;
        const Fetch fetch = x11::clipboard::wait_for_fetch(selection, pasted_into_, paste_sent_, deadline);
        // The window's program fetched a paste sent after every key typed into it so far: it has
        // handled those keys.
        if (fetch == Fetch::Taken && keyboard_) keyboard_->keys_handled(pasted_into_, paste_sent_);
        return fetch != Fetch::NotTaken;
    }
    std::uint32_t clipboard_sequence(Selection selection) override { return x11::clipboard::sequence(selection); }
    std::optional<std::string> clipboard_text(Selection selection) override {
        return x11::clipboard::text(selection);
    }
    void restore_clipboard(Selection selection, SavedClipboard saved, std::string_view inserted) override {
        x11::clipboard::restore(selection, std::move(saved), inserted);
    }

private:
    WindowKind class_kind(Window window) {
        XClassHint hint{};
        if (!XGetClassHint(display_, window, &hint)) return {};
        WindowKind kind = x11_window_kind(hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return kind;
    }

    Display* display_ = nullptr;
    std::optional<x11::Keyboard> keyboard_;
    Selection offered_ = Selection::Clipboard;  // the selection written last
    WindowHandle pasted_into_ = 0;  // the window the paste key went to
    Clock::time_point paste_sent_{};  // just before the paste key went
};

}  // namespace

std::unique_ptr<Desktop> open_desktop() { return std::make_unique<X11Desktop>(); }

void insert_text(const ShowMessage& show, std::string_view text, InsertMethod method, WindowHandle target) {
    X11Desktop desktop;
    insert_text_on(desktop, show, text, method, desktop.normalized(target));
}

std::expected<std::uint32_t, ClipboardError> set_clipboard_text(std::string_view text) {
    return x11::clipboard::set_text(Selection::Clipboard, text);
}

void hand_over_clipboard(std::chrono::milliseconds limit) {
    using x11::clipboard::HandOver;
    switch (x11::clipboard::hand_over(limit)) {
        case HandOver::NotOwner:
        case HandOver::NoManager: return;
        case HandOver::Saved: log::info(kTarget, "the clipboard was handed to the clipboard manager"); return;
        case HandOver::Refused: log::warn(kTarget, "the clipboard manager did not take the clipboard"); return;
        case HandOver::NoAnswer: log::warn(kTarget, "the clipboard manager did not answer in time"); return;
    }
}

void release_typing_keys() { x11::release_spare_keys(); }

WindowHandle foreground_window() {
    X11Desktop desktop;
    return desktop.foreground_window();
}

}  // namespace murel::app::insert
