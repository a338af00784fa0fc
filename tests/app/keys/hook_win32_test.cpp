// The low-level keyboard hook on Windows (run under Wine): key events sent with SendInput pass
// through the real hook on its `murel-hotkey` thread into a window of the test's own. The table
// shows what the hook sends on its channel and which events it keeps from the window: taps and
// holds (the hold timer fired by hand through the timer seam; the event stamps given with each
// input), a shortcut, Esc while held (swallowed with its repeat and release), Caps Lock as the key
// (never reaches the window), the Ctrl that AltGr brings, and injected keys with and without the
// own-input marker, in test mode and out of it. Text the program types itself never moves the
// machine, and the quit message ends the hook thread.
#include "app/insert/insert.h"
#include "app/keys/hook.h"
#include "app/keys/own_input.h"
#include "common/thread.h"

#include "test_window.h"
#include "windows_test.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

namespace murel::app::keys {

void PrintTo(KeyMessage message, std::ostream* out) {
    static constexpr const char* kNames[] = {"StartHold", "StartTap", "Latch", "Finish", "Drop", "Cancel"};
    auto index = static_cast<std::size_t>(message);
    *out << (index < std::size(kNames) ? kNames[index] : "?");
}

namespace {

using namespace std::chrono_literals;
using murel::testing::TestWindow;
using Key = TestWindow::Key;

constexpr UINT VK_C_KEY = 0x43;
constexpr UINT VK_SENTINEL = VK_F24;  // sent with the own-input marker: the hook lets it by untouched

// ---- the hook thread and the window, once for the program ----

struct Rig {
    std::thread hook;
    std::atomic<bool> hook_ended{false};
    std::unique_ptr<TestWindow> window;
    std::mutex timers_mutex;
    std::vector<std::function<void()>> timers;  // requested hold timers, fired by hand
};
Rig* rig = nullptr;

class HookEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        rig = new Rig;
        set_timer_starter([](std::chrono::milliseconds delay, std::function<void()> fire) {
            EXPECT_EQ(delay, std::chrono::milliseconds(HOLD_DELAY_MS));
            std::lock_guard lock(rig->timers_mutex);
            rig->timers.push_back(std::move(fire));
            return true;
        });
        rig->window = std::make_unique<TestWindow>();
        rig->hook = spawn_named("murel-hotkey", [] {
            hook_thread();
            rig->hook_ended = true;
        });
    }
    void TearDown() override {
        // The quit message posted to the recorded thread ends the hook's loop.
        stop_hook_thread();
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!rig->hook_ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(rig->hook_ended) << "the hook thread did not end on the quit message";
        if (rig->hook_ended) rig->hook.join();
        else rig->hook.detach();
        rig->window.reset();
        set_timer_starter({});
        if (rig->hook_ended) {
            delete rig;
            rig = nullptr;
        }
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new HookEnvironment);

// ---- inputs ----

struct Input {
    enum class Kind { Key, FireTimer };
    Kind kind = Kind::Key;
    UINT vk = 0;
    bool up = false;
    DWORD time = 0;        // the event's stamp (ms)
    bool marked = false;   // carries the own-input marker
    WORD scan = 0;
};
Input down(UINT vk, DWORD time) { return {Input::Kind::Key, vk, false, time}; }
Input up(UINT vk, DWORD time) { return {Input::Kind::Key, vk, true, time}; }
Input marked(Input input) {
    input.marked = true;
    return input;
}
Input with_scan(Input input, WORD scan) {
    input.scan = scan;
    return input;
}
const Input fire_timer{Input::Kind::FireTimer};

void send_key(const Input& key) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = static_cast<WORD>(key.vk);
    input.ki.wScan = key.scan;
    input.ki.dwFlags = key.up ? KEYEVENTF_KEYUP : 0;
    input.ki.time = key.time;
    input.ki.dwExtraInfo = key.marked ? static_cast<ULONG_PTR>(OWN_INPUT_MARKER) : 0;
    ASSERT_EQ(SendInput(1, &input, sizeof(INPUT)), 1u) << "SendInput refused the key";
}

std::size_t sentinels_seen(const std::vector<Key>& keys) {
    std::size_t n = 0;
    for (const auto& key : keys)
        if (key.vk == VK_SENTINEL && key.up) ++n;
    return n;
}

// Every event sent so far has been through the hook: a marked key sent after them has reached the
// window (the hook sees events one at a time, in order, before the window does).
void settle() {
    std::size_t before = sentinels_seen(rig->window->keys());
    send_key(marked(down(VK_SENTINEL, 0)));
    send_key(marked(up(VK_SENTINEL, 0)));
    ASSERT_TRUE(rig->window->wait_for([&](const std::vector<Key>& keys, const std::wstring&) {
        return sentinels_seen(keys) > before;
    })) << "the window never received the sentinel key";
}

// The key messages the window got, without the sentinels. Wine reports the left and right
// variants of Ctrl, Alt and Shift to windows as the plain keys.
std::vector<Key> window_keys() {
    std::vector<Key> keys;
    for (const auto& key : rig->window->keys())
        if (key.vk != VK_SENTINEL) keys.push_back(key);
    return keys;
}

std::string describe(const std::vector<Key>& keys) {
    std::string out;
    for (const auto& key : keys) out += fmt::format("{}{:#x} ", key.up ? "^" : "v", key.vk);
    return out;
}

// ---- the table ----

struct HookCase {
    const char* name;
    Hotkey hotkey = Hotkey::RightCtrl;
    Activation activation = Activation::TapOrHold;
    bool test_mode = true;
    std::vector<Input> inputs;
    std::vector<KeyMessage> messages;
    std::vector<Key> reached;  // key messages the window receives, in order
    std::size_t timers = 0;    // hold timers requested
};

Key kdown(UINT vk) { return {vk, false}; }
Key kup(UINT vk) { return {vk, true}; }

std::vector<HookCase> hook_cases() {
    using M = KeyMessage;
    return {
        {"a tap starts a latched dictation; its late timer does nothing", Hotkey::RightCtrl, Activation::TapOrHold,
         true, {down(VK_RCONTROL, 10000), up(VK_RCONTROL, 10100), fire_timer}, {M::StartTap},
         {kdown(VK_CONTROL), kup(VK_CONTROL)}, 1},
        {"a hold starts on the timer and finishes on the release", Hotkey::RightCtrl, Activation::TapOrHold, true,
         {down(VK_RCONTROL, 10000), fire_timer, up(VK_RCONTROL, 10300)}, {M::StartHold, M::Finish},
         {kdown(VK_CONTROL), kup(VK_CONTROL)}, 1},
        {"a hold released within the tap limit latches", Hotkey::RightCtrl, Activation::TapOrHold, true,
         {down(VK_RCONTROL, 10000), fire_timer, up(VK_RCONTROL, 10250)}, {M::StartHold, M::Latch},
         {kdown(VK_CONTROL), kup(VK_CONTROL)}, 1},
        {"the next press and release finishes a latched dictation", Hotkey::RightCtrl, Activation::TapOrHold, true,
         {down(VK_RCONTROL, 10000), up(VK_RCONTROL, 10100), down(VK_RCONTROL, 12000), up(VK_RCONTROL, 12050)},
         {M::StartTap, M::Finish},
         {kdown(VK_CONTROL), kup(VK_CONTROL), kdown(VK_CONTROL), kup(VK_CONTROL)}, 1},
        {"the stamps wrap: a tap across the end of the 32-bit clock", Hotkey::RightCtrl, Activation::TapOrHold, true,
         {down(VK_RCONTROL, 0xFFFFFFC0u), up(VK_RCONTROL, 0x40)}, {M::StartTap},
         {kdown(VK_CONTROL), kup(VK_CONTROL)}, 1},
        {"a shortcut after the hold drops the dictation; every key reaches the window", Hotkey::RightCtrl,
         Activation::TapOrHold, true,
         {down(VK_RCONTROL, 10000), fire_timer, down(VK_C_KEY, 10200), up(VK_C_KEY, 10250), up(VK_RCONTROL, 10400)},
         {M::StartHold, M::Drop},
         {kdown(VK_CONTROL), kdown(VK_C_KEY), kup(VK_C_KEY), kup(VK_CONTROL)}, 1},
        {"a shortcut before the timer starts nothing", Hotkey::RightCtrl, Activation::TapOrHold, true,
         {down(VK_RCONTROL, 10000), down(VK_C_KEY, 10050), fire_timer, up(VK_C_KEY, 10100), up(VK_RCONTROL, 10150)},
         {}, {kdown(VK_CONTROL), kdown(VK_C_KEY), kup(VK_C_KEY), kup(VK_CONTROL)}, 1},
        {"Esc while held cancels once; it, its repeat and its release are swallowed", Hotkey::RightCtrl,
         Activation::TapOrHold, true,
         {down(VK_RCONTROL, 10000), fire_timer, down(VK_ESCAPE, 10300), down(VK_ESCAPE, 10330), up(VK_ESCAPE, 10360),
          up(VK_RCONTROL, 10500)},
         {M::StartHold, M::Cancel}, {kdown(VK_CONTROL), kup(VK_CONTROL)}, 1},
        {"Esc while idle cancels and reaches the window", Hotkey::RightCtrl, Activation::TapOrHold, true,
         {down(VK_ESCAPE, 10000), up(VK_ESCAPE, 10050)}, {M::Cancel}, {kdown(VK_ESCAPE), kup(VK_ESCAPE)}, 0},
        {"Caps Lock as the key never reaches the window", Hotkey::CapsLock, Activation::TapOrHold, true,
         {down(VK_CAPITAL, 10000), up(VK_CAPITAL, 10100), down(VK_CAPITAL, 11000), fire_timer, up(VK_CAPITAL, 11500)},
         {M::StartTap, M::Finish}, {}, 1},
        {"the Ctrl that AltGr brings is not another key", Hotkey::RightAlt, Activation::TapOrHold, true,
         {with_scan(down(VK_LCONTROL, 10000), 0x21D), down(VK_RMENU, 10000),
          with_scan(down(VK_LCONTROL, 10100), 0x21D), fire_timer, with_scan(up(VK_LCONTROL, 10400), 0x21D),
          up(VK_RMENU, 10400)},
         {M::StartHold, M::Finish}, {kdown(VK_CONTROL), kdown(VK_CONTROL), kup(VK_CONTROL)}, 1},
        {"on press: no timer, the releases start and finish", Hotkey::F9, Activation::OnPress, true,
         {down(VK_F9, 10000), up(VK_F9, 10900), down(VK_F9, 12000), up(VK_F9, 12100)}, {M::StartTap, M::Finish},
         {kdown(VK_F9), kup(VK_F9), kdown(VK_F9), kup(VK_F9)}, 0},
        {"while held: a short press does nothing", Hotkey::F9, Activation::WhileHeld, true,
         {down(VK_F9, 10000), up(VK_F9, 10100), fire_timer}, {}, {kdown(VK_F9), kup(VK_F9)}, 1},
        {"injected keys are ignored out of test mode", Hotkey::RightCtrl, Activation::TapOrHold, false,
         {down(VK_RCONTROL, 10000), up(VK_RCONTROL, 10100), down(VK_ESCAPE, 10200), up(VK_ESCAPE, 10250)}, {},
         {kdown(VK_CONTROL), kup(VK_CONTROL), kdown(VK_ESCAPE), kup(VK_ESCAPE)}, 0},
        {"keys carrying the own-input marker are ignored in test mode too", Hotkey::CapsLock, Activation::TapOrHold,
         true,
         {marked(down(VK_CAPITAL, 10000)), marked(up(VK_CAPITAL, 10100)), marked(down(VK_ESCAPE, 10200)),
          marked(up(VK_ESCAPE, 10250)), marked(down(VK_CAPITAL, 10300)), marked(up(VK_CAPITAL, 10400))},
         {},
         {kdown(VK_CAPITAL), kup(VK_CAPITAL), kdown(VK_ESCAPE), kup(VK_ESCAPE), kdown(VK_CAPITAL), kup(VK_CAPITAL)},
         0},
    };
}

class KeyboardHook : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig->window->created());
        ASSERT_TRUE(wait_until_hook_running(120s)) << "the keyboard hook was not installed";
        ASSERT_TRUE(rig->window->focus()) << "the test window did not take the focus";
    }

    void install(Hotkey key, Activation activation, bool test_mode) {
        _putenv_s("MUREL_TEST_MODE", test_mode ? "1" : "");
        _putenv_s("MUREL_TEST_KEYS", test_mode ? "1" : "");
        auto [tx, rx] = make_channel<KeyMessage>();
        receiver_ = std::move(rx);
        install_key_hook(std::move(tx), key, activation);
        _putenv_s("MUREL_TEST_KEYS", "");
        _putenv_s("MUREL_TEST_MODE", "");
        std::lock_guard lock(rig->timers_mutex);
        rig->timers.clear();
    }

    void play(const std::vector<Input>& inputs) {
        for (const auto& input : inputs) {
            if (input.kind == Input::Kind::Key) {
                send_key(input);
                continue;
            }
            settle();
            std::function<void()> fire;
            {
                std::lock_guard lock(rig->timers_mutex);
                ASSERT_FALSE(rig->timers.empty()) << "no hold timer was requested";
                fire = rig->timers.back();
            }
            fire();
        }
        settle();
    }

    std::vector<KeyMessage> messages() {
        std::vector<KeyMessage> got;
        while (auto m = receiver_.try_recv()) got.push_back(*m);
        return got;
    }
    std::size_t timers_requested() {
        std::lock_guard lock(rig->timers_mutex);
        return rig->timers.size();
    }

    Receiver<KeyMessage> receiver_;
};

TEST_F(KeyboardHook, SentKeysThroughTheRealHook) {
    for (const auto& c : hook_cases()) {
        SCOPED_TRACE(c.name);
        install(c.hotkey, c.activation, c.test_mode);
        rig->window->clear();
        play(c.inputs);
        EXPECT_EQ(messages(), c.messages);
        auto reached = window_keys();
        EXPECT_EQ(reached, c.reached) << "the window got: " << describe(reached);
        EXPECT_EQ(timers_requested(), c.timers);
        // Every case ends with the key up and nothing running or waiting for a release.
        auto state = hook_lock.lock()->machine.state;
        EXPECT_TRUE(state == KeyState::Idle || state == KeyState::Latched) << static_cast<int>(state);
    }
}

// What the program types itself carries the marker: with the dictation key pressed, the typed text
// is not another key (the press still becomes a hold), even in test mode.
TEST_F(KeyboardHook, TextTheProgramTypesIsNotTheUsersKey) {
    install(Hotkey::CapsLock, Activation::TapOrHold, true);
    rig->window->clear();
    send_key(down(VK_CAPITAL, 10000));
    insert::insert_text({}, "ok", InsertMethod::Type, 0);
    ASSERT_TRUE(rig->window->wait_for([](const auto&, const std::wstring& chars) { return chars == L"ok"; }))
        << "the typed text did not arrive";
    play({fire_timer, up(VK_CAPITAL, 10400)});
    EXPECT_EQ(messages(), (std::vector<KeyMessage>{KeyMessage::StartHold, KeyMessage::Finish}));
}

}  // namespace
}  // namespace murel::app::keys
