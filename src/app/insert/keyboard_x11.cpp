// The keys an insertion sends through XTest: modifiers read with XQueryKeymap, characters typed one
// key press each, Ctrl+V. Keys are found by their XKB names and keysyms, so any layout works.
//
// A character the active layout has on a key's first level goes through that key. Any other
// character goes through a spare key code (one the key map leaves empty), remapped to the
// character's keysym. A program reads its key map again when the mapping changes, so a spare code is
// remapped only once the keys typed through it have had time to be read (kRemapGuard), least
// recently used first, and all spare codes are emptied again at the end the same way.
#include "app/insert/x11.h"

#include "app/keys/own_input.h"
#include "common/log.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace murel::app::insert::x11 {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "murel::win::insert";
// How long a target may take to read a key typed through a spare code before the code changes.
constexpr auto kRemapGuard = 500ms;
// Pause after each typed key, so the target keeps up.
constexpr auto kTypePause = 1ms;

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
        char real[XkbKeyNameLength + 1] = {};
        std::strncpy(real, std::string(name).c_str(), XkbKeyNameLength);
        for (int i = 0; i < desc_->names->num_key_aliases; ++i)
            if (std::strncmp(desc_->names->key_aliases[i].alias, real, XkbKeyNameLength) == 0)
                std::strncpy(real, desc_->names->key_aliases[i].real, XkbKeyNameLength);
        for (int code = desc_->min_key_code; code <= desc_->max_key_code; ++code)
            if (std::strncmp(desc_->names->keys[code].name, real, XkbKeyNameLength) == 0)
                return static_cast<unsigned>(code);
        return 0;
    }

private:
    XkbDescPtr desc_ = nullptr;
};

}  // namespace

Keyboard::Keyboard(Display* display) : display_(display) {}

Keyboard::~Keyboard() {
    bool remapped = std::any_of(spare_.begin(), spare_.end(), [](const Spare& s) { return s.keysym != NoSymbol; });
    if (!remapped) return;
    for (auto& spare : spare_)
        if (spare.keysym != NoSymbol) set_spare(spare, NoSymbol);
    XSync(display_, False);
}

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

    XkbStateRec state{};
    int active = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    for (int code = min_code; code <= max_code; ++code) {
        KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), active, 0);
        if (sym != NoSymbol) layout_codes_.emplace(sym, static_cast<unsigned>(code));
    }
    // Ctrl+V: the key that gives "v" now, else in another group (a Latin layout beside a Cyrillic
    // one), else the physical V key of a layout without Latin letters.
    if (auto v = layout_codes_.find(XK_v); v != layout_codes_.end()) v_code_ = v->second;
    for (int code = min_code; code <= max_code && !v_code_; ++code)
        for (int group = 0; group < 4 && !v_code_; ++group)
            if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), group, 0) == XK_v)
                v_code_ = static_cast<unsigned>(code);
    if (!v_code_) v_code_ = names.code("AB04");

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

void Keyboard::type_key(unsigned code) {
    if (code == 0) return;
    press(code, true);
    press(code, false);
    XSync(display_, False);
    for (auto& spare : spare_)
        if (spare.code == code) spare.last_used = Clock::now();
    std::this_thread::sleep_for(kTypePause);
}

void Keyboard::set_spare(Spare& spare, unsigned long keysym) {
    auto wait = spare.last_used + kRemapGuard - Clock::now();
    if (spare.keysym != NoSymbol && wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
    // The same keysym on both levels of two groups: neither Shift nor the active group changes it.
    KeySym syms[4] = {keysym, keysym, keysym, keysym};
    XChangeKeyboardMapping(display_, static_cast<int>(spare.code), keysym == NoSymbol ? 1 : 4, syms, 1);
    spare.keysym = keysym;
}

unsigned Keyboard::code_for(unsigned long keysym, bool layout_keys) {
    if (layout_keys)
        if (auto found = layout_codes_.find(keysym); found != layout_codes_.end()) return found->second;
    for (const auto& spare : spare_)
        if (spare.keysym == keysym) return spare.code;
    if (spare_.empty()) {
        if (!spare_warned_) log::warn(kTarget, "no spare key code; some characters cannot be typed");
        spare_warned_ = true;
        return 0;
    }
    auto oldest = std::min_element(spare_.begin(), spare_.end(),
                                   [](const Spare& a, const Spare& b) { return a.last_used < b.last_used; });
    set_spare(*oldest, keysym);
    XSync(display_, False);
    return oldest->code;
}

void Keyboard::type(const std::vector<Stroke>& strokes) {
    if (!ready()) return;
    // With Caps Lock on, a letter key gives the other case; the spare codes do not.
    XkbStateRec state{};
    bool layout_keys = XkbGetState(display_, XkbUseCoreKbd, &state) == Success && !(state.locked_mods & LockMask);
    for (const auto& stroke : strokes)
        type_key(stroke.kind == Stroke::Kind::Enter ? return_code_
                                                    : code_for(x11_keysym(stroke.character), layout_keys));
}

void Keyboard::paste() {
    if (!ready() || control_code_ == 0 || v_code_ == 0) return;
    press(control_code_, true);
    press(v_code_, true);
    press(v_code_, false);
    press(control_code_, false);
    XSync(display_, False);
}

}  // namespace murel::app::insert::x11
