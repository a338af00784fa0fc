// The keys an insertion sends through XTest: modifiers read with XQueryKeymap, characters typed one
// key press each (with the locked modifiers released meanwhile), the paste key (Ctrl+V,
// Ctrl+Shift+V, Shift+Insert). Keys are found by their XKB names and keysyms, so any layout works.
//
// A character the layout has on a key's first or Shift level goes through that key, with Shift
// held for the second level and, when only another group has it, that group locked for the key
// (the active group is preferred; a key with fewer groups than the active one gives the active
// group's character, as the server wraps the group into the key's range). Any other character goes
// through a spare key code (one the key map leaves empty), mapped to the character's keysym.
//
// A program looks a key up in the key map as it handles the key, which may be long after the key
// was sent (a busy or stopped program), and a program that reads the key map through Xlib fetches
// a changed code's mapping anew as it handles a key of it, whatever mapping the key was sent with.
// So a code whose last key the window may not have handled yet never takes another character: the
// spare codes are kept for the whole process (a code keeps its character after the insertion, until
// another character needs it, least recently used first, or the program quits), and a code takes
// another character only once the window its last key went to has answered a ping sent after that
// key (it handles its events in order), has fetched a paste sent after it (see insert.cpp), or is
// gone. When no code can be had so, typing stops before that character and says so: the insertion
// pastes it instead. Text typed again needs no proof at all.
//
// A program that reads the key map through Xlib also misses a change of it now and then when the
// change comes while it is looking keys up (it fetches the changed codes as it looks up a key, and
// a change noted during that fetch can be lost): it then reads a key of the changed code with the
// code's old character. So codes change only while the window typed into has handled every key
// sent to it, all at once before the next key, never between keys it may still be looking up. A
// window that answers pings shows so by its answer. One that answers none (st, xterm) gets the
// first character that needs a changed code pasted, and the codes change once it has fetched that
// paste: the keys it has handled then are Murel's and also the user's (a key pressed just before
// the insertion, which no other proof covers), so a fetch made during an earlier insertion does
// not count.
//
// The codes a text needs are mapped before the locks are released, where they fit: a window that
// reads the whole key map and lock state again when the map changes (kitty) then takes the state of
// that moment before the lock changes of the typing, and the user's locks and group come back as
// soon as the keys are sent. Only a code mapped in the middle of the typing makes the locks wait
// for the window's answer to a ping (kSettleLimit at most).
//
// The codes a process has mapped are listed on the root window (SPARE_KEYS_PROPERTY) before they
// change, so the codes of a process that ended without emptying them are taken back by the next one
// instead of being lost to the key map until the X server ends. A code left mapped after such an
// end is harmless meanwhile: the layout gave it no key of its own (at most a key that the layout
// leaves without a character types that one).
#include "app/insert/x11.h"

#include "app/keys/own_input.h"
#include "common/log.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <X11/Xatom.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>

namespace murel::app::insert::x11 {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "murel::win::insert";
// At quit: how long a window may take to read the last keys typed through the spare codes before
// they are emptied.
constexpr auto kQuitGuard = 500ms;
// How long a window that answers pings may take to answer one before a spare code of its keys is
// given another character; one that takes longer is treated as one that does not answer them for
// the rest of the insertion (its characters then go another way).
constexpr auto kPingLimit = 10s;
// How long the user's locks and group wait for the window's answer after a code was mapped in the
// middle of the typing (nothing but a window that reads the lock state again on a key map change
// depends on it), and how long a window other than the one typed into may take to answer before its
// codes are left to it.
constexpr auto kSettleLimit = 1s;
// Pause after each typed key, so the target keeps up.
constexpr auto kTypePause = 1ms;

// The core key map: `per_code` keysyms for each code from `min_code` to `max_code`.
struct KeyMap {
    int min_code = 0, max_code = 0, per_code = 0;
    std::vector<KeySym> syms;

    static KeyMap read(Display* display) {
        KeyMap map;
        XDisplayKeycodes(display, &map.min_code, &map.max_code);
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(map.min_code),
                                           map.max_code - map.min_code + 1, &map.per_code);
        if (!syms) return {};
        map.syms.assign(syms, syms + static_cast<std::size_t>(map.max_code - map.min_code + 1) * map.per_code);
        XFree(syms);
        return map;
    }
    std::span<const KeySym> row(int code) const {
        if (syms.empty() || code < min_code || code > max_code) return {};
        return std::span(syms).subspan(static_cast<std::size_t>(code - min_code) * per_code, per_code);
    }
};

bool empty_row(std::span<const KeySym> row) {
    return std::all_of(row.begin(), row.end(), [](KeySym s) { return s == NoSymbol; });
}

// The keysym of a row shaped as a spare code's mapping (the same keysym on both levels of two
// groups, nothing else); NoSymbol for any other row.
KeySym spare_keysym(std::span<const KeySym> row) {
    if (row.size() < 4 || row[0] == NoSymbol) return NoSymbol;
    for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i] != (i < 4 ? row[0] : NoSymbol)) return NoSymbol;
    return row[0];
}

struct Spare {
    unsigned code = 0;
    KeySym keysym = NoSymbol;
    Clock::time_point last_used{};  // the last key typed through it
    // The window that last key went to while it is not known to have handled it; 0 once it has.
    unsigned long unread_by = 0;
};

// The spare codes of the X server this process types on, shared by every insertion's connection.
struct SpareKeys {
    std::mutex mutex;
    std::string display;      // the server's name
    std::vector<Spare> keys;  // by code
    // The windows typed or pasted into lately: when the last key went to each, and when the last
    // paste key went that it has fetched since (it had handled every key before that one).
    struct Typed {
        Clock::time_point last_key{};
        Clock::time_point handled{};
    };
    std::map<unsigned long, Typed> typed;
    // A connection of its own that watches every window typed into end (`watched`): the server
    // gives a closed client's window ids to the next client, whose window must not be taken for
    // one that has yet to handle keys.
    Display* watch = nullptr;
    std::set<unsigned long> watched;
};

// Windows kept in SpareKeys::typed at most.
constexpr std::size_t kTypedWindowsKept = 32;

SpareKeys::Typed& typed_window(SpareKeys& spares, unsigned long window) {
    if (spares.typed.size() >= kTypedWindowsKept && !spares.typed.contains(window))
        spares.typed.erase(std::min_element(spares.typed.begin(), spares.typed.end(), [](const auto& a, const auto& b) {
            return std::max(a.second.last_key, a.second.handled) < std::max(b.second.last_key, b.second.handled);
        }));
    return spares.typed[window];
}

// Watches `window`'s end before a key goes to it; false when it is gone already.
bool watch_window(SpareKeys& spares, unsigned long window) {
    if (!spares.watch || spares.watched.contains(window)) return true;
    XSelectInput(spares.watch, window, StructureNotifyMask);
    // Selected while it existed, its end will be told.
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(spares.watch, window, &attributes)) return false;
    spares.watched.insert(window);
    return true;
}

SpareKeys& spare_keys() {
    static SpareKeys keys;
    return keys;
}

Atom spare_keys_atom(Display* display) { return XInternAtom(display, SPARE_KEYS_PROPERTY, False); }

// The process id and codes the root window's list names; none without a list.
std::optional<std::pair<long, std::set<unsigned>>> listed_spare_keys(Display* display) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::pair<long, std::set<unsigned>>> listed;
    if (XGetWindowProperty(display, DefaultRootWindow(display), spare_keys_atom(display), 0, 4096, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && count >= 1) {
        const auto* items = reinterpret_cast<const long*>(data);
        listed.emplace(items[0], std::set<unsigned>{});
        for (unsigned long i = 1; i < count; ++i) listed->second.insert(static_cast<unsigned>(items[i]));
    }
    if (data) XFree(data);
    return listed;
}

bool process_gone(long pid) { return pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH); }

// Lists this process and the codes it has mapped on the root window.
void list_spare_keys(Display* display, const SpareKeys& spares) {
    std::vector<long> items{static_cast<long>(::getpid())};
    for (const auto& spare : spares.keys)
        if (spare.keysym != NoSymbol) items.push_back(static_cast<long>(spare.code));
    XChangeProperty(display, DefaultRootWindow(display), spare_keys_atom(display), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
}

// Brings the spare codes in line with the server's key map as it is now: empty codes are spare;
// codes this process mapped stay its own while they still hold a spare code's mapping; codes listed
// by an ended process (or an earlier run of this one) with such a mapping are taken back; every
// other code belongs to the layout (which may have been loaded again meanwhile) or to another
// program.
void refresh_spare_keys(SpareKeys& spares, Display* display) {
    if (spares.display != DisplayString(display)) {
        spares.display = DisplayString(display);
        spares.keys.clear();
        spares.typed.clear();
        spares.watched.clear();
        if (spares.watch) XCloseDisplay(spares.watch);
        spares.watch = open_display();
    }
    // Windows typed into that have ended since: their keys need no proof any more.
    if (spares.watch) {
        XSync(spares.watch, False);
        while (XPending(spares.watch) > 0) {
            XEvent event;
            XNextEvent(spares.watch, &event);
            if (event.type != DestroyNotify || !spares.watched.erase(event.xdestroywindow.window)) continue;
            const unsigned long gone = event.xdestroywindow.window;
            spares.typed.erase(gone);
            for (auto& spare : spares.keys)
                if (spare.unread_by == gone) spare.unread_by = 0;
        }
    }
    const KeyMap map = KeyMap::read(display);
    std::optional<std::set<unsigned>> adoptable;
    std::vector<Spare> keys;
    for (int code = map.min_code; code <= map.max_code && !map.syms.empty(); ++code) {
        auto row = map.row(code);
        auto known = std::find_if(spares.keys.begin(), spares.keys.end(),
                                  [&](const Spare& s) { return s.code == static_cast<unsigned>(code); });
        Clock::time_point last_used = known != spares.keys.end() ? known->last_used : Clock::time_point{};
        unsigned long unread_by = known != spares.keys.end() ? known->unread_by : 0;
        if (empty_row(row)) {
            keys.push_back({static_cast<unsigned>(code), NoSymbol, last_used, unread_by});
            continue;
        }
        KeySym keysym = spare_keysym(row);
        if (keysym == NoSymbol) continue;
        if (known == spares.keys.end() || known->keysym == NoSymbol) {
            if (!adoptable) {
                auto listed = listed_spare_keys(display);
                adoptable.emplace();
                if (listed && (listed->first == ::getpid() || process_gone(listed->first)))
                    adoptable = std::move(listed->second);
            }
            if (!adoptable->contains(static_cast<unsigned>(code))) continue;
        }
        keys.push_back({static_cast<unsigned>(code), keysym, last_used, unread_by});
    }
    spares.keys = std::move(keys);
}

// Gives `spare` the keysym; its last key must be known to have been handled (or there is none).
void map_spare(Display* display, SpareKeys& spares, Spare& spare, KeySym keysym) {
    spare.keysym = keysym;
    spare.unread_by = 0;
    // Listed before the change, so a process that ends right after it leaves the code findable.
    if (keysym != NoSymbol) list_spare_keys(display, spares);
    // The same keysym on both levels of two groups: neither Shift nor the active group changes it.
    KeySym syms[4] = {keysym, keysym, keysym, keysym};
    XChangeKeyboardMapping(display, static_cast<int>(spare.code), keysym == NoSymbol ? 1 : 4, syms, 1);
}

// The group of `code`'s own that the keyboard's `group` selects, as the server finds it: a key with
// fewer groups wraps the group into its range (or clamps or redirects it, as the key says); -1 for a
// key without groups.
int group_of_key(XkbDescPtr xkb, int code, int group) {
    const int groups = XkbKeyNumGroups(xkb, code);
    if (groups <= 0) return -1;
    if (group < groups) return group;
    const unsigned char info = XkbKeyGroupInfo(xkb, code);
    switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return groups - 1;
    case XkbRedirectIntoRange: {
        const int redirect = XkbOutOfRangeGroupNumber(info);
        return redirect < groups ? redirect : 0;
    }
    default: return group % groups;
    }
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
        // Key names are four bytes, padded with NULs.
        char real[XkbKeyNameLength] = {};
        std::memcpy(real, name.data(), std::min<std::size_t>(name.size(), XkbKeyNameLength));
        for (int i = 0; i < desc_->names->num_key_aliases; ++i)
            if (std::memcmp(desc_->names->key_aliases[i].alias, real, XkbKeyNameLength) == 0)
                std::memcpy(real, desc_->names->key_aliases[i].real, XkbKeyNameLength);
        for (int code = desc_->min_key_code; code <= desc_->max_key_code; ++code)
            if (std::memcmp(desc_->names->keys[code].name, real, XkbKeyNameLength) == 0)
                return static_cast<unsigned>(code);
        return 0;
    }

private:
    XkbDescPtr desc_ = nullptr;
};

// Releases the locked modifiers that change what a key types (Caps Lock's Lock, Shift Lock's Shift,
// a locked Control, Alt, AltGr or level) while it lives, and, when asked, locks another layout
// group; Num Lock stays, as typing uses no keypad key. Requests on one connection are carried out in
// order, so every key sent in between is sent in this state. Afterwards it puts back only what it
// changed and the user has not changed since: the server's state notices tell a change made with a
// key (the user's) from one made by a request (this one's).
class KeyState {
public:
    explicit KeyState(Display* display, std::optional<int> group = std::nullopt) : display_(display) {
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor)) {
            constexpr unsigned long kLocks = XkbModifierLockMask | XkbGroupLockMask;
            XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, kLocks, kLocks);
        } else {
            xkb_event_ = -1;
        }
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return;
        const unsigned num_lock = XkbKeysymToModifiers(display_, XK_Num_Lock);
        locked_at_start_ = state.locked_mods;
        released_ = state.locked_mods & ~num_lock & 0xFF;
        if (released_) XkbLockModifiers(display_, XkbUseCoreKbd, released_, 0);
        group_ = state.locked_group;
        if (group) lock_group(*group);
    }
    // Locks `group` for the keys sent next.
    void lock_group(int group) {
        if (group == group_) return;
        if (!user_group_) user_group_ = group_;
        group_ = group;
        XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group));
    }
    int group() const { return group_; }
    ~KeyState() {
        if (!released_ && !user_group_) return;
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return;
        unsigned user_locks = 0;
        bool user_group = false;
        unsigned locked = locked_at_start_;
        XEvent event;
        while (xkb_event_ >= 0 && XCheckTypedEvent(display_, xkb_event_, &event)) {
            const auto& notice = reinterpret_cast<const XkbStateNotifyEvent&>(event);
            if (notice.xkb_type != XkbStateNotify) continue;
            // A change that no request made came from a key (a request's notice names it).
            if (notice.req_major == 0) {
                user_locks |= locked ^ notice.locked_mods;
                user_group = user_group || (notice.changed & XkbGroupLockMask);
            }
            locked = notice.locked_mods;
        }
        const unsigned relock = released_ & ~state.locked_mods & ~user_locks;
        if (relock) XkbLockModifiers(display_, XkbUseCoreKbd, relock, relock);
        if (user_group_ && !user_group && state.locked_group == group_)
            XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(*user_group_));
        if (xkb_event_ >= 0) XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask, 0);
        XSync(display_, False);
    }
    KeyState(const KeyState&) = delete;
    KeyState& operator=(const KeyState&) = delete;
    // Something was released or locked, so something may come back.
    bool changed() const { return released_ || user_group_; }

private:
    Display* display_;
    int xkb_event_ = -1;
    unsigned locked_at_start_ = 0;
    unsigned released_ = 0;
    std::optional<int> user_group_;  // the group the user had, once another one was locked
    int group_ = 0;                  // the locked group as this object left it
};

}  // namespace

Keyboard::Keyboard(Display* display) : display_(display), started_(std::chrono::steady_clock::now()) {}

bool Keyboard::ready() {
    if (loaded_) return xtest_;
    loaded_ = true;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
    if (!xtest_) log::warn(kTarget, "the X server lacks XTest; keys cannot be sent");

    KeyNames names(display_);
    for (auto name : {"LFSH", "RTSH", "LCTL", "RCTL", "LALT", "RALT", "LWIN", "RWIN"})
        if (unsigned code = names.code(name)) modifier_codes_.push_back(code);
    for (KeySym sym : {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R,
                       XK_Super_L, XK_Super_R, XK_ISO_Level3_Shift})
        if (unsigned code = XKeysymToKeycode(display_, sym)) modifier_codes_.push_back(code);
    return_code_ = names.code("RTRN");
    if (!return_code_) return_code_ = XKeysymToKeycode(display_, XK_Return);
    control_code_ = names.code("LCTL");
    if (!control_code_) control_code_ = XKeysymToKeycode(display_, XK_Control_L);
    shift_code_ = names.code("LFSH");
    if (!shift_code_) shift_code_ = XKeysymToKeycode(display_, XK_Shift_L);
    insert_code_ = names.code("INS");
    if (!insert_code_) insert_code_ = XKeysymToKeycode(display_, XK_Insert);

    XkbStateRec state{};
    int active = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    // Every character the layout has on a key's first or Shift level, in any group: the active
    // group first, then the others (which are locked for the key). A code shaped as a spare code's
    // mapping is left to the spare codes.
    const KeyMap map = KeyMap::read(display_);
    const unsigned num_lock = XkbKeysymToModifiers(display_, XK_Num_Lock);
    if (XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
        // The keyboard's groups: as many as its keys have at most.
        int keyboard_groups = 1;
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
            keyboard_groups = std::max(keyboard_groups, int{XkbKeyNumGroups(xkb, code)});
        std::vector<int> groups{active};
        for (int group = 0; group < keyboard_groups; ++group)
            if (group != active) groups.push_back(group);
        for (int group : groups)
            for (int level : {0, 1})
                for (int code = std::max(min_code, int{xkb->min_key_code});
                     code <= std::min(max_code, int{xkb->max_key_code}); ++code) {
                    const int key_group = group_of_key(xkb, code, group);
                    if (key_group < 0 || spare_keysym(map.row(code)) != NoSymbol) continue;
                    const XkbKeyTypePtr type = XkbKeyKeyType(xkb, code, key_group);
                    // Num Lock stays locked: a key whose level it changes (the keypad) is left out.
                    if (!type || (type->mods.mask & num_lock) || level >= type->num_levels) continue;
                    bool reachable = level == 0;
                    for (int i = 0; i < type->map_count && !reachable; ++i)
                        reachable = type->map[i].active && type->map[i].mods.mask == ShiftMask &&
                                    type->map[i].level == level;
                    const KeySym sym = XkbKeySymEntry(xkb, code, level, key_group);
                    if (reachable && sym != NoSymbol)
                        layout_keys_.emplace(sym, LayoutKey{static_cast<unsigned>(code), group, level == 1});
                }
        XkbFreeKeyboard(xkb, 0, True);
    }
    // Ctrl+V: the key that gives "v" in the active group, else the first group that has one (a
    // Latin layout beside a Cyrillic one), which is locked while the paste key goes; else the
    // physical V key of a layout without Latin letters. A window that matches its paste key by the
    // character would take "м" for another key.
    if (auto v = layout_keys_.find(XK_v); v != layout_keys_.end() && !v->second.shift) {
        v_code_ = v->second.code;
        v_group_ = v->second.group;
    }
    if (!v_code_) {
        v_code_ = names.code("AB04");
        v_group_ = active;
    }

    return xtest_;
}

bool Keyboard::modifiers_down() {
    ready();
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    return std::any_of(modifier_codes_.begin(), modifier_codes_.end(),
                       [&](unsigned code) { return (keys[code / 8] >> (code % 8)) & 1; });
}

void Keyboard::press(unsigned code, bool down) {
    keys::announce_own_key(code, down);
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
}

void Keyboard::type_key(unsigned code, bool shift) {
    if (code == 0) return;
    if (shift) press(shift_code_, true);
    press(code, true);
    press(code, false);
    if (shift) press(shift_code_, false);
    XSync(display_, False);
    std::this_thread::sleep_for(kTypePause);
}

bool Keyboard::answers_pings(unsigned long window) {
    auto [known, added] = pings_.try_emplace(window, Ping::Unknown);
    if (known->second == Ping::Unknown) {
        Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
        Atom* listed = nullptr;
        int count = 0;
        bool answers = XGetWMProtocols(display_, window, &listed, &count) &&
                       std::find(listed, listed + count, ping) != listed + count;
        if (listed) XFree(listed);
        known->second = answers ? Ping::Answers : Ping::Silent;
    }
    return known->second == Ping::Answers;
}

bool Keyboard::window_exists(unsigned long window) {
    Window root = DefaultRootWindow(display_);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display_, root, XInternAtom(display_, "_NET_CLIENT_LIST", False), 0, 1 << 16, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        auto* windows = reinterpret_cast<unsigned long*>(data);
        found = std::find(windows, windows + count, window) != windows + count;
    }
    if (data) XFree(data);
    if (found) return true;
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int child_count = 0;
    if (XQueryTree(display_, root, &root_return, &parent, &children, &child_count) && children) {
        found = std::find(children, children + child_count, window) != children + child_count;
        XFree(children);
    }
    return found;
}

std::optional<Clock::time_point> Keyboard::ping(unsigned long window, Clock::duration limit) {
    if (!answers_pings(window)) return std::nullopt;
    Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
    Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
    if (!root_watched_) {
        // The answer goes to the root window, with the mask of the toolkit's choice: GTK and most
        // others SubstructureNotify, Qt StructureNotify (with SubstructureRedirect, which only the
        // window manager can select).
        XSelectInput(display_, DefaultRootWindow(display_), StructureNotifyMask | SubstructureNotifyMask);
        root_watched_ = true;
    }
    // The window handles its events in order: once it answers, it has handled every key sent before.
    static std::atomic<long> tokens{0};
    const auto sent = Clock::now();
    const long token = ++tokens;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = token;  // the time stamp field, which the answer carries back
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
    for (const auto deadline = sent + limit;;) {
        // Only the answer is taken from the queue: the lock changes stay there for KeyState.
        XEvent answer;
        while (XCheckTypedEvent(display_, ClientMessage, &answer)) {
            if (answer.xclient.message_type == protocols && static_cast<Atom>(answer.xclient.data.l[0]) == ping &&
                answer.xclient.data.l[1] == token)
                return sent;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
    log::warn(kTarget, "window 0x{:x} did not answer a ping within {} ms", window,
              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    pings_[window] = Ping::Silent;
    return std::nullopt;
}

namespace {

// The keys typed into `window` before `before` have been handled.
void mark_handled(SpareKeys& spares, unsigned long window, Clock::time_point before) {
    for (auto& spare : spares.keys)
        if (spare.unread_by == window && spare.last_used < before) spare.unread_by = 0;
    if (window == 0) return;
    auto& typed = typed_window(spares, window);
    if (typed.last_key < before) typed.handled = std::max(typed.handled, before);
}

// Codes whose last key went to no window that still exists need no proof.
void forget_gone(SpareKeys& spares, const std::function<bool(unsigned long)>& exists) {
    std::map<unsigned long, bool> known;
    for (auto& spare : spares.keys) {
        if (spare.unread_by == 0) continue;
        auto [found, added] = known.try_emplace(spare.unread_by, false);
        if (added) found->second = exists(spare.unread_by);
        if (!found->second) spare.unread_by = 0;
    }
}

// A spare code that may take a new character: an empty one, else the least recently used one whose
// last key has been handled, with the codes of windows that are gone (`exists`) and of windows that
// answer a ping (`ask`: when the ping was sent) counted as handled; none when every code's last key
// may still be unhandled. Codes holding a keysym of `keep` are not taken.
Spare* free_code(SpareKeys& spares, const std::set<unsigned long>& keep,
                 const std::function<bool(unsigned long)>& exists,
                 const std::function<std::optional<Clock::time_point>(unsigned long)>& ask) {
    auto candidate = [&]() -> Spare* {
        Spare* best = nullptr;
        for (auto& spare : spares.keys) {
            if (spare.keysym != NoSymbol && (spare.unread_by != 0 || keep.contains(spare.keysym))) continue;
            if (!best || std::pair(spare.keysym != NoSymbol, spare.last_used) <
                             std::pair(best->keysym != NoSymbol, best->last_used))
                best = &spare;
        }
        return best;
    };
    if (Spare* spare = candidate()) return spare;
    forget_gone(spares, exists);
    if (Spare* spare = candidate()) return spare;
    // Ask the windows whose keys may be unhandled, the one of the oldest key first.
    std::vector<const Spare*> waiting;
    for (const auto& spare : spares.keys)
        if (spare.unread_by != 0 && !keep.contains(spare.keysym)) waiting.push_back(&spare);
    std::sort(waiting.begin(), waiting.end(), [](const Spare* a, const Spare* b) { return a->last_used < b->last_used; });
    std::set<unsigned long> asked;
    for (const Spare* spare : waiting) {
        const unsigned long window = spare->unread_by;
        if (window == 0 || !asked.insert(window).second) continue;
        if (auto sent = ask(window)) mark_handled(spares, window, *sent);
        if (Spare* free = candidate()) return free;
    }
    return nullptr;
}

}  // namespace

TypedStrokes Keyboard::type(const std::vector<Stroke>& strokes, unsigned long window) {
    if (!ready()) return {strokes.size(), strokes.empty()};
    window_ = window;
    auto& spares = spare_keys();
    std::lock_guard lock(spares.mutex);
    refresh_spare_keys(spares, display_);
    // A window gone already is an unknown one: its id may be the next client's.
    if (window_ != 0 && !watch_window(spares, window_)) window_ = 0;
    auto is_spare = [&](unsigned code) {
        return std::any_of(spares.keys.begin(), spares.keys.end(), [&](const Spare& s) { return s.code == code; });
    };
    auto layout_key = [&](KeySym keysym) -> const LayoutKey* {
        auto found = layout_keys_.find(keysym);
        if (found == layout_keys_.end() || is_spare(found->second.code) || (found->second.shift && !shift_code_))
            return nullptr;
        return &found->second;
    };
    auto held = [&](KeySym keysym) {
        return std::find_if(spares.keys.begin(), spares.keys.end(), [&](const Spare& s) { return s.keysym == keysym; });
    };
    // The characters that go through spare codes get their codes now, in the order of their first
    // key, while codes can be had without taking one that a character needed sooner holds: before
    // the locks change. Of a text with more such characters than codes, a code holding one needed
    // only later goes to one needed sooner.
    std::vector<KeySym> wanted;
    std::set<unsigned long> seen;
    for (const auto& stroke : strokes) {
        if (stroke.kind != Stroke::Kind::Character) continue;
        KeySym keysym = x11_keysym(stroke.character);
        if (!layout_key(keysym) && seen.insert(keysym).second) wanted.push_back(keysym);
    }
    const std::set<unsigned long> sooner(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(
                                                                                std::min(wanted.size(), spares.keys.size())));
    auto exists = [this](unsigned long w) { return window_exists(w); };
    // The window typed into now would have to handle the keys before a paste in their place too;
    // another window only frees its codes sooner.
    auto ask = [this](unsigned long w) { return ping(w, w == window_ ? kPingLimit : kSettleLimit); };
    // Whether the codes may change now: the window typed into has handled every key sent to it.
    // A window that answers pings shows so as a code is needed (free_code asks it); one that does
    // not has fetched a paste sent during this insertion after the last key typed into it; an
    // unknown window can show nothing: the codes change as they are needed.
    auto idle = [&] {
        if (window_ == 0 || answers_pings(window_)) return true;
        auto typed = spares.typed.find(window_);
        return typed != spares.typed.end() && typed->second.handled > typed->second.last_key &&
               typed->second.handled >= started_;
    };
    bool mapped = false;
    for (KeySym keysym : wanted) {
        if (held(keysym) != spares.keys.end()) continue;
        if (!mapped && !idle()) break;
        Spare* spare = free_code(spares, sooner, exists, ask);
        if (!spare) break;
        map_spare(display_, spares, *spare, keysym);
        mapped = true;
    }
    if (mapped) XSync(display_, False);

    // Caps Lock turns the case of every letter a key gives, the spare codes' ones too (a code mapped
    // to one letter is read as a letter pair, which the lock shifts); Shift Lock changes digits and
    // punctuation as well. The locks are released for the typing and locked again afterwards: each
    // key event carries the lock state it was sent with, so a window that reads its keys late still
    // reads them unlocked.
    KeyState unlocked(display_);
    TypedStrokes typed{strokes.size(), true};
    bool remapped = false;
    auto sent = [&] {
        if (window_ != 0) typed_window(spares, window_).last_key = Clock::now();
    };
    for (std::size_t i = 0; i < strokes.size(); ++i) {
        const auto& stroke = strokes[i];
        if (stroke.kind == Stroke::Kind::Enter) {
            typed.every_key = typed.every_key && return_code_ != 0;
            type_key(return_code_);
            sent();
            continue;
        }
        KeySym keysym = x11_keysym(stroke.character);
        if (const LayoutKey* key = layout_key(keysym)) {
            unlocked.lock_group(key->group);
            type_key(key->code, key->shift);
            sent();
            continue;
        }
        auto spare = held(keysym);
        if (spare == spares.keys.end()) {
            if (spares.keys.empty()) {
                if (!spare_warned_) log::warn(kTarget, "no spare key code; some characters cannot be typed");
                spare_warned_ = true;
                typed.every_key = false;
                continue;
            }
            Spare* free = idle() ? free_code(spares, {}, exists, ask) : nullptr;
            if (!free) {
                // Every code's last key may still be unhandled: this character goes another way.
                typed.count = i;
                break;
            }
            map_spare(display_, spares, *free, keysym);
            XSync(display_, False);
            remapped = true;
            spare = held(keysym);
        }
        type_key(spare->code);
        sent();
        spare->last_used = Clock::now();
        spare->unread_by = window_;
    }
    // A window that reads the whole key map and lock state again when the map changes (kitty) must
    // have done so for a code mapped during the typing before the locks come back.
    if (remapped && unlocked.changed() && window_ != 0)
        if (auto sent = ping(window_, kSettleLimit)) mark_handled(spares, window_, *sent);
    return typed;
}

void Keyboard::keys_handled(unsigned long window, Clock::time_point before) {
    if (window == 0) return;
    auto& spares = spare_keys();
    std::lock_guard lock(spares.mutex);
    mark_handled(spares, window, before);
}

bool Keyboard::paste(PasteKey key) {
    if (!ready()) return false;
    std::vector<unsigned> held;
    unsigned code = v_code_;
    switch (key) {
    case PasteKey::CtrlV: held = {control_code_}; break;
    case PasteKey::CtrlShiftV: held = {control_code_, shift_code_}; break;
    case PasteKey::ShiftInsert:
        held = {shift_code_};
        code = insert_code_;
        break;
    }
    if (code == 0 || std::find(held.begin(), held.end(), 0u) != held.end()) {
        log::warn(kTarget, "the keyboard has no key for the paste");
        return false;
    }
    // A locked Shift or Alt would make another key of these: the locks are released here too.
    KeyState unlocked(display_, key == PasteKey::ShiftInsert ? std::nullopt : std::optional<int>(v_group_));
    for (unsigned modifier : held) press(modifier, true);
    press(code, true);
    press(code, false);
    for (auto modifier = held.rbegin(); modifier != held.rend(); ++modifier) press(*modifier, false);
    XSync(display_, False);
    return true;
}

void release_spare_keys() {
    auto& spares = spare_keys();
    std::lock_guard lock(spares.mutex);
    Clock::time_point last_used{};
    bool mapped = false;
    for (const auto& spare : spares.keys) {
        if (spare.keysym == NoSymbol) continue;
        mapped = true;
        last_used = std::max(last_used, spare.last_used);
    }
    if (!mapped) return;
    Display* display = open_display();
    if (!display) return;
    if (spares.display == DisplayString(display)) {
        std::this_thread::sleep_until(last_used + kQuitGuard);
        // Only codes that still hold this process's mapping: the layout may have been loaded again.
        const KeyMap map = KeyMap::read(display);
        for (auto& spare : spares.keys) {
            if (spare.keysym == NoSymbol) continue;
            if (spare_keysym(map.row(static_cast<int>(spare.code))) == spare.keysym) {
                KeySym none = NoSymbol;
                XChangeKeyboardMapping(display, static_cast<int>(spare.code), 1, &none, 1);
            }
            spare.keysym = NoSymbol;
        }
        if (auto listed = listed_spare_keys(display); listed && listed->first == ::getpid())
            XDeleteProperty(display, DefaultRootWindow(display), spare_keys_atom(display));
        XSync(display, False);
    }
    XCloseDisplay(display);
}

}  // namespace murel::app::insert::x11
