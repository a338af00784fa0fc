// murel_receiver: a small X11 window that takes the keyboard focus and records what reaches it, so
// tests can check what a program typed or pasted into "the window that had the focus".
//
// Usage: murel_receiver [--out FILE] [--title TEXT] [--paste-delay MS | --paste-when FILE]
//                       [--copy-after-paste TEXT | --copy-back-after-paste] [--focus-child]
//                       [--read-when FILE] [--no-ping] [--paste-again MS] [--keep-clipboard]
//                       [--mirror MS]
//   --out FILE                 write the records to FILE instead of standard output
//   --title TEXT               the window's title (default "murel receiver")
//   --paste-delay MS           on Ctrl+V wait MS milliseconds before asking for the clipboard (a slow target)
//   --paste-when FILE          on Ctrl+V record "paste-key", then ask for the clipboard once FILE exists
//                              (a target that takes the text when the test says so)
//   --copy-after-paste TEXT    once a paste has arrived, put TEXT on the clipboard (another program copying)
//   --copy-back-after-paste    once a paste has arrived, put the pasted text on the clipboard again (a
//                              clipboard manager)
//   --focus-child              give the focus to a child window inside the window, as some toolkits do
//   --read-when FILE           once ready, read no event until FILE exists (a target that reads its keys,
//                              and the key map they need, late: a busy or stopped program)
//   --no-ping                  do not answer the window manager's pings (_NET_WM_PING), which it
//                              otherwise answers as toolkit windows do, in turn with the other events
//   --paste-again MS           after a paste has arrived, ask for the clipboard once more MS milliseconds
//                              later (a program that reads a paste twice, as browsers do)
//   --keep-clipboard           a clipboard manager: whenever another program takes the clipboard, read
//                              its text and take the clipboard with that same text (it looks every 20 ms)
//   --mirror MS                a program that pastes from its own copy of what the clipboard offers, as
//                              Wine's Windows programs do: MS milliseconds after each owner change (each
//                              one, in turn; and once as it starts) it asks the owner for its TARGETS;
//                              Ctrl+V asks for the text only when the targets read last offer
//                              UTF8_STRING, else it records "paste-failed"
//
// It maps its window, gives it the input focus and then writes one JSON object a line, flushed at once:
//   {"event":"ready","window":12345,"focus":12346}   mapped and focused; the X window id and the
//                                                focused window's id (the same without --focus-child)
//   {"event":"key","text":"ж"}                   a key press that types a character ("\n" for Enter/Return)
//   {"event":"modifier","key":"Shift_L","down":true}   a modifier key pressed or released
//   {"event":"paste","text":"..."}               Ctrl+V: the CLIPBOARD selection as UTF8_STRING (INCR read)
//   {"event":"paste-failed"}                     Ctrl+V, but the clipboard gave no text
//   {"event":"paste-key"}                        Ctrl+V arrived; the paste waits for the file (--paste-when)
//   {"event":"copied","text":"..."}              it now owns the clipboard (the --copy options)
//   {"event":"focus","in":false}                 the focus left (true: came back)
//   {"event":"ping"}                             it answered a ping (_NET_WM_PING), having read every
//                                                event before it
//   {"event":"targets","text":true}              its copy of what the clipboard offers was read again
//                                                (--mirror); text: whether it offers UTF8_STRING
// Keys are read through Xlib with the key map refreshed on every mapping change, so keys remapped on
// the fly read right. It runs until it is killed (SIGTERM) or its window is closed.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

FILE* out = stdout;

void record(const nlohmann::json& line) {
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

int ignore_error(Display*, XErrorEvent*) { return 0; }

bool is_modifier(KeySym sym) {
    return (sym >= XK_Shift_L && sym <= XK_Hyper_R) || sym == XK_ISO_Level3_Shift || sym == XK_Mode_switch;
}

struct Options {
    std::string title = "murel receiver";
    int paste_delay_ms = 0;
    std::optional<std::string> paste_when;
    std::optional<std::string> copy_after_paste;
    bool copy_back = false;
    bool focus_child = false;
    std::optional<std::string> read_when;
    bool ping = true;
    int paste_again_ms = -1;
    bool keep_clipboard = false;
    int mirror_ms = -1;
};

class Receiver {
public:
    Receiver(Display* display, Options options) : d_(display), options_(std::move(options)) {
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        utf8_ = XInternAtom(d_, "UTF8_STRING", False);
        targets_ = XInternAtom(d_, "TARGETS", False);
        incr_ = XInternAtom(d_, "INCR", False);
        paste_property_ = XInternAtom(d_, "MUREL_RECEIVER_PASTE", False);
        targets_property_ = XInternAtom(d_, "MUREL_RECEIVER_TARGETS", False);
        delete_window_ = XInternAtom(d_, "WM_DELETE_WINDOW", False);
        protocols_ = XInternAtom(d_, "WM_PROTOCOLS", False);
        ping_ = XInternAtom(d_, "_NET_WM_PING", False);
        // Read the key map through XKB from the start and follow its changes, as toolkits do.
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(d_, &opcode, &xkb_event_, &error, &major, &minor))
            XkbSelectEvents(d_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
        else
            xkb_event_ = -1;
        XSetWindowAttributes attributes{};
        attributes.background_pixel = WhitePixel(d_, DefaultScreen(d_));
        attributes.event_mask = KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask |
                                PropertyChangeMask | ExposureMask;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), 40, 40, 420, 160, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixel | CWEventMask, &attributes);
        XStoreName(d_, w_, options_.title.c_str());
        Atom protocols[] = {delete_window_, ping_};
        XSetWMProtocols(d_, w_, protocols, options_.ping ? 2 : 1);
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = True;
        XSetWMHints(d_, w_, &hints);
        focus_ = w_;
        if (options_.focus_child) {
            attributes.event_mask = KeyPressMask | KeyReleaseMask | FocusChangeMask;
            focus_ = XCreateWindow(d_, w_, 0, 0, 420, 160, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWBackPixel | CWEventMask, &attributes);
            XMapWindow(d_, focus_);
        }
        XMapRaised(d_, w_);
        int error_base = 0;
        if (options_.mirror_ms >= 0 && XFixesQueryExtension(d_, &fixes_event_, &error_base)) {
            XFixesSelectSelectionInput(d_, w_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
            mirror_due_.push_back(Clock::now());
        }
    }

    int run() {
        for (;;) {
            if (held()) {
                poll(nullptr, 0, 20);  // looked for again then
                continue;
            }
            while (!held() && XPending(d_)) {
                XEvent event;
                XNextEvent(d_, &event);
                if (!handle(event)) return 0;
            }
            int timeout = -1;
            if (options_.keep_clipboard) {
                // A new owner that is not this one: its text is read, then kept.
                const Window owner = XGetSelectionOwner(d_, clipboard_);
                if (owner == w_) kept_from_ = None;  // any owner after this one is a new one
                if (owner != None && owner != w_ && owner != kept_from_) {
                    kept_from_ = owner;
                    paste_time_ = CurrentTime;
                    request_paste();
                }
                timeout = 20;
            }
            if (!mirror_due_.empty() && !mirror_asking_) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(mirror_due_.front() - Clock::now()).count();
                if (left <= 0) {
                    mirror_due_.pop_front();
                    mirror_asking_ = true;
                    XDeleteProperty(d_, w_, targets_property_);
                    XConvertSelection(d_, clipboard_, targets_, targets_property_, w_, CurrentTime);
                    XFlush(d_);
                    continue;
                }
                timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            }
            if (paste_due_) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*paste_due_ - Clock::now()).count();
                if (left <= 0) {
                    if (options_.paste_when && access(options_.paste_when->c_str(), F_OK) != 0) {
                        paste_due_ = Clock::now() + std::chrono::milliseconds(20);  // looked for again then
                        continue;
                    }
                    request_paste();
                    continue;
                }
                timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            }
            pollfd fd{ConnectionNumber(d_), POLLIN, 0};
            poll(&fd, 1, timeout);
        }
    }

private:
    // Ready, and told to read nothing until the file exists.
    bool held() const { return ready_ && options_.read_when && access(options_.read_when->c_str(), F_OK) != 0; }

    bool handle(XEvent& event) {
        if (fixes_event_ >= 0 && event.type == fixes_event_ + XFixesSelectionNotify) {
            mirror_due_.push_back(Clock::now() + std::chrono::milliseconds(options_.mirror_ms));
            return true;
        }
        if (xkb_event_ >= 0 && event.type == xkb_event_) {
            auto& xkb = reinterpret_cast<XkbEvent&>(event);
            if (xkb.any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(&xkb.map);
            return true;
        }
        switch (event.type) {
        case MapNotify:
            if (!ready_ && event.xmap.window == w_) {
                XSetInputFocus(d_, focus_, RevertToParent, CurrentTime);
                XSync(d_, False);
                ready_ = true;
                record({{"event", "ready"}, {"window", w_}, {"focus", focus_}});
            }
            break;
        case MappingNotify: XRefreshKeyboardMapping(&event.xmapping); break;
        case FocusIn:
        case FocusOut:
            if (ready_ && event.xfocus.mode == NotifyNormal && event.xfocus.detail != NotifyInferior &&
                event.xfocus.detail != NotifyPointer)
                record({{"event", "focus"}, {"in", event.type == FocusIn}});
            break;
        case KeyPress:
        case KeyRelease: key(event.xkey); break;
        case SelectionNotify: selection_arrived(event.xselection); break;
        case PropertyNotify:
            if (incr_reading_ && event.xproperty.atom == paste_property_ && event.xproperty.state == PropertyNewValue)
                incr_piece();
            break;
        case SelectionRequest: serve(event.xselectionrequest); break;
        case SelectionClear: owned_text_.reset(); break;
        case ClientMessage:
            if (static_cast<Atom>(event.xclient.data.l[0]) == delete_window_) return false;
            if (options_.ping && event.xclient.message_type == protocols_ &&
                static_cast<Atom>(event.xclient.data.l[0]) == ping_ && event.xclient.window == w_) {
                XEvent answer = event;
                answer.xclient.window = DefaultRootWindow(d_);
                XSendEvent(d_, answer.xclient.window, False, SubstructureNotifyMask | SubstructureRedirectMask,
                           &answer);
                XFlush(d_);
                record({{"event", "ping"}});
            }
            break;
        case DestroyNotify: return false;
        default: break;
        }
        return true;
    }

    void key(XKeyEvent& event) {
        char buffer[64];
        KeySym sym = NoSymbol;
        XLookupString(&event, buffer, sizeof buffer, &sym, nullptr);
        if (is_modifier(sym)) {
            const char* name = XKeysymToString(sym);
            record({{"event", "modifier"}, {"key", name ? name : "?"}, {"down", event.type == KeyPress}});
            return;
        }
        if (event.type != KeyPress) return;
        if (event.state & ControlMask) {
            KeySym base = XkbKeycodeToKeysym(d_, static_cast<KeyCode>(event.keycode), 0, 0);
            if (sym == XK_v || sym == XK_V || base == XK_v) {
                if (options_.mirror_ms >= 0 && !mirror_text_) {
                    record({{"event", "paste-failed"}});
                    return;
                }
                paste_time_ = event.time;
                paste_due_ = Clock::now() + std::chrono::milliseconds(options_.paste_delay_ms);
                if (options_.paste_when) record({{"event", "paste-key"}});
            }
            return;
        }
        std::uint32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
        if (cp == 0) return;
        std::string text;
        if (cp == '\r') {
            text = "\n";
        } else {
            char utf8[8] = {};
            xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), utf8, sizeof utf8);
            text = utf8;
        }
        record({{"event", "key"}, {"text", text}});
    }

    void request_paste() {
        paste_due_.reset();
        XDeleteProperty(d_, w_, paste_property_);
        XConvertSelection(d_, clipboard_, utf8_, paste_property_, w_, paste_time_);
        XFlush(d_);
    }

    // Reads and deletes the paste property; none when it is missing.
    std::optional<std::pair<Atom, std::string>> take_property() {
        std::string bytes;
        Atom type = None;
        long offset = 0;
        for (;;) {
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_, w_, paste_property_, offset, 1L << 20, True, AnyPropertyType, &type, &format,
                                   &count, &after, &data) != Success ||
                type == None) {
                if (data) XFree(data);
                return std::nullopt;
            }
            std::size_t size = format == 32 ? count * sizeof(long) : count * (format / 8);
            bytes.append(reinterpret_cast<const char*>(data), size);
            offset += static_cast<long>(count * (format / 8) / 4);
            XFree(data);
            if (after == 0) return std::make_pair(type, bytes);
        }
    }

    void selection_arrived(const XSelectionEvent& event) {
        if (event.selection != clipboard_ || event.requestor != w_) return;
        if (event.target == targets_) {
            mirrored(event);
            return;
        }
        if (event.property == None) {
            record({{"event", "paste-failed"}});
            return;
        }
        auto value = take_property();
        if (!value) {
            record({{"event", "paste-failed"}});
            return;
        }
        if (value->first == incr_) {
            incr_reading_ = true;
            incr_text_.clear();
            return;
        }
        pasted(value->second);
    }

    void mirrored(const XSelectionEvent& event) {
        mirror_asking_ = false;
        mirror_text_ = false;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (event.property != None &&
            XGetWindowProperty(d_, w_, targets_property_, 0, 1024, True, XA_ATOM, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 32) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            mirror_text_ = std::find(atoms, atoms + count, utf8_) != atoms + count;
        }
        if (data) XFree(data);
        record({{"event", "targets"}, {"text", mirror_text_}});
    }

    void incr_piece() {
        auto value = take_property();
        if (!value) return;
        if (!value->second.empty()) {
            incr_text_ += value->second;
            return;
        }
        incr_reading_ = false;
        pasted(incr_text_);
    }

    void pasted(const std::string& text) {
        record({{"event", "paste"}, {"text", text}});
        if (options_.paste_again_ms >= 0 && !pasted_again_) {
            pasted_again_ = true;
            paste_due_ = Clock::now() + std::chrono::milliseconds(options_.paste_again_ms);
        }
        std::optional<std::string> copy = options_.copy_after_paste;
        if (options_.copy_back || options_.keep_clipboard) copy = text;
        if (!copy) return;
        owned_text_ = *copy;
        XSetSelectionOwner(d_, clipboard_, w_, paste_time_);
        XSync(d_, False);
        if (XGetSelectionOwner(d_, clipboard_) == w_) record({{"event", "copied"}, {"text", *copy}});
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        Atom property = request.property == None ? request.target : request.property;
        if (owned_text_ && request.selection == clipboard_) {
            if (request.target == targets_) {
                Atom list[] = {targets_, utf8_, XA_STRING};
                XChangeProperty(d_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), 3);
                reply.property = property;
            } else if (request.target == utf8_ || request.target == XA_STRING) {
                XChangeProperty(d_, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(owned_text_->data()),
                                static_cast<int>(owned_text_->size()));
                reply.property = property;
            }
        }
        XSendEvent(d_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
    }

    Display* d_;
    Options options_;
    Window w_ = None;
    Window focus_ = None;
    Atom clipboard_, utf8_, targets_, incr_, paste_property_, targets_property_, delete_window_, protocols_, ping_;
    int xkb_event_ = -1;
    bool ready_ = false;
    Time paste_time_ = CurrentTime;
    std::optional<Clock::time_point> paste_due_;
    bool incr_reading_ = false;
    std::string incr_text_;
    std::optional<std::string> owned_text_;
    bool pasted_again_ = false;
    Window kept_from_ = None;  // the owner whose text was kept last
    int fixes_event_ = -1;
    std::deque<Clock::time_point> mirror_due_;  // when to read what the clipboard offers, in turn
    bool mirror_asking_ = false;
    bool mirror_text_ = false;  // the targets read last offer UTF8_STRING
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "murel_receiver: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--out") {
            std::string path = value();
            out = std::fopen(path.c_str(), "w");
            if (!out) {
                std::fprintf(stderr, "murel_receiver: cannot write %s\n", path.c_str());
                return 2;
            }
        } else if (arg == "--title") {
            options.title = value();
        } else if (arg == "--paste-delay") {
            options.paste_delay_ms = std::atoi(value().c_str());
        } else if (arg == "--paste-when") {
            options.paste_when = value();
        } else if (arg == "--copy-after-paste") {
            options.copy_after_paste = value();
        } else if (arg == "--copy-back-after-paste") {
            options.copy_back = true;
        } else if (arg == "--focus-child") {
            options.focus_child = true;
        } else if (arg == "--read-when") {
            options.read_when = value();
        } else if (arg == "--no-ping") {
            options.ping = false;
        } else if (arg == "--paste-again") {
            options.paste_again_ms = std::atoi(value().c_str());
        } else if (arg == "--keep-clipboard") {
            options.keep_clipboard = true;
        } else if (arg == "--mirror") {
            options.mirror_ms = std::atoi(value().c_str());
        } else {
            std::fprintf(stderr, "murel_receiver: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    Display* display = XOpenDisplay(nullptr);
    // A busy server may turn a connection away for a moment (its queue of new connections is full).
    for (int attempt = 0; !display && attempt < 100; ++attempt) {
        poll(nullptr, 0, 20);
        display = XOpenDisplay(nullptr);
    }
    if (!display) {
        std::fprintf(stderr, "murel_receiver: no X display\n");
        return 1;
    }
    XSetErrorHandler(ignore_error);
    return Receiver(display, options).run();
}
