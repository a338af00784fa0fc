// The key state machine: every activation as one table of event sequences, with the timer edges
// and the wrap of the 32-bit event stamps.
#include "app/keys/hook.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace murel::app::keys {
namespace {

// The short aliases keep each table row on one line. TIMER and SWALLOW name the positional bools
// of Step, so a row reads {Esc, 0, Cancel, false, SWALLOW} rather than a bare true.
constexpr auto Down = KeyEvent::KeyDown;
constexpr auto Up = KeyEvent::KeyUp;
constexpr auto Timer = KeyEvent::HoldTimer;
constexpr auto Other = KeyEvent::OtherKeyDown;
constexpr auto Esc = KeyEvent::EscDown;
constexpr auto EscRelease = KeyEvent::EscUp;
constexpr bool TIMER = true;
constexpr bool SWALLOW = true;
constexpr std::optional<KeyAction> NONE;

// Step is one event fed to the machine with its stamp, plus the KeyStep expected back. The
// defaults let most rows be just {event} or {event, time}. Events whose stamp the machine does not
// read for timing (Other, Esc) are given 0.
struct Step {
    KeyEvent event;
    KeyTime time = 0;
    std::optional<KeyAction> action = NONE;
    // The expected request carries this step's own stamp, and a later Timer row must use that same
    // stamp to be the live timer rather than a stale one.
    bool timer = false;  // a timer stamped with this step's time is requested
    bool swallow = false;
};

// Each case runs on a fresh machine in the given mode, and only the state after its last step is
// checked.
struct Case {
    std::string name;
    Activation mode;
    std::vector<Step> steps;
    KeyState final_state;
};

// 0xFFFFFF00 is 2^32 - 256. Under unsigned wraparound, a release stamped 44 comes 256 + 44 = 300
// ms after the press, which the table expects to finish. A release stamped 16 comes 272 ms after,
// which latches.
constexpr KeyTime WRAP_PRESS = 0xFFFFFF00u;  // 256 ms before the stamps wrap

}  // namespace

// Readable failures.
void PrintTo(const KeyStep& step, std::ostream* out) {
    *out << "{timer " << (step.timer ? std::to_string(step.timer->stamp) : "none") << ", swallow " << step.swallow
         << ", action " << (step.action ? std::to_string(static_cast<int>(*step.action)) : "none") << "}";
}

namespace {

// The array is indexed by the enum's underlying value, so its order has to follow KeyEvent's
// declaration order. It is used only to label traces.
std::string event_name(KeyEvent e) {
    static const char* names[] = {"KeyDown", "KeyUp", "HoldTimer", "OtherKeyDown", "EscDown", "EscUp"};
    return names[static_cast<int>(e)];
}

TEST(KeyMachine, TransitionsOfTheThreeActivations) {
    using enum KeyAction;
    using enum KeyState;
    const auto TapOrHold = Activation::TapOrHold;
    const auto OnPress = Activation::OnPress;
    const auto WhileHeld = Activation::WhileHeld;
    // The rows pin the thresholds. From a press at 10000 with no timer fired, a release at 10299
    // is a tap and one at 10300 starts nothing. After StartHold, a release at 10250 latches and
    // one at 10300 finishes. Only in TapOrHold does a quick release after a hold latch. In
    // WhileHeld, even a 200 ms release after the timer finishes.
    const std::vector<Case> cases = {
        // tap-or-hold
        {"tap starts a latched dictation; its timer firing afterwards does nothing", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Up, 10100, StartTap}, {Timer, 10000}}, Latched},
        {"release 1 ms before the tap limit without the timer is still a tap", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Up, 10299, StartTap}}, Latched},
        {"release at the tap limit without the timer starts nothing", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Up, 10300}}, Idle},
        {"hold released within 0.3 s latches", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Timer, 10000, StartHold}, {Up, 10250, Latch}}, Latched},
        {"hold released at 0.3 s finishes", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Timer, 10000, StartHold}, {Up, 10300, Finish}}, Idle},
        {"latched dictation: the next press and release finish it, without a new timer", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Up, 10100, StartTap}, {Down, 12000}, {Timer, 10000}, {Up, 15000, Finish}},
         Idle},
        {"latched: a shortcut with the key keeps the dictation latched", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Up, 10100, StartTap}, {Down, 12000}, {Other}, {Other}, {Up, 12400},
          {Down, 13000}, {Up, 13100, Finish}},
         Idle},
        {"another key before the timer starts nothing and waits for the release", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Other}, {Timer, 10000}, {Up, 10100}}, Idle},
        {"another key after the timer drops the held dictation", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Timer, 10000, StartHold}, {Other, 0, Cancel}, {Other}, {Up, 11000}}, Idle},
        {"auto-repeat of the held key changes nothing", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Down, 10030}, {Down, 10060}, {Timer, 10000, StartHold}, {Down, 10500},
          {Up, 10600, Finish}},
         Idle},
        {"a late timer of an earlier press is stale", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Other}, {Up, 10100}, {Down, 10150, NONE, TIMER}, {Timer, 10000},
          {Timer, 10150, StartHold}},
         Held},
        {"a timer without a press does nothing", TapOrHold, {{Timer, 0}, {Up, 50}}, Idle},
        {"Esc while idle: no action, not swallowed (the hook sends Cancel itself)", TapOrHold,
         {{Esc}, {EscRelease}}, Idle},
        {"Esc while pressed: nothing started, no swallow", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Esc}, {EscRelease}, {Timer, 10000}, {Up, 10500}}, Idle},
        {"Esc while held cancels once; its repeats and release are swallowed", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Timer, 10000, StartHold}, {Esc, 0, Cancel, false, SWALLOW},
          {Esc, 0, NONE, false, SWALLOW}, {Esc, 0, NONE, false, SWALLOW}, {EscRelease, 0, NONE, false, SWALLOW},
          {Up, 11000}, {Esc}, {EscRelease}},
         Idle},
        {"Esc while latched cancels at once", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Up, 10100, StartTap}, {Esc, 0, Cancel, false, SWALLOW},
          {EscRelease, 0, NONE, false, SWALLOW}},
         Idle},
        {"Esc while pressed again cancels and waits for the release", TapOrHold,
         {{Down, 10000, NONE, TIMER}, {Up, 10100, StartTap}, {Down, 11000}, {Esc, 0, Cancel, false, SWALLOW},
          {Up, 11200}, {EscRelease, 0, NONE, false, SWALLOW}},
         Idle},
        // the stamps wrap every 49.7 days
        {"a hold across the wrap of the stamps still finishes", TapOrHold,
         {{Down, WRAP_PRESS, NONE, TIMER}, {Timer, WRAP_PRESS, StartHold}, {Up, 5000, Finish}}, Idle},
        {"a hold released 0.3 s after the press across the wrap finishes", TapOrHold,
         {{Down, WRAP_PRESS, NONE, TIMER}, {Timer, WRAP_PRESS, StartHold}, {Up, 44, Finish}}, Idle},
        {"a hold released 0.272 s after the press across the wrap latches", TapOrHold,
         {{Down, WRAP_PRESS, NONE, TIMER}, {Timer, WRAP_PRESS, StartHold}, {Up, 16, Latch}}, Latched},
        {"a tap across the wrap is a tap", TapOrHold,
         {{Down, 0xFFFFFFF0u, NONE, TIMER}, {Up, 0x40, StartTap}}, Latched},
        {"a long press across the wrap without the timer is no tap", TapOrHold,
         {{Down, WRAP_PRESS, NONE, TIMER}, {Up, 2000}}, Idle},
        // on-press
        {"on-press: the release starts, the next release finishes; no timer", OnPress,
         {{Down, 10000}, {Up, 12000, StartTap}, {Down, 13000}, {Up, 13050, Finish}}, Idle},
        {"on-press: another key during the first press starts nothing", OnPress,
         {{Down, 10000}, {Other}, {Up, 10050}}, Idle},
        {"on-press: Esc while latched cancels", OnPress,
         {{Down, 10000}, {Up, 10050, StartTap}, {Esc, 0, Cancel, false, SWALLOW}}, Idle},
        // while-held
        {"while-held: a short press does nothing", WhileHeld,
         {{Down, 10000, NONE, TIMER}, {Up, 10100}, {Timer, 10000}}, Idle},
        {"while-held: a hold ends on release, even a quick one", WhileHeld,
         {{Down, 10000, NONE, TIMER}, {Timer, 10000, StartHold}, {Up, 10200, Finish}}, Idle},
        {"while-held: another key during the hold drops it", WhileHeld,
         {{Down, 10000, NONE, TIMER}, {Timer, 10000, StartHold}, {Other, 0, Cancel}, {Up, 12000}}, Idle},
        {"while-held: a hold across the wrap finishes", WhileHeld,
         {{Down, WRAP_PRESS, NONE, TIMER}, {Timer, WRAP_PRESS, StartHold}, {Up, 100, Finish}}, Idle},
    };
    // Each case runs on a fresh KeyMachine. Only its mode is set before the steps.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyMachine machine;
        machine.mode = c.mode;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            // The trace names the case, the step index, the event and its stamp, so a failing row
            // can be found in the table.
            SCOPED_TRACE("step " + std::to_string(i) + " " + event_name(s.event) + " at " + std::to_string(s.time));
            // The expected KeyStep is built field by field from the row. It has no timer unless
            // the row asks for one, and that timer has HOLD_DELAY_MS and the row's stamp.
            KeyStep expected;
            expected.action = s.action;
            expected.swallow = s.swallow;
            if (s.timer) expected.timer = TimerRequest{HOLD_DELAY_MS, s.time};
            // The whole KeyStep is compared. An unexpected timer request or swallow fails the step
            // just as a wrong action does, and PrintTo above shows all three fields.
            EXPECT_EQ(key_machine_step(machine, s.event, s.time), expected);
        }
        // The final state catches a sequence whose steps all matched but left the machine latched
        // or held when it should be idle, or the other way round.
        EXPECT_EQ(machine.state, c.final_state);
    }
}

// key_message turns a Cancel into KeyMessage::Cancel only when EscDown caused it. A Cancel caused
// by another key becomes Drop. The other actions map to the message of the same name.
TEST(KeyMachine, CancelIsDropExceptForEsc) {
    EXPECT_EQ(key_message(KeyAction::Cancel, KeyEvent::EscDown), KeyMessage::Cancel);
    EXPECT_EQ(key_message(KeyAction::Cancel, KeyEvent::OtherKeyDown), KeyMessage::Drop);
    EXPECT_EQ(key_message(KeyAction::StartHold, KeyEvent::HoldTimer), KeyMessage::StartHold);
    EXPECT_EQ(key_message(KeyAction::StartTap, KeyEvent::KeyUp), KeyMessage::StartTap);
    EXPECT_EQ(key_message(KeyAction::Latch, KeyEvent::KeyUp), KeyMessage::Latch);
    EXPECT_EQ(key_message(KeyAction::Finish, KeyEvent::KeyUp), KeyMessage::Finish);
}

// For every entry in ALL_HOTKEYS, the two key-code lookups hotkey_vk and virtual_key must give the
// same code.
TEST(KeyMachine, KeyCodesAgreeWithTheSettings) {
    for (auto key : ALL_HOTKEYS) {
        SCOPED_TRACE(std::string(to_value(key)));
        EXPECT_EQ(hotkey_vk(key), virtual_key(key));
    }
}

}  // namespace
}  // namespace murel::app::keys
