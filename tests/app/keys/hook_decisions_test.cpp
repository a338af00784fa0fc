// The hook callback's decisions over plain key-event records, the hold timer through the timer
// seam, and the controller's and settings' changes of the machine under the hook lock.
#include "app/keys/hook.h"
#include "common/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace murel::app::keys {
namespace {

constexpr std::uint32_t VK_C = 0x43;
constexpr std::uint32_t VK_RCTRL = 0xA3;
constexpr std::uint32_t VK_RALT = 0xA5;
constexpr std::uint32_t VK_CAPS = 0x14;
constexpr std::uint32_t VK_ESC = 0x1B;

struct PendingTimer {
    std::chrono::milliseconds delay;
    std::function<void()> fire;
};

class HookDecisions : public ::testing::Test {
protected:
    // Every test starts from an installed right-Ctrl tap-or-hold hook outside test mode. The timer
    // starter is replaced so that the hook's hold timers are only recorded; returning true tells
    // the hook the timer started, so a test fires each one by hand at a chosen point.
    void SetUp() override {
        set_timer_starter([this](std::chrono::milliseconds delay, std::function<void()> fire) {
            timers.push_back({delay, std::move(fire)});
            return true;
        });
        install(Hotkey::RightCtrl, Activation::TapOrHold, false);
    }
    // Hook state, the starter, the watcher and the environment are global. Restoring the default
    // starter, clearing the watcher and unsetting both variables keeps one test's setup from
    // reaching the next.
    void TearDown() override {
        set_timer_starter({});
        set_key_state_watcher(nullptr);
        ::unsetenv("MUREL_TEST_KEYS");
        ::unsetenv("MUREL_TEST_MODE");
    }

    // Test mode needs both variables: `MUREL_TEST_KEYS` counts only behind `MUREL_TEST_MODE` set
    // to exactly "1". The timer list is cleared after installing, so each table case counts only
    // the timers its own event requested.
    void install(Hotkey key, Activation activation, bool test_mode) {
        if (test_mode) {
            ::setenv("MUREL_TEST_MODE", "1", 1);
            ::setenv("MUREL_TEST_KEYS", "1", 1);
        } else {
            ::unsetenv("MUREL_TEST_KEYS");
        }
        // Each install gets a fresh channel, so messages left over from an earlier case can never
        // be read as this case's messages.
        auto [tx, rx] = make_channel<KeyMessage>();
        receiver = std::move(rx);
        install_key_hook(std::move(tx), key, activation);
        timers.clear();
    }

    // Puts the machine straight into a start state under the hook lock instead of driving key
    // events to get there. `esc_swallowed` marks an Esc already swallowed, whose repeat and
    // release must be swallowed too.
    void set_state(KeyState state, bool esc_swallowed = false) {
        auto shared = hook_lock.lock();
        shared->machine.state = state;
        shared->machine.esc_swallowed = esc_swallowed;
    }
    KeyState state() { return hook_lock.lock()->machine.state; }

    // Drains the channel without blocking; `try_recv` comes back empty once nothing is queued.
    std::vector<KeyMessage> messages() {
        std::vector<KeyMessage> got;
        while (auto m = receiver.try_recv()) got.push_back(*m);
        return got;
    }

    Receiver<KeyMessage> receiver;
    std::vector<PendingTimer> timers;
};

// The 1000 stamp only matters in tests that compare press and release times to tell a tap from a
// hold.
KeyEventRecord key(std::uint32_t code, bool up = false, KeyTime time = 1000) {
    KeyEventRecord r;
    r.key = code;
    r.up = up;
    r.time = time;
    return r;
}
// `injected` marks synthesized input and `own` marks the program's own input. Own input is ignored
// even in test mode, while other injected input counts only in test mode.
KeyEventRecord injected(KeyEventRecord r, bool own) {
    r.injected = true;
    r.own = own;
    return r;
}
KeyEventRecord with_scan(KeyEventRecord r, std::uint32_t scan) {
    r.scan_code = scan;
    return r;
}

// Each case reinstalls the hook, forces a start state and feeds one event. It then checks the
// callback's answer (true means swallowed, kept from the application), the messages sent, the end
// state and the timers requested. For example, right Ctrl going down from Idle answers false,
// sends nothing, ends Pressed and asks for one timer.
TEST_F(HookDecisions, CallbackRules) {
    using enum KeyState;
    using M = KeyMessage;
    struct Case {
        std::string name;
        Hotkey hotkey;
        bool test_mode;
        KeyState start;
        bool esc_swallowed;
        KeyEventRecord event;
        bool swallow;
        std::vector<KeyMessage> sent;
        KeyState end;
        // Most cases start no timer, so the count defaults to 0 and only the press cases give it.
        std::size_t timers = 0;
    };
    const std::vector<Case> cases = {
        {"right Ctrl press passes on and starts the timer", Hotkey::RightCtrl, false, Idle, false, key(VK_RCTRL),
         false, {}, Pressed, 1},
        {"right Ctrl release of a tap passes on", Hotkey::RightCtrl, false, Pressed, false, key(VK_RCTRL, true),
         false, {M::StartTap}, Latched},
        {"Caps Lock press is swallowed", Hotkey::CapsLock, false, Idle, false, key(VK_CAPS), true, {}, Pressed, 1},
        {"Caps Lock release is swallowed whatever the machine answers", Hotkey::CapsLock, false, WaitRelease, false,
         key(VK_CAPS, true), true, {}, Idle},
        {"Caps Lock auto-repeat is swallowed", Hotkey::CapsLock, false, Held, false, key(VK_CAPS), true, {}, Held},
        {"right Alt press is swallowed", Hotkey::RightAlt, false, Idle, false, key(VK_RALT), true, {}, Pressed, 1},
        {"a second press of a latched key starts no timer", Hotkey::RightCtrl, false, Latched, false, key(VK_RCTRL),
         false, {}, PressedAgain},
        {"C after the hold timer drops the dictation and reaches the application", Hotkey::RightCtrl, false, Held,
         false, key(VK_C), false, {M::Drop}, WaitRelease},
        {"C before the hold timer starts nothing and reaches the application", Hotkey::RightCtrl, false, Pressed,
         false, key(VK_C), false, {}, WaitRelease},
        {"C going up does nothing", Hotkey::RightCtrl, false, Held, false, key(VK_C, true), false, {}, Held},
        {"Esc while idle cancels and is not swallowed", Hotkey::RightCtrl, false, Idle, false, key(VK_ESC), false,
         {M::Cancel}, Idle},
        {"Esc while pressed cancels, is not swallowed and waits for the release", Hotkey::RightCtrl, false, Pressed,
         false, key(VK_ESC), false, {M::Cancel}, WaitRelease},
        {"Esc while held cancels once and is swallowed", Hotkey::RightCtrl, false, Held, false, key(VK_ESC), true,
         {M::Cancel}, WaitRelease},
        {"a repeat of a swallowed Esc is swallowed without a message", Hotkey::RightCtrl, false, WaitRelease, true,
         key(VK_ESC), true, {}, WaitRelease},
        {"the release of a swallowed Esc is swallowed", Hotkey::RightCtrl, false, WaitRelease, true,
         key(VK_ESC, true), true, {}, WaitRelease},
        {"the release of an Esc that was not swallowed passes on", Hotkey::RightCtrl, false, Idle, false,
         key(VK_ESC, true), false, {}, Idle},
        {"AltGr's left Ctrl does not count as another key", Hotkey::RightAlt, false, Held, false,
         with_scan(key(0xA2), ALTGR_CTRL_SCAN_CODE), false, {}, Held},
        {"a real left Ctrl counts as another key", Hotkey::RightAlt, false, Held, false, with_scan(key(0xA2), 0x1D),
         false, {M::Drop}, WaitRelease},
        {"an injected key is ignored outside test mode", Hotkey::RightCtrl, false, Idle, false,
         injected(key(VK_RCTRL), false), false, {}, Idle},
        {"an injected other key does not drop a held dictation", Hotkey::RightCtrl, false, Held, false,
         injected(key(VK_C), false), false, {}, Held},
        {"an injected key counts in test mode", Hotkey::RightCtrl, true, Idle, false, injected(key(VK_RCTRL), false),
         false, {}, Pressed, 1},
        {"the program's own key is ignored even in test mode", Hotkey::RightCtrl, true, Held, false,
         injected(key(VK_C), true), false, {}, Held},
        {"the program's own Caps Lock is neither used nor swallowed", Hotkey::CapsLock, true, Idle, false,
         injected(key(VK_CAPS), true), false, {}, Idle},
        {"the program's own Esc does not cancel", Hotkey::RightCtrl, true, Held, false, injected(key(VK_ESC), true),
         false, {}, Held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.hotkey, Activation::TapOrHold, c.test_mode);
        // This must follow `install`, which resets the machine to Idle.
        set_state(c.start, c.esc_swallowed);
        EXPECT_EQ(handle_key_event(c.event), c.swallow);
        EXPECT_EQ(messages(), c.sent);
        EXPECT_EQ(state(), c.end);
        EXPECT_EQ(timers.size(), c.timers);
    }
}

// An empty sender stands for a hook that was never installed. Every key then passes on and the
// machine stays Idle.
TEST_F(HookDecisions, EverythingPassesOnBeforeInstallAndWithoutKey) {
    hook_lock.lock()->sender = {};
    for (auto code : {VK_RCTRL, VK_ESC, VK_C}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(handle_key_event(key(code)));
        EXPECT_EQ(state(), KeyState::Idle);
    }
    install(Hotkey::CapsLock, Activation::TapOrHold, false);
    // A zero key code means no hotkey: even Caps Lock and Esc pass on after a real install.
    hook_key_code.store(0);
    EXPECT_FALSE(handle_key_event(key(VK_CAPS)));
    EXPECT_FALSE(handle_key_event(key(VK_ESC)));
    EXPECT_EQ(state(), KeyState::Idle);
    EXPECT_TRUE(messages().empty());
}

// With the lock poisoned, no entry point changes the machine. Events pass on, the timer and
// release calls do nothing, and `set_hotkey` leaves the mode at TapOrHold although it asked for
// OnPress.
TEST_F(HookDecisions, PoisonedLockPassesEverythingOnAndKeepsTheMode) {
    install(Hotkey::CapsLock, Activation::TapOrHold, false);
    hook_lock.poison();
    EXPECT_FALSE(handle_key_event(key(VK_CAPS)));
    EXPECT_FALSE(handle_key_event(key(VK_ESC)));
    hold_timer_fired(1000);
    set_hotkey(Hotkey::CapsLock, Activation::OnPress);
    release_key_machine();
    latch_key_machine_for_try();
    {
        auto shared = hook_lock.lock();
        EXPECT_EQ(shared->machine.state, KeyState::Idle);
        EXPECT_EQ(shared->machine.mode, Activation::TapOrHold);
        // The poison is cleared so that `TearDown` and later tests can take the lock.
        shared.clear_poison();
    }
    EXPECT_TRUE(messages().empty());
}

// A press at 5000 asks for one 180 ms timer, and firing it sends StartHold. The release at 5400,
// 400 ms after the press, sends Finish.
TEST_F(HookDecisions, HoldTimerStepsTheMachineThroughTheSeam) {
    ASSERT_FALSE(handle_key_event(key(VK_RCTRL, false, 5000)));
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].delay, std::chrono::milliseconds(180));
    timers[0].fire();
    EXPECT_EQ(messages(), std::vector{KeyMessage::StartHold});
    EXPECT_FALSE(handle_key_event(key(VK_RCTRL, true, 5400)));
    EXPECT_EQ(messages(), std::vector{KeyMessage::Finish});

    // A tap: the timer fires after the release and finds nothing to do.
    ASSERT_FALSE(handle_key_event(key(VK_RCTRL, false, 6000)));
    // The release comes 100 ms after the press, so the release itself sends StartTap and latches.
    // The timer fired afterwards finds Latched and adds nothing.
    ASSERT_FALSE(handle_key_event(key(VK_RCTRL, true, 6100)));
    ASSERT_EQ(timers.size(), 2u);
    timers[1].fire();
    EXPECT_EQ(messages(), std::vector{KeyMessage::StartTap});
    EXPECT_EQ(state(), KeyState::Latched);
}

// A starter that fails still leaves a usable key. The release 50 ms after the press decides on its
// own and sends StartTap.
TEST_F(HookDecisions, TimerThatCannotStartLeavesTheReleaseToDecide) {
    set_timer_starter([](auto, auto) { return false; });
    EXPECT_FALSE(handle_key_event(key(VK_RCTRL, false, 100)));
    EXPECT_FALSE(handle_key_event(key(VK_RCTRL, true, 150)));
    EXPECT_EQ(messages(), std::vector{KeyMessage::StartTap});
}

// `release_key_machine` moves Held and PressedAgain to WaitRelease and Latched to Idle, and leaves
// the rest alone. `latch_key_machine_for_try` latches Idle, Pressed and WaitRelease, but leaves
// Held and PressedAgain running.
TEST_F(HookDecisions, ReleaseAndTryLatch) {
    using enum KeyState;
    struct Case {
        KeyState start;
        KeyState after_release;
        KeyState after_try;
    };
    const std::vector<Case> cases = {
        {Idle, Idle, Latched},           {Pressed, Pressed, Latched}, {Held, WaitRelease, Held},
        {Latched, Idle, Latched},        {PressedAgain, WaitRelease, PressedAgain},
        {WaitRelease, WaitRelease, Latched},
    };
    for (const auto& c : cases) {
        // KeyState has no printer here, so the trace shows its number.
        SCOPED_TRACE(static_cast<int>(c.start));
        set_state(c.start);
        release_key_machine();
        EXPECT_EQ(state(), c.after_release);
        // Both calls are checked from the same start state, so the state is set again before the
        // second one.
        set_state(c.start);
        latch_key_machine_for_try();
        EXPECT_EQ(state(), c.after_try);
    }
    // Without an installed hook both leave the machine alone.
    set_state(Latched);
    // Clearing the sender after the state is set makes the hook look uninstalled with a latched
    // machine in place.
    hook_lock.lock()->sender = {};
    release_key_machine();
    EXPECT_EQ(state(), Latched);
    set_state(Idle);
    latch_key_machine_for_try();
    EXPECT_EQ(state(), Idle);
    EXPECT_TRUE(messages().empty());
}

// A try latch puts the machine in Latched without a press. The next press therefore starts no
// timer, and its release finishes the dictation.
TEST_F(HookDecisions, TryLatchIsFinishedByTheNextPressAndRelease) {
    latch_key_machine_for_try();
    EXPECT_FALSE(handle_key_event(key(VK_RCTRL, false, 100)));
    EXPECT_FALSE(handle_key_event(key(VK_RCTRL, true, 200)));
    EXPECT_EQ(messages(), std::vector{KeyMessage::Finish});
    EXPECT_TRUE(timers.empty());
}

// The key code changes at once (F9 gives 0x78 here) and so does the mode, while the Held state
// stays. Right Ctrl is then an ordinary key pressed during a hold, so it drops the dictation.
TEST_F(HookDecisions, SetHotkeyChangesKeyAtOnceAndModeButNotState) {
    set_state(KeyState::Held);
    set_hotkey(Hotkey::F9, Activation::WhileHeld);
    EXPECT_EQ(hook_key_code.load(), 0x78u);
    {
        auto shared = hook_lock.lock();
        EXPECT_EQ(shared->machine.state, KeyState::Held);
        EXPECT_EQ(shared->machine.mode, Activation::WhileHeld);
    }
    // Right Ctrl is now just another key.
    EXPECT_FALSE(handle_key_event(key(VK_RCTRL)));
    EXPECT_EQ(messages(), std::vector{KeyMessage::Drop});
}

// Installing clears the forced Held state and the swallowed-Esc mark. "true" is not the exact "1"
// the switch needs, so test mode stays off; Pause gives the code 0x13.
TEST_F(HookDecisions, InstallResetsTheMachineAndReadsTheTestFlagExactly) {
    set_state(KeyState::Held, true);
    ::setenv("MUREL_TEST_MODE", "1", 1);
    ::setenv("MUREL_TEST_KEYS", "true", 1);
    auto [tx, rx] = make_channel<KeyMessage>();
    install_key_hook(std::move(tx), Hotkey::Pause, Activation::OnPress);
    EXPECT_FALSE(hook_test_mode.load());
    EXPECT_EQ(hook_key_code.load(), 0x13u);
    auto shared = hook_lock.lock();
    EXPECT_EQ(shared->machine.state, KeyState::Idle);
    EXPECT_EQ(shared->machine.mode, Activation::OnPress);
    EXPECT_FALSE(shared->machine.esc_swallowed);
}

// Synthesized keys count as the hotkey only in test mode: the switch without its gate, or with a
// gate other than "1", leaves a user's program as it is.
TEST_F(HookDecisions, TheTestKeysSwitchCountsOnlyBehindTheGate) {
    // Only the first case passes the gate. An unset gate, "0", "true" and an empty string all
    // leave test mode off while the switch itself is "1".
    struct Case {
        const char* gate;  // null: unset
        const char* keys;
        bool test_mode;
    } cases[] = {{"1", "1", true}, {nullptr, "1", false}, {"0", "1", false}, {"true", "1", false}, {"", "1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gate ? c.gate : "(unset)");
        if (c.gate) ::setenv("MUREL_TEST_MODE", c.gate, 1);
        else ::unsetenv("MUREL_TEST_MODE");
        ::setenv("MUREL_TEST_KEYS", c.keys, 1);
        auto [tx, rx] = make_channel<KeyMessage>();
        install_key_hook(std::move(tx), Hotkey::RightCtrl, Activation::TapOrHold);
        EXPECT_EQ(hook_test_mode.load(), c.test_mode);
    }
}

// The watcher is set from a plain function name and cleared with nullptr, so the count lives in a
// global.
int watcher_calls = 0;
void count_watcher() { ++watcher_calls; }

// C from Idle changes nothing, so the count stays 0. The press (Pressed), the timer (Held) and the
// release 50 ms after the press (Latched) each count one. The try latch on an already latched
// machine adds none, and `release_key_machine` (Latched to Idle) brings the total to 4.
TEST_F(HookDecisions, WatcherHearsEveryStateChange) {
    set_key_state_watcher(count_watcher);
    watcher_calls = 0;
    handle_key_event(key(VK_C));  // idle stays idle
    EXPECT_EQ(watcher_calls, 0);
    handle_key_event(key(VK_RCTRL, false, 100));
    timers.at(0).fire();
    handle_key_event(key(VK_RCTRL, true, 150));
    latch_key_machine_for_try();  // already latched: no change
    release_key_machine();
    EXPECT_EQ(watcher_calls, 4);
}

// `run_message_loop` takes a getter, a dispatcher and an error-text source. It returns true only
// when the getter answers 0, dispatches on each positive answer, and logs and stops on -1.
TEST(HookMessageLoop, AnErrorEndsTheLoopInsteadOfSpinning) {
    struct Case {
        std::string name;
        std::vector<int> answers;  // what GetMessageW answers, in turn
        int dispatched;
        bool clean;
    };
    const std::vector<Case> cases = {
        {"messages until the quit message", {1, 1, 1, 0}, 3, true},
        {"an error after one message", {1, -1}, 1, false},
        {"an error at once", {-1}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture capture;
        std::size_t calls = 0;
        int dispatched = 0;
        bool clean = run_message_loop(
            [&] {
                // A loop that kept asking after the error would find the error again, forever.
                return calls < c.answers.size() ? c.answers[calls++] : (++calls, -1);
            },
            [&] { ++dispatched; }, [] { return std::string("The handle is invalid. (error 6)"); });
        EXPECT_EQ(clean, c.clean);
        // `calls` equal to the scripted count proves the loop stopped at the last scripted answer.
        // The getter keeps answering -1 after the script ends, so a loop that asked again would
        // never stop.
        EXPECT_EQ(calls, c.answers.size()) << "asked again after the loop should have ended";
        EXPECT_EQ(dispatched, c.dispatched);
        // The log line joins a fixed prefix with the text from the third callback. It must appear
        // only when the loop ended on an error.
        EXPECT_EQ(capture->contains("keyboard hook message loop failed: The handle is invalid. (error 6)"), !c.clean);
    }
}

}  // namespace
}  // namespace murel::app::keys
