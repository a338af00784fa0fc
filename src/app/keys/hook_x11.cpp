// The dictation key on X11. The `murel-hotkey` thread has its own Display connection and reads
// XInput2 raw key events on the root window: they arrive for every key of the desktop, also while a
// key is grabbed. Each event becomes a plain record for `handle_key_event`, like the Windows hook's.
//
// X cannot swallow an event after the fact, so swallowing is done beforehand with passive grabs:
// Caps Lock and Right Alt whenever they are the dictation key, Esc only while a dictation is held,
// latched or pressed again. A grab does not stop Caps Lock's lock from toggling, so it is put back.
// Keys are found by their XKB names, so any layout works.
//
// Events of the XTEST device count as injected. An injected event the program announced itself
// (`take_own_key`) is ignored; other injected events count only in test mode (MUREL_TEST_KEYS).
//
// The loop polls the X connection and a wake pipe: `stop_hook_thread` ends it through the pipe,
// and a change of the machine's state or of the key (from the timers, the controller or the
// settings) wakes it to update the grabs. X errors are logged, never fatal.
#include "app/keys/hook.h"
#include "app/keys/own_input.h"
#include "common/log.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput2.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace murel::app::keys {
namespace {

constexpr std::uint32_t UNMAPPED_BASE = 0x10000;  // codes of keys without a name we watch: never a dictation key

// The keys the hook tells apart, by XKB name.
struct NamedKey {
    std::string_view name;
    std::uint32_t code;
};
constexpr NamedKey NAMED_KEYS[] = {
    {"RCTL", 0xA3}, {"RALT", 0xA5}, {"RTSR", 0xA1}, {"CAPS", 0x14}, {"SCLK", 0x91}, {"PAUS", 0x13},
    {"INS", 0x2D},  {"FK08", 0x77}, {"FK09", 0x78}, {"FK10", 0x79}, {"FK11", 0x7A}, {"FK12", 0x7B},
    {"ESC", 0x1B},  {"LCTL", 0xA2},
};
// Names some keymaps give the AltGr key instead of RALT; used only when no key is named RALT.
constexpr std::string_view ALTGR_NAMES[] = {"ALGR", "LVL3", "MDSW"};

std::uint32_t code_for_name(std::string_view name) {
    for (const auto& key : NAMED_KEYS)
        if (key.name == name) return key.code;
    return 0;
}

std::string_view key_name(const char* name) { return std::string_view(name, strnlen(name, XkbKeyNameLength)); }

// Keycode -> key code of the hook, from the keyboard's XKB names.
struct KeyMap {
    std::array<std::uint32_t, 256> codes{};

    std::uint32_t code(unsigned keycode) const {
        if (keycode < codes.size() && codes[keycode] != 0) return codes[keycode];
        return UNMAPPED_BASE + keycode;
    }
    unsigned keycode(std::uint32_t code) const {
        for (unsigned k = 0; k < codes.size(); ++k)
            if (codes[k] == code) return k;
        return 0;
    }
};

KeyMap load_key_map(Display* display) {
    KeyMap map;
    XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!xkb) {
        log::warn(HOOK_LOG_TARGET, "keyboard names unavailable: the keyboard map could not be read");
        return map;
    }
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) != Success || !xkb->names || !xkb->names->keys) {
        log::warn(HOOK_LOG_TARGET, "keyboard names unavailable: the key names could not be read");
        XkbFreeKeyboard(xkb, 0, True);
        return map;
    }
    auto real_keycode = [&](std::string_view name) -> unsigned {
        for (unsigned k = xkb->min_key_code; k <= xkb->max_key_code && k < map.codes.size(); ++k)
            if (key_name(xkb->names->keys[k].name) == name) return k;
        return 0;
    };
    for (unsigned k = xkb->min_key_code; k <= xkb->max_key_code && k < map.codes.size(); ++k)
        map.codes[k] = code_for_name(key_name(xkb->names->keys[k].name));
    // Aliases name a real key another way ("ALGR" for "RALT"): a watched name reached only through an
    // alias still finds its key.
    for (int i = 0; i < xkb->names->num_key_aliases; ++i) {
        const auto& alias = xkb->names->key_aliases[i];
        std::uint32_t code = code_for_name(key_name(alias.alias));
        if (code == 0 || map.keycode(code) != 0) continue;
        unsigned k = real_keycode(key_name(alias.real));
        if (k != 0 && map.codes[k] == 0) map.codes[k] = code;
    }
    // The AltGr key is the right Alt key wherever the keymap calls it something else.
    if (map.keycode(VK_RIGHT_ALT_CODE) == 0) {
        for (auto name : ALTGR_NAMES) {
            unsigned k = real_keycode(name);
            if (k == 0) {
                for (int i = 0; i < xkb->names->num_key_aliases && k == 0; ++i)
                    if (key_name(xkb->names->key_aliases[i].alias) == name)
                        k = real_keycode(key_name(xkb->names->key_aliases[i].real));
            }
            if (k != 0 && map.codes[k] == 0) {
                map.codes[k] = VK_RIGHT_ALT_CODE;
                break;
            }
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return map;
}

// The device ids of the XTEST slave keyboards: their events are synthesised.
std::set<int> load_xtest_devices(Display* display) {
    std::set<int> ids;
    Atom xtest_property = XInternAtom(display, "XTEST Device", True);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        const auto& device = devices[i];
        if (device.use != XISlaveKeyboard) continue;
        bool xtest = device.name && std::strstr(device.name, "XTEST") != nullptr;
        if (!xtest && xtest_property != None) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XIGetProperty(display, device.deviceid, xtest_property, 0, 1, False, AnyPropertyType, &type, &format,
                              &items, &after, &data) == Success) {
                xtest = type != None;
                if (data) XFree(data);
            }
        }
        if (xtest) ids.insert(device.deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
    return ids;
}

int log_x_error(Display* display, XErrorEvent* error) {
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    log::warn(HOOK_LOG_TARGET, "x error: {} (request {}.{})", text, static_cast<int>(error->request_code),
              static_cast<int>(error->minor_code));
    return 0;
}

// The wake pipe of the running hook thread (-1 when none runs).
std::mutex wake_mutex;
int wake_write_fd = -1;
std::atomic<bool> quit_requested{false};

void wake(char reason) {
    std::lock_guard lock(wake_mutex);
    if (wake_write_fd >= 0) (void)!::write(wake_write_fd, &reason, 1);  // a full pipe already wakes the loop
}

void on_state_changed() { wake('s'); }

class X11Hook {
public:
    explicit X11Hook(Display* display) : display_(display), root_(DefaultRootWindow(display)) {}

    bool set_up(std::string& why) {
        int event = 0, error = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error)) {
            why = "the X input extension is missing";
            return false;
        }
        int major = 2, minor = 2;
        if (XIQueryVersion(display_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
            why = "X input 2.1 or later is needed";
            return false;
        }
        int xkb_opcode = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
        if (!XkbQueryExtension(display_, &xkb_opcode, &xkb_event_, &error, &xkb_major, &xkb_minor)) {
            why = "the X keyboard extension is missing";
            return false;
        }
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> raw_bits{}, device_bits{};
        XISetMask(raw_bits.data(), XI_RawKeyPress);
        XISetMask(raw_bits.data(), XI_RawKeyRelease);
        XISetMask(device_bits.data(), XI_HierarchyChanged);
        XIEventMask masks[2] = {
            {XIAllMasterDevices, static_cast<int>(raw_bits.size()), raw_bits.data()},
            {XIAllDevices, static_cast<int>(device_bits.size()), device_bits.data()},
        };
        if (XISelectEvents(display_, root_, masks, 2) != Success) {
            why = "raw key events could not be selected";
            return false;
        }
        unsigned keyboard_changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbNamesNotifyMask;
        XkbSelectEvents(display_, XkbUseCoreKbd, keyboard_changes, keyboard_changes);
        XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask, XkbModifierLockMask);
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) caps_locked_ = (state.locked_mods & LockMask) != 0;
        map_ = load_key_map(display_);
        xtest_ = load_xtest_devices(display_);
        update_grabs();
        XSync(display_, False);
        return true;
    }

    void handle(XEvent& event) {
        if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
            if (!XGetEventData(display_, &event.xcookie)) return;
            switch (event.xcookie.evtype) {
            case XI_RawKeyPress:
            case XI_RawKeyRelease: {
                const auto& raw = *static_cast<XIRawEvent*>(event.xcookie.data);
                key_event(static_cast<unsigned>(raw.detail), raw.sourceid, raw.time, event.xcookie.evtype == XI_RawKeyPress,
                          false);
                break;
            }
            case XI_KeyPress:
            case XI_KeyRelease: {
                const auto& grabbed = *static_cast<XIDeviceEvent*>(event.xcookie.data);
                key_event(static_cast<unsigned>(grabbed.detail), grabbed.sourceid, grabbed.time,
                          event.xcookie.evtype == XI_KeyPress, true);
                break;
            }
            case XI_HierarchyChanged:
                xtest_ = load_xtest_devices(display_);
                break;
            default:
                break;
            }
            XFreeEventData(display_, &event.xcookie);
            return;
        }
        if (event.type == xkb_event_) {
            const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
            switch (xkb.any.xkb_type) {
            case XkbStateNotify:
                // The lock state as the user left it; changes made by the grabbed Caps Lock do not count.
                if (!(caps_grabbed() && xkb.state.keycode == map_.keycode(VK_CAPS_LOCK_CODE)))
                    caps_locked_ = (xkb.state.locked_mods & LockMask) != 0;
                break;
            case XkbNewKeyboardNotify:
            case XkbMapNotify:
            case XkbNamesNotify:
                keyboard_changed();
                break;
            default:
                break;
            }
            return;
        }
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        // Key events of the grabs themselves carry nothing the raw events did not.
    }

    // Grabs what the key and the machine's state ask for now; releases the rest.
    void update_grabs() {
        std::uint32_t key_code = 0;
        std::uint64_t changes = 0;
        bool esc_wanted = false;
        {
            auto shared = hook_lock.lock();
            changes = detail::key_changes();
            key_code = hook_key_code.load();
            if (!shared.poisoned() && shared->sender) {
                auto state = shared->machine.state;
                esc_wanted = state == KeyState::Held || state == KeyState::Latched || state == KeyState::PressedAgain;
            } else {
                key_code = 0;  // no hook: nothing is swallowed
            }
        }
        std::set<unsigned> wanted;
        if (swallows_own_events(key_code)) {
            if (unsigned k = map_.keycode(key_code)) wanted.insert(k);
        }
        if (esc_wanted) {
            if (unsigned k = map_.keycode(VK_ESCAPE_CODE)) wanted.insert(k);
        }
        if (wanted != grabbed_) {
            for (unsigned k : grabbed_)
                if (!wanted.contains(k)) ungrab(k);
            for (unsigned k : wanted)
                if (!grabbed_.contains(k)) grab(k);
            grabbed_ = std::move(wanted);
            XSync(display_, False);  // the grabs are in place before anyone is told so
        }
        detail::set_key_changes_applied(changes);
    }

    void release_grabs() {
        for (unsigned k : grabbed_) ungrab(k);
        grabbed_.clear();
        XSync(display_, False);
    }

private:
    // While the hook's own grab is active the server sends it no raw events; the grab delivers the
    // key events instead, with their source device, so they are read like raw ones.
    void grab(unsigned keycode) {
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XISetMask(bits.data(), XI_KeyPress);
        XISetMask(bits.data(), XI_KeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
        XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
        if (XIGrabKeycode(display_, XIAllMasterDevices, static_cast<int>(keycode), root_, XIGrabModeAsync,
                          XIGrabModeAsync, False, &mask, 1, &any) != 0)
            log::warn(HOOK_LOG_TARGET, "key {} could not be grabbed: another program holds it", keycode);
    }
    void ungrab(unsigned keycode) {
        XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
        XIUngrabKeycode(display_, XIAllMasterDevices, static_cast<int>(keycode), root_, 1, &any);
    }

    // One key event can reach the hook twice: as a raw event and through its grab (same time, key and
    // direction). The server delivers both forms of one event together, one right after the other,
    // so a copy is an event equal to the one just before it from the other path. Nothing older is
    // compared: a raw event of a key that is not grabbed has no copy, and must not be taken for the
    // original of a later, distinct event of the same millisecond. Events of one path are never
    // merged, so quick presses within one millisecond all count.
    struct Seen {
        KeyTime time = 0;
        unsigned keycode = 0;
        bool down = false;
        bool from_grab = false;
        bool operator==(const Seen&) const = default;
    };
    bool copy_of_other_path(Seen key) {
        Seen original = key;
        original.from_grab = !key.from_grab;
        const bool copy = last_ && *last_ == original;
        last_ = copy ? std::nullopt : std::optional<Seen>(key);
        return copy;
    }

    bool caps_grabbed() const {
        unsigned k = map_.keycode(VK_CAPS_LOCK_CODE);
        return k != 0 && grabbed_.contains(k);
    }

    void key_event(unsigned keycode, int source, Time time, bool down, bool from_grab) {
        if (copy_of_other_path({static_cast<KeyTime>(time), keycode, down, from_grab})) return;
        KeyEventRecord record;
        record.key = map_.code(keycode);
        record.scan_code = keycode;
        record.up = !down;
        record.injected = xtest_.contains(source);
        // Every injected event is offered, so the program's announcements are used up in order.
        record.own = record.injected && take_own_key(keycode, down);
        record.time = static_cast<KeyTime>(time);
        bool grabbed_caps = caps_grabbed() && keycode == map_.keycode(VK_CAPS_LOCK_CODE);
        handle_key_event(record);
        if (grabbed_caps && !record.own) {
            // The grab kept the key from the application, but the server toggled the lock already:
            // put it back on the press and again on the release (a lock taken before the press is
            // released by the release).
            XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, caps_locked_ ? LockMask : 0);
        }
        update_grabs();
    }

    void keyboard_changed() {
        KeyMap fresh = load_key_map(display_);
        if (fresh.codes == map_.codes) return;
        release_grabs();
        map_ = fresh;
        update_grabs();
    }

    Display* display_;
    Window root_;
    int xi_opcode_ = 0;
    int xkb_event_ = 0;
    KeyMap map_;
    std::set<int> xtest_;
    std::set<unsigned> grabbed_;
    bool caps_locked_ = false;
    std::optional<Seen> last_;  // the key event handled last, until its copy comes
};

void run_hook(Display* display, int wake_read_fd) {
    X11Hook hook(display);
    std::string why;
    if (!hook.set_up(why)) {
        log::error(HOOK_LOG_TARGET, "keyboard hook could not be installed: {}", why);
        detail::set_hook_run(detail::HookRun::Failed);
        return;
    }
    set_key_state_watcher(on_state_changed);
    hook.update_grabs();  // a change between the set-up and the watcher
    log::info(HOOK_LOG_TARGET, "keyboard hook installed");
    detail::set_hook_run(detail::HookRun::Running);

    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_read_fd, POLLIN, 0}};
    while (!quit_requested.load()) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            try {
                hook.handle(event);
            } catch (const std::exception& failure) {
                log::error(HOOK_LOG_TARGET, "key event failed: {}", failure.what());
            }
        }
        if (quit_requested.load()) break;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::error(HOOK_LOG_TARGET, "keyboard hook wait failed: {}", std::strerror(errno));
            break;
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            log::error(HOOK_LOG_TARGET, "keyboard hook lost the X connection");
            break;
        }
        if (fds[1].revents & POLLIN) {
            char drained[64];
            while (::read(wake_read_fd, drained, sizeof drained) > 0) {
            }
            hook.update_grabs();
        }
    }
    set_key_state_watcher(nullptr);
    hook.release_grabs();
}

}  // namespace

void hook_thread() {
    detail::set_hook_run(detail::HookRun::NotStarted);
    hook_thread_id.store(static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    quit_requested.store(false);
    // Xlib is thread-safe by default since 1.8; the call keeps older libraries safe too (harmless later).
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        log::error(HOOK_LOG_TARGET, "keyboard hook could not be installed: {}", "the X display cannot be opened");
        detail::set_hook_run(detail::HookRun::Failed);
        return;
    }
    XSetErrorHandler(log_x_error);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        log::error(HOOK_LOG_TARGET, "keyboard hook could not be installed: {}", std::strerror(errno));
        XCloseDisplay(display);
        detail::set_hook_run(detail::HookRun::Failed);
        return;
    }
    {
        std::lock_guard lock(wake_mutex);
        wake_write_fd = fds[1];
    }
    run_hook(display, fds[0]);
    {
        std::lock_guard lock(wake_mutex);
        wake_write_fd = -1;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    XCloseDisplay(display);
    hook_thread_id.store(0);
    detail::set_hook_run(detail::HookRun::Ended);
}

void stop_hook_thread() {
    std::lock_guard lock(wake_mutex);
    if (wake_write_fd < 0) return;
    quit_requested.store(true);
    char quit = 'q';
    (void)!::write(wake_write_fd, &quit, 1);
}

}  // namespace murel::app::keys
