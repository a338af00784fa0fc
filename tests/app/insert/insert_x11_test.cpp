// The insertion on an X server of the test's own (so no other test's window takes the focus), into
// the receiver window (tests/support): typing and pasting reach it, the clipboard preset with xclip is back afterwards or left alone when
// something else was copied meanwhile, a closed target gets the text in the clipboard only, and a
// held modifier delays the insertion.
#include "app/insert/desktop.h"
#include "app/insert/insert.h"

#include "common/log_capture.h"
#include "forwarding_desktop.h"
#include "receiver.h"

#include <gtest/gtest.h>

#include "x_tools.h"

// After GoogleTest: Xlib's macros (None, Bool, Status) would change its declarations.
#include "app/insert/x11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

using namespace murel;
using namespace murel::app;
using namespace murel::app::insert;
using murel::test::PrivateXServer;
using murel::test::Receiver;
using namespace murel::testing;
using namespace std::chrono_literals;

namespace {

// One server for the process: the clipboard thread keeps its connection for the process's life.
class XServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { server_.emplace(); }
    void TearDown() override { server_.reset(); }

private:
    std::optional<PrivateXServer> server_;
};
const auto* const x_server = ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

class InsertX11 : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = connect();
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
    }

    // A key pressed or released by the test itself, as the user would.
    void user_key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down, CurrentTime);
        XSync(display_, False);
    }

    // The user's clipboard holds `text` (another program owns it), as a test starts.
    static void user_copies(const std::string& text) {
        xclip_copy(text);
        ASSERT_TRUE(clipboard_holds(text));
    }

    std::vector<InsertMessage> shown;
    ShowMessage show = [this](const InsertMessage& message) { shown.push_back(message); };
    Display* display_ = nullptr;
};

struct Sample {
    const char* name;
    std::string text;
    std::string typed;  // what a typed text reads as in the window
};

const Sample kSamples[] = {
    {"ascii", "Hello, world! (1+2=3) ~`'\"", "Hello, world! (1+2=3) ~`'\""},
    {"cyrillic", "Съешь же ещё этих мягких булок", "Съешь же ещё этих мягких булок"},
    {"cjk", "日本語のテキスト、中文文本", "日本語のテキスト、中文文本"},
    {"emoji", "ok 😀👍🏽 done", "ok 😀👍🏽 done"},
    {"crlf", "first line\r\nsecond\nthird", "first line\nsecond\nthird"},
};

}  // namespace

TEST_F(InsertX11, TypedTextArrives) {
    for (const auto& sample : kSamples) {
        SCOPED_TRACE(sample.name);
        Receiver receiver;
        insert_text(show, sample.text, InsertMethod::Type, receiver.window());
        EXPECT_TRUE(receiver.wait_for_text(sample.typed)) << receiver.text();
        EXPECT_TRUE(shown.empty());
    }
}

namespace {

struct KeyboardState {
    unsigned locked_mods = 0;
    int locked_group = 0;
    bool operator==(const KeyboardState&) const = default;
};

KeyboardState keyboard_state(Display* display) {
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    return {state.locked_mods, state.locked_group};
}

// Maps the key that gives `from` to `syms` (its keysyms by group and level) for as long as it lives,
// as a layout would: Shift_Lock on the Caps Lock key, a second group on a letter key.
class KeyRemapped {
public:
    KeyRemapped(Display* display, KeySym from, std::vector<KeySym> syms)
        : display_(display), code_(XKeysymToKeycode(display, from)), from_(from) {
        XChangeKeyboardMapping(display_, code_, static_cast<int>(syms.size()), syms.data(), 1);
        XSync(display_, False);
    }
    ~KeyRemapped() {
        XChangeKeyboardMapping(display_, code_, 1, &from_, 1);
        XSync(display_, False);
    }
    KeyRemapped(const KeyRemapped&) = delete;
    KeyRemapped& operator=(const KeyRemapped&) = delete;

private:
    Display* display_;
    KeyCode code_;
    KeySym from_;
};

}  // namespace

// Typing gives exactly the text whatever locks the user has on or whichever layout is active, and the
// locks and layout are the same afterwards. Each lock is turned on with its key, as a user does.
TEST_F(InsertX11, TypedTextIsExactWhateverTheLocksAndLayout) {
    struct Case {
        const char* name;
        bool shift_lock_key, second_group;
        std::vector<KeySym> lock_keys;
    } cases[] = {
        {"Caps Lock", false, false, {XK_Caps_Lock}},
        {"Shift Lock", true, false, {XK_Shift_Lock}},
        {"Num Lock", false, false, {XK_Num_Lock}},
        {"a second layout active", false, true, {}},
        {"Caps Lock and Num Lock with a second layout active", false, true, {XK_Caps_Lock, XK_Num_Lock}},
    };
    const std::string text = "Ab1! É é; Ж ж Ω ω: 42 (ok)?\nz/+=[x] фФ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<KeyRemapped> shift_lock, group;
        if (c.shift_lock_key) shift_lock.emplace(display_, XK_Caps_Lock, std::vector<KeySym>{XK_Shift_Lock});
        // The "a" key of a Latin layout beside a Cyrillic one.
        if (c.second_group) group.emplace(display_, XK_a, std::vector<KeySym>{XK_a, XK_A, XK_Cyrillic_ef, XK_Cyrillic_EF});
        for (KeySym key : c.lock_keys) {
            user_key(key, true);
            user_key(key, false);
        }
        if (c.second_group) {
            XkbLockGroup(display_, XkbUseCoreKbd, 1);
            XSync(display_, False);
        }
        const KeyboardState before = keyboard_state(display_);
        EXPECT_NE(before, KeyboardState{}) << "no lock or layout is on";
        Receiver receiver;
        insert_text(show, text, InsertMethod::Type, receiver.window());
        EXPECT_TRUE(receiver.wait_for_text(text)) << receiver.text();
        EXPECT_EQ(keyboard_state(display_), before);
        EXPECT_TRUE(shown.empty());
        for (KeySym key : c.lock_keys) {
            user_key(key, true);
            user_key(key, false);
        }
        XkbLockGroup(display_, XkbUseCoreKbd, 0);
        XSync(display_, False);
        EXPECT_EQ(keyboard_state(display_), KeyboardState{});
    }
}

// A key with fewer groups than the active one (the space bar and digits beside a letter key of two
// groups) gives its character in the active group too, as the server wraps the group into the key's
// range: the text is typed without locking another group even for a moment, so a layout indicator
// never flips.
TEST_F(InsertX11, KeysOfOneGroupAreTypedWithoutLeavingTheActiveGroup) {
    KeyRemapped group(display_, XK_a, {XK_a, XK_A, XK_Cyrillic_ef, XK_Cyrillic_EF});
    int opcode = 0, xkb_event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    ASSERT_TRUE(XkbQueryExtension(display_, &opcode, &xkb_event, &error, &major, &minor));
    XkbLockGroup(display_, XkbUseCoreKbd, 1);
    XSync(display_, False);
    ASSERT_EQ(keyboard_state(display_).locked_group, 1);
    XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbGroupLockMask, XkbGroupLockMask);
    XSync(display_, False);
    Receiver receiver;
    const std::string text = "ф фФ 12 ф";
    insert_text(show, text, InsertMethod::Type, receiver.window());
    EXPECT_TRUE(receiver.wait_for_text(text)) << receiver.text();
    XSync(display_, False);
    std::vector<int> groups;  // every group the server locked meanwhile
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        const auto& notice = reinterpret_cast<const XkbStateNotifyEvent&>(event);
        if (event.type == xkb_event && notice.xkb_type == XkbStateNotify) groups.push_back(notice.locked_group);
    }
    EXPECT_EQ(groups, std::vector<int>{}) << "another group was locked during the typing";
    XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask, 0);
    XkbLockGroup(display_, XkbUseCoreKbd, 0);
    XSync(display_, False);
}

// The user turns Caps Lock off and on again while a long text is typed, which leaves it off: it is not
// locked again behind the user's back.
TEST_F(InsertX11, ALockTheUserChangesDuringTypingStaysAsTheUserLeftIt) {
    user_key(XK_Caps_Lock, true);
    user_key(XK_Caps_Lock, false);
    ASSERT_NE(keyboard_state(display_), KeyboardState{}) << "Caps Lock is not on";
    std::string text;
    for (int i = 0; i < 150; ++i) text += "typing on and on ";
    Receiver receiver;
    std::atomic<bool> done{false};
    std::thread insertion([&] {
        insert_text(show, text, InsertMethod::Type, receiver.window());
        done = true;
    });
    const bool typing = receiver.wait_for([](const auto& records) { return records.size() >= 20; }, 60s);
    for (bool down : {true, false, true, false}) user_key(XK_Caps_Lock, down);
    const bool during = !done;
    insertion.join();
    ASSERT_TRUE(typing);
    ASSERT_TRUE(during) << "the typing ended before the user's keys";
    EXPECT_EQ(keyboard_state(display_), KeyboardState{}) << "Caps Lock was locked again";
    if (keyboard_state(display_) != KeyboardState{}) {
        user_key(XK_Caps_Lock, true);
        user_key(XK_Caps_Lock, false);
    }
}

TEST_F(InsertX11, ATextWithMoreDistinctCharactersThanSpareKeysArrivesWhole) {
    // 300 different characters: more than the test server's spare key codes, so they are mapped
    // again several times on the way.
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
        if (c % 50 == 0) text += "\n";
    }
    Receiver receiver;
    insert_text(show, text, InsertMethod::Type, receiver.window());
    EXPECT_TRUE(receiver.wait_for_text(text)) << receiver.text();
}

namespace {

// The keysyms of one key code in the server's key map (empty when it has none).
std::vector<KeySym> key_row(Display* display, int code) {
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(code), 1, &per_code);
    std::vector<KeySym> row;
    for (int i = 0; syms && i < per_code; ++i)
        if (syms[i] != NoSymbol) row.push_back(syms[i]);
    if (syms) XFree(syms);
    return row;
}

// The key codes whose every keysym is `keysym`.
std::vector<int> codes_giving_only(Display* display, KeySym keysym) {
    int min = 0, max = 0;
    XDisplayKeycodes(display, &min, &max);
    std::vector<int> codes;
    for (int code = min; code <= max; ++code) {
        auto row = key_row(display, code);
        if (!row.empty() && std::all_of(row.begin(), row.end(), [&](KeySym s) { return s == keysym; }))
            codes.push_back(code);
    }
    return codes;
}

bool spare_keys_listed(Display* display) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, x11::SPARE_KEYS_PROPERTY, False), 0,
                       64, False, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return type != None;
}

// The spare key codes: empty, or holding a character typed before (the layout's keys have no
// Unicode keysyms).
std::vector<int> spare_codes(Display* display) {
    std::vector<int> spare;
    int min = 0, max = 0;
    XDisplayKeycodes(display, &min, &max);
    for (int code = min; code <= max; ++code) {
        auto row = key_row(display, code);
        if (row.empty() || (row.size() == 4 && row[0] >= 0x1000000 &&
                            std::all_of(row.begin(), row.end(), [&](KeySym s) { return s == row[0]; })))
            spare.push_back(code);
    }
    return spare;
}

// The characters from `first` to before `last` (all below U+10000), in UTF-8.
std::string characters(char32_t first, char32_t last) {
    std::string text;
    for (char32_t c = first; c < last; ++c) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    return text;
}

std::ptrdiff_t pings(const Receiver& receiver) {
    auto records = receiver.records();
    return std::count_if(records.begin(), records.end(),
                         [](const nlohmann::json& record) { return record.value("event", "") == "ping"; });
}

}  // namespace

// A target that reads its keys late (a busy or stopped program) looks each key up in the key map as
// it reads it: the characters typed through spare key codes ("F" and "Ж" here) must still be mapped
// then, after the insertion, and typing them again must not map them anew. The target reads
// nothing until both insertions have returned.
TEST_F(InsertX11, ATargetThatReadsItsKeysLateGetsEveryCharacter) {
    const auto go = std::filesystem::path(::testing::TempDir()) / ("murel-read-" + std::to_string(::getpid()));
    std::filesystem::remove(go);
    Receiver receiver({"--read-when", go.string()});
    insert_text(show, "From a file. Ж", InsertMethod::Type, receiver.window());
    insert_text(show, "Ж From", InsertMethod::Type, receiver.window());
    std::ofstream(go).put('\n');
    EXPECT_TRUE(receiver.wait_for_text("From a file. ЖЖ From")) << receiver.text();
    std::filesystem::remove(go);
}

// A window that reads its keys late but answers pings, given more different characters than there
// are spare key codes: a code takes another character only once the window has read the key typed
// through it. The window reads nothing until every spare code holds a character of the text (the
// insertion then needs one for the next), whatever the time that takes. The window is asked (pinged)
// before the codes change again; a code changed after a fixed pause instead would make such a text
// type many times slower.
TEST_F(InsertX11, AWindowThatReadsLateButAnswersPingsGetsEveryCharacterOfALongText) {
    const std::vector<int> spare = spare_codes(display_);
    ASSERT_FALSE(spare.empty());
    const char32_t first = 0x4F00;
    const char32_t last = first + static_cast<char32_t>(spare.size()) + 20;
    const std::string text = characters(first, last);
    const auto go = std::filesystem::path(::testing::TempDir()) / ("murel-read-" + std::to_string(::getpid()));
    std::filesystem::remove(go);
    Receiver receiver({"--read-when", go.string()});
    std::thread insertion([&] { insert_text(show, text, InsertMethod::Type, receiver.window()); });
    auto holds_the_text = [&](int code) {
        auto row = key_row(display_, code);
        return !row.empty() && row[0] >= 0x1000000 + first && row[0] < 0x1000000 + last;
    };
    bool filled = false;
    for (int i = 0; i < 12000 && !filled; ++i) {
        filled = std::all_of(spare.begin(), spare.end(), holds_the_text);
        if (!filled) std::this_thread::sleep_for(10ms);
    }
    std::ofstream(go).put('\n');
    insertion.join();
    ASSERT_TRUE(filled) << "the spare codes never all held the text";
    EXPECT_TRUE(receiver.wait_for_text(text)) << receiver.text();
    // Every character past the spare codes' count needed a code that had been used: at least one
    // ping, and (one answer speaking for every key before it) at most one per such character.
    EXPECT_GE(pings(receiver), 1) << "the codes were changed without asking the window first";
    EXPECT_LE(pings(receiver), 21);
    std::filesystem::remove(go);
}

// The server gives a closed client's window ids to the next client. A window that got the same id
// as a closed one, typed into, must not be taken for that one, whose last keys through every spare
// code were never shown handled: the codes are free as soon as the old window is gone. The new
// window reads nothing (and answers no ping) until its text's codes are all mapped, as a window
// asked about the old one's keys would hold the typing up.
TEST_F(InsertX11, AWindowGivenAClosedWindowsIdInheritsNothingOfItsKeys) {
    const std::vector<int> spare = spare_codes(display_);
    ASSERT_FALSE(spare.empty());
    const auto count = static_cast<char32_t>(spare.size());
    const std::string old_text = characters(0x5200, 0x5200 + count);
    unsigned long reused = 0;
    {
        Receiver old_window;
        insert_text(show, old_text, InsertMethod::Type, old_window.window());
        ASSERT_TRUE(old_window.wait_for_text(old_text)) << old_window.text();
        reused = old_window.window();
    }
    // Each receiver takes the lowest free client slot: one of them gets the closed one's.
    const auto go = std::filesystem::path(::testing::TempDir()) / ("murel-read-" + std::to_string(::getpid()));
    std::filesystem::remove(go);
    std::vector<std::unique_ptr<Receiver>> started;
    while (started.size() < 16 && (started.empty() || started.back()->window() != reused))
        started.push_back(std::make_unique<Receiver>(std::vector<std::string>{"--read-when", go.string()}));
    ASSERT_EQ(started.back()->window(), reused) << "no new window got the closed one's id";
    Receiver& receiver = *started.back();

    const char32_t first = 0x5400;
    const std::string text = characters(first, first + count);
    std::atomic<bool> returned{false};
    std::thread insertion([&] {
        insert_text(show, text, InsertMethod::Type, receiver.window());
        returned = true;
    });
    auto holds_the_text = [&](int code) {
        auto row = key_row(display_, code);
        return !row.empty() && row[0] >= 0x1000000 + first && row[0] < 0x1000000 + first + count;
    };
    bool filled = false;
    for (int i = 0; i < 12000 && !filled && !returned; ++i) {
        filled = std::all_of(spare.begin(), spare.end(), holds_the_text);
        if (!filled) std::this_thread::sleep_for(10ms);
    }
    filled = filled || std::all_of(spare.begin(), spare.end(), holds_the_text);
    std::ofstream(go).put('\n');
    insertion.join();
    EXPECT_TRUE(filled) << "the spare codes never all held the new window's text";
    EXPECT_TRUE(receiver.wait_for_text(text)) << receiver.text();
    EXPECT_EQ(pings(receiver), 0) << "the new window was asked about the closed one's keys";
    std::filesystem::remove(go);
}

// A window that answers no pings, typed a text with more characters that need spare codes than
// there are codes, right after a text that left every code holding a character this one needs only
// at its end: the codes go to the characters needed first. A character is pasted only where the
// codes must change (twice here: first, as the window has shown nothing during this insertion, and
// where the codes run out), not for each character no code holds.
TEST_F(InsertX11, TheSpareCodesGoToTheCharactersATextNeedsFirst) {
    StretchedFetchLimit fetch_limit;
    const std::vector<int> spare = spare_codes(display_);
    ASSERT_FALSE(spare.empty());
    const auto count = static_cast<char32_t>(spare.size());
    auto words = [](char32_t first, char32_t last) {
        std::string text;
        for (char32_t c = first; c < last; ++c) text += characters(c, c + 1) + " ";
        return text;
    };
    const std::string later = words(0x5600, 0x5600 + count);
    const std::string sooner = words(0x5800, 0x5800 + count);
    Receiver receiver({"--no-ping"});
    insert_text(show, later, InsertMethod::Type, receiver.window());
    ASSERT_TRUE(receiver.wait_for_text(later)) << receiver.text();
    const auto first_insertion = receiver.records().size();
    insert_text(show, sooner + later, InsertMethod::Type, receiver.window());
    EXPECT_TRUE(receiver.wait_for_text(later + sooner + later)) << receiver.text();
    int pastes = 0;
    std::string pasted;
    const auto records = receiver.records();
    for (const auto& record : std::span(records).subspan(first_insertion))
        if (record.value("event", "") == "paste") {
            ++pastes;
            pasted += " [" + record.value("text", "") + "]";
        }
    EXPECT_LE(pastes, 2) << "pasted:" << pasted;
    EXPECT_TRUE(shown.empty());
}

// A run that ended without emptying its spare codes (killed, crashed) left them mapped and listed;
// here it had taken every one. The next run takes them back instead of finding none.
TEST_F(InsertX11, TheSpareKeysOfAnEndedRunAreTakenBack) {
    release_typing_keys();  // this process's own codes go back first, as at its quit
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    std::vector<long> listed{ended};
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    for (int code = min; code <= max; ++code) {
        if (!key_row(display_, code).empty()) continue;
        KeySym sym = 0x1002600 + static_cast<KeySym>(code);  // symbols no text below uses
        KeySym syms[4] = {sym, sym, sym, sym};
        XChangeKeyboardMapping(display_, code, 4, syms, 1);
        listed.push_back(code);
    }
    ASSERT_GT(listed.size(), 2u);
    XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, x11::SPARE_KEYS_PROPERTY, False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(listed.data()),
                    static_cast<int>(listed.size()));
    XSync(display_, False);

    Receiver receiver;
    insert_text(show, "Ωμέγα Ψ", InsertMethod::Type, receiver.window());
    EXPECT_TRUE(receiver.wait_for_text("Ωμέγα Ψ")) << receiver.text();
    release_typing_keys();
    for (std::size_t i = 1; i < listed.size(); ++i)
        EXPECT_TRUE(key_row(display_, static_cast<int>(listed[i])).empty()) << "code " << listed[i];
    EXPECT_FALSE(spare_keys_listed(display_));
}

// At quit the spare codes get their empty mapping back, but not a code that the layout has taken
// meanwhile (a layout loaded again); typing after that maps them again.
TEST_F(InsertX11, AtQuitTheSpareKeysAreEmptiedButNotTheLayoutsKeys) {
    Receiver receiver;
    insert_text(show, "ЖΩ", InsertMethod::Type, receiver.window());
    ASSERT_TRUE(receiver.wait_for_text("ЖΩ")) << receiver.text();
    auto zhe = codes_giving_only(display_, 0x1000416);
    auto f = codes_giving_only(display_, 0x10003A9);  // Ω
    ASSERT_EQ(zhe.size(), 1u);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(spare_keys_listed(display_));
    KeySym layout[2] = {XK_q, XK_Q};
    XChangeKeyboardMapping(display_, f[0], 2, layout, 1);
    XSync(display_, False);

    release_typing_keys();
    EXPECT_TRUE(key_row(display_, zhe[0]).empty());
    auto kept = key_row(display_, f[0]);
    EXPECT_TRUE(kept.size() >= 2 && kept[0] == XK_q && kept[1] == XK_Q) << "the layout's key was emptied";
    EXPECT_FALSE(spare_keys_listed(display_));

    insert_text(show, "ΩЖ", InsertMethod::Type, receiver.window());
    EXPECT_TRUE(receiver.wait_for_text("ЖΩΩЖ")) << receiver.text();
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display_, f[0], 1, &none, 1);
    XSync(display_, False);
}

TEST_F(InsertX11, PastedTextArrivesAndTheClipboardComesBack) {
    StretchedFetchLimit fetch_limit;
    for (const auto& sample : kSamples) {
        SCOPED_TRACE(sample.name);
        std::string before = std::string("before ") + sample.name;
        ASSERT_NO_FATAL_FAILURE(user_copies(before));
        Receiver receiver;
        insert_text(show, sample.text, InsertMethod::Paste, receiver.window());
        EXPECT_TRUE(receiver.wait_for_text(sample.text)) << receiver.text();
        EXPECT_EQ(xclip_paste(), before);
        EXPECT_TRUE(shown.empty());
    }
}

// The system's desktop with the paste's wait for its fetch bounded by `bound` instead of the 2 s
// limit, and that wait measured. Every other call goes to the system's desktop as it is.
class MeasuredPasteWait final : public ForwardingDesktop {
public:
    MeasuredPasteWait(std::unique_ptr<Desktop> system, std::chrono::seconds bound)
        : ForwardingDesktop(std::move(system)), bound_(bound) {}
    Clock::duration waited{};

    bool wait_for_paste(Selection selection, Clock::time_point) override {
        const auto from = Clock::now();
        bool taken = system().wait_for_paste(selection, from + bound_);
        waited = Clock::now() - from;
        return taken;
    }

private:
    std::chrono::seconds bound_;
};

// A target that fetches the text in one piece ends the paste's wait at once: the clipboard comes
// back right after the fetch (within about a second), not when the 2 s limit runs out, so a quick
// second Ctrl+V pastes the user's own content again. The limit is stretched here so that a fetch
// that was not noted shows as a wait that ran to it, whatever the machine's load.
TEST_F(InsertX11, AOnePieceFetchBringsTheClipboardBackAtOnce) {
    ASSERT_NO_FATAL_FAILURE(user_copies("before the paste"));
    Receiver receiver;
    MeasuredPasteWait desktop(open_desktop(), 60s);
    insert_text_on(desktop, show, "short dictated text", InsertMethod::Paste, receiver.window());
    EXPECT_TRUE(receiver.wait_for_text("short dictated text")) << receiver.text();
    EXPECT_EQ(xclip_paste(), "before the paste");
    EXPECT_LT(desktop.waited, 30s) << "the fetch in one piece was not noted: the wait ran to its limit";
    EXPECT_TRUE(shown.empty());
}

TEST_F(InsertX11, LargeClipboardContentsTravelInPiecesBothWays) {
    std::string before(3'000'000, 'b');
    for (std::size_t i = 0; i < before.size(); i += 1000) before[i] = '\n';
    ASSERT_NO_FATAL_FAILURE(user_copies(before));
    std::string text;
    while (text.size() < 600'000) text += "Длинный текст, вставленный одним куском. ";
    StretchedFetchLimit fetch_limit;
    Receiver receiver;
    insert_text(show, text, InsertMethod::Paste, receiver.window());
    EXPECT_TRUE(receiver.wait_for_text(text));
    EXPECT_TRUE(xclip_paste() == before);
}

// The target asks for the text well after the paste's settle time: the user's clipboard goes back
// only once it has the text.
TEST_F(InsertX11, ASlowTargetStillPastesTheText) {
    StretchedFetchLimit fetch_limit;
    ASSERT_NO_FATAL_FAILURE(user_copies("old content"));
    Receiver receiver({"--paste-delay", "900"});
    insert_text(show, "the dictated text", InsertMethod::Paste, receiver.window());
    EXPECT_TRUE(receiver.wait_for_text("the dictated text")) << receiver.text();
    EXPECT_EQ(xclip_paste(), "old content");
}

namespace {

// The texts of the target's paste records, in order.
std::vector<std::string> pasted_texts(const std::vector<nlohmann::json>& records) {
    std::vector<std::string> texts;
    for (const auto& record : records)
        if (record.value("event", "") == "paste") texts.push_back(record.value("text", ""));
    return texts;
}

// A record of `event` with `text` is among the records.
auto has_record(std::string event, std::string text) {
    return [event = std::move(event), text = std::move(text)](const std::vector<nlohmann::json>& records) {
        return std::any_of(records.begin(), records.end(), [&](const nlohmann::json& record) {
            return record.value("event", "") == event && record.value("text", "") == text;
        });
    };
}

}  // namespace

// A target that reads a paste twice, 200 ms apart (as browsers do), the first time after the
// paste's settle time: the user's clipboard comes back only once the target has read nothing for
// 350 ms, so both reads get the dictated text.
TEST_F(InsertX11, ATargetThatReadsAPasteTwiceGetsTheTextBothTimes) {
    StretchedFetchLimit fetch_limit;
    ASSERT_NO_FATAL_FAILURE(user_copies("old content"));
    Receiver receiver({"--paste-delay", "400", "--paste-again", "200"});
    insert_text(show, "read twice", InsertMethod::Paste, receiver.window());
    EXPECT_TRUE(receiver.wait_for([](const auto& records) { return pasted_texts(records).size() >= 2; }, 60s));
    EXPECT_EQ(pasted_texts(receiver.records()), (std::vector<std::string>{"read twice", "read twice"}));
    EXPECT_EQ(xclip_paste(), "old content");
    EXPECT_TRUE(shown.empty());
}

namespace {

// The number of records of `event` among the records.
std::size_t count_records(const std::vector<nlohmann::json>& records, const std::string& event) {
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const nlohmann::json& record) {
        return record.value("event", "") == event;
    }));
}

// A PNG picture of one pixel, as an image editor puts on the clipboard.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
    0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

}  // namespace

// A target that pastes from its own copy of what the clipboard offers, read 300 ms after each change
// (as Wine's Windows programs do, whose copy explorer.exe keeps): with a picture on the user's
// clipboard, its paste key finds text to paste only once its copy has the dictated text. The first
// paste finds the user's text there and fetches the new one; from then on the target is known to
// look at each new clipboard by itself, so the paste key waits for it.
TEST_F(InsertX11, ATargetThatPastesFromItsOwnCopyOfTheClipboardGetsTheTextOverAPicture) {
    StretchedFetchLimit fetch_limit;
    ASSERT_NO_FATAL_FAILURE(user_copies("old content"));
    Receiver receiver({"--mirror", "300"});
    insert_text(show, "first", InsertMethod::Paste, receiver.window());
    // Its copy read as it started, after the dictated text came, and after the old content came back.
    ASSERT_TRUE(receiver.wait_for([](const auto& records) { return count_records(records, "targets") >= 3; }, 60s));
    const std::string picture(reinterpret_cast<const char*>(kPng), sizeof kPng);
    xclip_copy(picture, "clipboard", "image/png");
    ASSERT_TRUE(receiver.wait_for([](const auto& records) { return count_records(records, "targets") >= 4; }, 60s));
    const auto records = receiver.records();
    const auto last_copy = std::find_if(records.rbegin(), records.rend(),
                                        [](const auto& record) { return record.value("event", "") == "targets"; });
    ASSERT_FALSE(last_copy->value("text", true)) << "its copy does not hold the picture";
    insert_text(show, "second", InsertMethod::Paste, receiver.window());
    EXPECT_TRUE(receiver.wait_for([](const auto& records) { return pasted_texts(records).size() >= 2; }, 60s));
    EXPECT_EQ(pasted_texts(receiver.records()), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(count_records(receiver.records(), "paste-failed"), 0u);
    EXPECT_TRUE(shown.empty()) << shown.front().text;
    EXPECT_TRUE(selection_holds(picture, "clipboard", "image/png"));
}

namespace {

// The system's desktop, with the paste's wait ending only once the target has its paste and a
// clipboard manager has taken the clipboard with the same text: the restore comes after both,
// whatever the machine's load.
class KeptByAManagerDuringThePaste final : public ForwardingDesktop {
public:
    KeptByAManagerDuringThePaste(std::unique_ptr<Desktop> system, const Receiver& target, const Receiver& manager,
                                 std::string text)
        : ForwardingDesktop(std::move(system)), target_(target), manager_(manager), text_(std::move(text)) {}
    bool pasted = false, kept = false;

    bool wait_for_paste(Selection selection, Clock::time_point deadline) override {
        bool taken = system().wait_for_paste(selection, deadline);
        pasted = target_.wait_for(has_record("paste", text_), 60s);
        kept = manager_.wait_for(has_record("copied", text_), 60s);
        return taken;
    }

private:
    const Receiver& target_;
    const Receiver& manager_;
    std::string text_;
};

}  // namespace

// A clipboard manager (a program of its own) takes the clipboard with the dictated text as soon as it
// is offered: the user's clipboard still comes back over it, as the manager's copy holds the same
// text.
TEST_F(InsertX11, TheClipboardComesBackOverAManagerThatKeptTheSameText) {
    StretchedFetchLimit fetch_limit;
    Receiver manager({"--keep-clipboard"});
    xclip_copy("old content");
    ASSERT_TRUE(manager.wait_for(has_record("copied", "old content"), 60s)) << "the manager keeps nothing";
    Receiver receiver;
    log::ScopedCapture logs;
    KeptByAManagerDuringThePaste desktop(open_desktop(), receiver, manager, "kept by the manager");
    insert_text_on(desktop, show, "kept by the manager", InsertMethod::Paste, receiver.window());
    EXPECT_TRUE(desktop.pasted) << receiver.text();
    EXPECT_TRUE(desktop.kept) << "the manager did not take the dictated text";
    EXPECT_TRUE(selection_holds("old content")) << xclip_paste();
    EXPECT_FALSE(logs->contains("not restoring"));
    EXPECT_TRUE(shown.empty());
}

namespace {

// The system's desktop, with the paste's wait ending only once the target, having taken its paste,
// has put something on the clipboard itself (its "copied" record): that copy falls inside the paste
// whatever the machine's load, before the insertion looks at the clipboard again.
class CopiedDuringThePaste final : public ForwardingDesktop {
public:
    CopiedDuringThePaste(std::unique_ptr<Desktop> system, const Receiver& receiver)
        : ForwardingDesktop(std::move(system)), receiver_(receiver) {}
    bool copied = false;

    bool wait_for_paste(Selection selection, Clock::time_point deadline) override {
        bool taken = system().wait_for_paste(selection, deadline);
        copied = receiver_.wait_for(
            [](const std::vector<nlohmann::json>& records) {
                return std::any_of(records.begin(), records.end(),
                                   [](const auto& record) { return record.value("event", "") == "copied"; });
            },
            60s);
        return taken;
    }

private:
    const Receiver& receiver_;
};

}  // namespace

TEST_F(InsertX11, AClipboardChangedMeanwhileIsLeftAlone) {
    struct Case {
        std::vector<std::string> receiver_options;
        std::string clipboard_after;
    } cases[] = {
        {{"--copy-after-paste", "copied meanwhile"}, "copied meanwhile"},
        {{"--copy-back-after-paste"}, "old content"},  // a clipboard manager keeping the same text
    };
    StretchedFetchLimit fetch_limit;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clipboard_after);
        log::ScopedCapture logs;
        ASSERT_NO_FATAL_FAILURE(user_copies("old content"));
        Receiver receiver(c.receiver_options);
        CopiedDuringThePaste desktop(open_desktop(), receiver);
        insert_text_on(desktop, show, "dictated", InsertMethod::Paste, receiver.window());
        EXPECT_TRUE(desktop.copied) << "the target did not copy after its paste";
        EXPECT_TRUE(receiver.wait_for_text("dictated"));
        EXPECT_EQ(xclip_paste(), c.clipboard_after);
        EXPECT_EQ(logs->contains("clipboard changed after the paste; not restoring"),
                  c.clipboard_after != "old content");
    }
}

// The system's desktop where another program copies `text` after the insertion has decided to put
// the user's clipboard back and before it does.
class CopiedBeforeTheRestore final : public ForwardingDesktop {
public:
    CopiedBeforeTheRestore(std::unique_ptr<Desktop> system, std::string text)
        : ForwardingDesktop(std::move(system)), text_(std::move(text)) {}
    void restore_clipboard(Selection selection, SavedClipboard saved, std::string_view inserted) override {
        xclip_copy(text_);
        copied = clipboard_holds(text_);
        system().restore_clipboard(selection, std::move(saved), inserted);
    }
    bool copied = false;

private:
    std::string text_;
};

// What another program copied just before the restore stays: the restore takes back only the
// selection that still holds the dictated text.
TEST_F(InsertX11, AClipboardTakenJustBeforeTheRestoreIsLeftAlone) {
    StretchedFetchLimit fetch_limit;
    ASSERT_NO_FATAL_FAILURE(user_copies("old content"));
    Receiver receiver;
    CopiedBeforeTheRestore desktop(open_desktop(), "copied just before");
    insert_text_on(desktop, show, "dictated", InsertMethod::Paste, receiver.window());
    EXPECT_TRUE(receiver.wait_for_text("dictated"));
    ASSERT_TRUE(desktop.copied);
    EXPECT_EQ(xclip_paste(), "copied just before");
}

// A window that never asks for the pasted text (its paste key does something else): the user is told,
// and the clipboard comes back.
TEST_F(InsertX11, APasteThatNoWindowTakesIsReported) {
    ASSERT_NO_FATAL_FAILURE(user_copies("old content"));
    const auto never = std::filesystem::path(::testing::TempDir()) / "murel-never-created";
    Receiver receiver({"--paste-when", never.string()});
    insert_text(show, "nowhere", InsertMethod::Paste, receiver.window());
    EXPECT_TRUE(receiver.wait_for([](const auto& records) {
        return std::any_of(records.begin(), records.end(),
                           [](const auto& record) { return record.value("event", "") == "paste-key"; });
    })) << "the paste key did not arrive";
    EXPECT_EQ(shown, std::vector{failed_message(PASTE_NOT_TAKEN)});
    EXPECT_EQ(xclip_paste(), "old content");
}

TEST_F(InsertX11, AClosedTargetGetsTheTextInTheClipboardOnly) {
    // Opened before the target closes, so the server cannot give its window the closed one's id.
    std::optional<Receiver> closed(std::in_place);
    WindowHandle target = closed->window();
    Receiver other;
    closed.reset();
    ASSERT_NE(foreground_window(), target);
    for (auto method : {InsertMethod::Paste, InsertMethod::Type}) {
        shown.clear();
        insert_text(show, "not for this window", method, target);
        EXPECT_EQ(shown, std::vector{copied_message()});
        EXPECT_EQ(xclip_paste(), "not for this window");
    }
    // The test's own key marks the point by which anything sent would have arrived.
    user_key(XK_z, true);
    user_key(XK_z, false);
    EXPECT_TRUE(other.wait_for_text("z")) << other.text();
}

namespace {

// The system's desktop on a clock that moves only by the insertion's own sleeps, with `let_go` run
// at the first sleep after the system has said a modifier is down: the user lets go of the key while
// the insertion waits for it, however late the machine runs the insertion.
class LetsGoWhileWaited final : public ForwardingDesktop {
public:
    LetsGoWhileWaited(std::unique_ptr<Desktop> system, std::function<void()> let_go)
        : ForwardingDesktop(std::move(system)), let_go_(std::move(let_go)) {}
    bool saw_held = false;

    Clock::time_point now() override { return now_; }
    void sleep(std::chrono::milliseconds duration) override {
        now_ += duration;
        if (saw_held && let_go_) std::exchange(let_go_, nullptr)();
    }
    bool modifiers_down() override {
        const bool down = system().modifiers_down();
        saw_held = saw_held || down;
        return down;
    }

private:
    std::function<void()> let_go_;
    Clock::time_point now_{};
};

}  // namespace

TEST_F(InsertX11, AHeldModifierDelaysTheInsertion) {
    Receiver receiver;
    ASSERT_EQ(foreground_window(), receiver.window());
    user_key(XK_Shift_L, true);
    LetsGoWhileWaited desktop(open_desktop(), [&] { user_key(XK_Shift_L, false); });
    insert_text_on(desktop, show, "abc", InsertMethod::Type, receiver.window());
    EXPECT_TRUE(desktop.saw_held) << "the insertion did not look at the held Shift";
    ASSERT_TRUE(receiver.wait_for_text("abc")) << receiver.text();
    std::vector<std::string> order;
    for (const auto& record : receiver.records()) {
        auto event = record.value("event", "");
        if (event == "modifier") order.push_back(record.value("down", false) ? "shift down" : "shift up");
        if (event == "key") order.push_back(record.value("text", ""));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"shift down", "shift up", "a", "b", "c"}));
}

TEST_F(InsertX11, TheFocusGoesBackToTheTarget) {
    Receiver target;
    Receiver other;
    ASSERT_EQ(foreground_window(), other.window());
    insert_text(show, "back home", InsertMethod::Type, target.window());
    EXPECT_TRUE(target.wait_for_text("back home")) << target.text();
    EXPECT_EQ(other.text(), "");
    EXPECT_TRUE(shown.empty());
}

TEST_F(InsertX11, AFocusedChildWindowCountsAsItsTopLevelWindow) {
    Receiver target({"--focus-child"});
    ASSERT_NE(target.focus_window(), target.window());
    EXPECT_EQ(foreground_window(), target.window());
    Receiver other;
    insert_text(show, "inside", InsertMethod::Type, target.focus_window());
    EXPECT_TRUE(target.wait_for_text("inside")) << target.text();
    EXPECT_TRUE(shown.empty());
}

TEST_F(InsertX11, CopyingTheLastDictationFillsTheClipboard) {
    auto sequence = set_clipboard_text("копия 📋");
    ASSERT_TRUE(sequence.has_value());
    EXPECT_EQ(xclip_paste(), "копия 📋");
    EXPECT_EQ(run("xclip -selection clipboard -out -target TARGETS 2>/dev/null").find("UTF8_STRING") != std::string::npos,
              true);
    auto next = set_clipboard_text("again");
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(*next, *sequence);
}

namespace {

// A clipboard manager of the test's own: it owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS,
// copies the clipboard's text (through MULTIPLE, as desktop managers do, or one target at a time)
// before it answers. `answer` false: it never answers.
class ClipboardManager {
public:
    ClipboardManager(bool multiple, bool answer) : multiple_(multiple), answer_(answer) {
        display_ = connect();
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
        XSetSelectionOwner(display_, manager_, window_, CurrentTime);
        XSync(display_, False);
        owned_ = XGetSelectionOwner(display_, manager_) == window_;
        thread_ = std::thread([this] { run(); });
    }
    ~ClipboardManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool owned() const { return owned_; }
    std::optional<std::string> saved() {
        std::lock_guard lock(mutex_);
        return saved_;
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // Waits for the owner's answer to a conversion into `property`; its bytes, or none.
    std::optional<std::string> converted(Atom property) {
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != SelectionNotify || event.xselection.requestor != window_) continue;
                if (event.xselection.property == None) return std::nullopt;
                return read(property);
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    std::optional<std::string> read(Atom property) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) != Success || !data)
            return std::nullopt;
        std::string bytes(reinterpret_cast<char*>(data), count * (format / 8));
        XFree(data);
        return bytes;
    }

    void save(const XSelectionRequestEvent& request) {
        Atom clipboard = atom("CLIPBOARD"), utf8 = atom("UTF8_STRING"), copy = atom("COPIED_TEXT");
        std::optional<std::string> text;
        if (multiple_) {
            Atom pairs_property = atom("PAIRS");
            long pairs[2] = {static_cast<long>(utf8), static_cast<long>(copy)};
            XChangeProperty(display_, window_, pairs_property, atom("ATOM_PAIR"), 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(pairs), 2);
            XConvertSelection(display_, clipboard, atom("MULTIPLE"), pairs_property, window_, request.time);
            if (converted(pairs_property)) text = read(copy);
        } else {
            XConvertSelection(display_, clipboard, utf8, copy, window_, request.time);
            text = converted(copy);
        }
        {
            std::lock_guard lock(mutex_);
            saved_ = text;
        }
        if (!answer_) return;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.property = request.property;
        reply.time = request.time;
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    void run() {
        while (!stop_) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == SelectionRequest && event.xselectionrequest.target == atom("SAVE_TARGETS"))
                    save(event.xselectionrequest);
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    bool multiple_, answer_;
    Display* display_ = nullptr;
    Window window_ = 0;
    Atom manager_ = 0;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::optional<std::string> saved_;
};

}  // namespace

TEST_F(InsertX11, AtQuitTheClipboardGoesToTheClipboardManager) {
    // With no manager nothing happens and nothing waits.
    ASSERT_TRUE(set_clipboard_text("kept by nobody").has_value());
    log::ScopedCapture quiet;
    hand_over_clipboard();
    EXPECT_TRUE(quiet->lines().empty());

    for (bool multiple : {true, false}) {
        SCOPED_TRACE(multiple ? "MULTIPLE" : "one target");
        const std::string text = multiple ? "сохранено 📋 one" : "saved two";
        ASSERT_TRUE(set_clipboard_text(text).has_value());
        ClipboardManager manager(multiple, true);
        ASSERT_TRUE(manager.owned());
        log::ScopedCapture logs;
        // The wait ends at the manager's answer; the limit only keeps a busy machine from running
        // it out before the manager has had its turn.
        hand_over_clipboard(60s);
        EXPECT_EQ(manager.saved(), text);
        EXPECT_TRUE(logs->contains("the clipboard was handed to the clipboard manager"));
    }
}

TEST_F(InsertX11, AClipboardManagerThatNeverAnswersCostsTwoSecondsAtMost) {
    ASSERT_TRUE(set_clipboard_text("unanswered").has_value());
    ClipboardManager manager(false, false);
    ASSERT_TRUE(manager.owned());
    log::ScopedCapture logs;
    hand_over_clipboard();
    EXPECT_TRUE(logs->contains("the clipboard manager did not answer in time"));
    EXPECT_EQ(manager.saved(), "unanswered");
}
