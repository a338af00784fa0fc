#pragma once
// The dictation key: the key state machine, the keyboard hook's decisions over a plain key-event
// record, the process-wide hook lock, and the hook thread.
//
// Threads: the hook callback runs on the `murel-hotkey` thread (`hook_thread`); hold timers run on
// their own short-lived threads; `install_key_hook` and `set_hotkey` run on the shell's threads;
// `release_key_machine` and `latch_key_machine_for_try` on the controller thread. Every change of the
// machine and every send happens under `hook_lock`, so messages leave in step order. The hook never
// waits for the controller: it only takes the lock and sends on an unbounded channel.
//
// When the system refuses the hook, `hook_thread` logs an error and returns; the program runs
// without the dictation key. A poisoned `hook_lock` makes the hook and the timers pass every event on
// untouched.
#include "app/store/settings.h"
#include "common/channel.h"
#include "common/locked.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace murel::app::keys {

inline constexpr std::string_view HOOK_LOG_TARGET = "murel::win::hotkey";

// One byte on the hook channel; the controller reads it inside `ControllerMessage::Hotkey`.
enum class KeyMessage : std::uint8_t {
    StartHold = 0,  // start a dictation that ends when the key is released
    StartTap = 1,   // start a latched dictation
    Latch = 2,      // the running held dictation becomes latched
    Finish = 3,
    Drop = 4,  // the key was used in a shortcut: drop the held dictation
    Cancel = 5,  // Esc
};

// Input of `key_machine_step`.
enum class KeyEvent : std::uint8_t { KeyDown = 0, KeyUp = 1, HoldTimer = 2, OtherKeyDown = 3, EscDown = 4, EscUp = 5 };

// Decision of the machine.
enum class KeyAction : std::uint8_t { StartHold = 0, StartTap = 1, Finish = 2, Cancel = 3, Latch = 4 };

enum class KeyState : std::uint8_t { Idle = 0, Pressed = 1, Held = 2, Latched = 3, PressedAgain = 4, WaitRelease = 5 };

// Event times are the system's 32-bit millisecond stamps (Windows and X11 alike). They wrap every
// 49.7 days, so the machine keeps them as they are and measures press-to-release as the wrapping
// difference, never as a difference of converted seconds.
using KeyTime = std::uint32_t;

inline constexpr KeyTime HOLD_DELAY_MS = 180;  // a press longer than this starts a held dictation
inline constexpr KeyTime TAP_LIMIT_MS = 300;   // a release sooner than this after the press is a tap

// Milliseconds from `from` to `to`, across a wrap of the stamps.
constexpr KeyTime elapsed_ms(KeyTime from, KeyTime to) { return static_cast<KeyTime>(to - from); }

struct TimerRequest {
    KeyTime delay_ms = HOLD_DELAY_MS;
    KeyTime stamp = 0;  // the press time; the timer steps the machine with it
    bool operator==(const TimerRequest&) const = default;
};

// Result of one step.
struct KeyStep {
    std::optional<TimerRequest> timer;
    bool swallow = false;
    std::optional<KeyAction> action;
    bool operator==(const KeyStep&) const = default;
};

struct KeyMachine {
    KeyState state = KeyState::Idle;
    bool shortcut_seen = false;  // another key went down during `PressedAgain`
    KeyTime press_time = 0;      // time of the last key-down that left `Idle`
    Activation mode = Activation::TapOrHold;
    bool esc_swallowed = false;  // the last Esc down was swallowed: its repeats and release are too
};

// One transition. `time` is the event's stamp for KeyDown and KeyUp, the timer's stamp for
// HoldTimer, unused otherwise. An event the machine does not expect changes nothing.
KeyStep key_machine_step(KeyMachine& machine, KeyEvent event, KeyTime time);

// What `KeyAction` becomes on the channel: Cancel is Cancel for an Esc press, else Drop.
KeyMessage key_message(KeyAction action, KeyEvent event);

// The Windows virtual-key code of each dictation key (0xA3 for right Ctrl ...), in `Hotkey` order.
// X11 maps the keys it finds by name to the same codes, so both feed the same decisions.
inline constexpr std::uint32_t HOTKEY_VK[] = {0xA3, 0xA5, 0xA1, 0x14, 0x91, 0x13, 0x2D, 0x77, 0x78, 0x79, 0x7A, 0x7B};
constexpr std::uint32_t hotkey_vk(Hotkey key) {
    auto index = static_cast<std::size_t>(key);
    return index < std::size(HOTKEY_VK) ? HOTKEY_VK[index] : 0;
}
inline constexpr std::uint32_t VK_ESCAPE_CODE = 0x1B;
inline constexpr std::uint32_t VK_CAPS_LOCK_CODE = 0x14;
inline constexpr std::uint32_t VK_RIGHT_ALT_CODE = 0xA5;
inline constexpr std::uint32_t VK_LEFT_CTRL_CODE = 0xA2;
inline constexpr std::uint32_t ALTGR_CTRL_SCAN_CODE = 0x21D;  // the left Ctrl Windows synthesises for AltGr

// The dictation key's own events are swallowed for these keys (they would toggle or open menus).
constexpr bool swallows_own_events(std::uint32_t key_code) {
    return key_code == VK_CAPS_LOCK_CODE || key_code == VK_RIGHT_ALT_CODE;
}

// What the hook shares under its lock.
struct HookShared {
    Sender<KeyMessage> sender;  // empty until `install_key_hook`
    KeyMachine machine;
};

// The hook lock and, beside it, outside the lock: the dictation key's code (0 = none), the test
// mode flag and the hook thread's id.
extern Locked<HookShared> hook_lock;
extern std::atomic<std::uint32_t> hook_key_code;
extern std::atomic<bool> hook_test_mode;
extern std::atomic<std::uint32_t> hook_thread_id;

// Called once by the shell's set-up step before it starts the hook thread. Reads MUREL_TEST_KEYS:
// exactly "1" accepts synthesised keys as the user's (tests drive the real hook this way). A
// poisoned lock leaves the slot and the machine unchanged; `sender` is then dropped.
void install_key_hook(Sender<KeyMessage> sender, Hotkey key, Activation activation);

// Settings saved: the key changes at once, the mode under the lock; the state stays.
void set_hotkey(Hotkey key, Activation activation);

// A dictation ended or failed without the key: `Held` and `PressedAgain` wait for the release,
// `Latched` becomes `Idle`. Nothing when the lock is poisoned or the hook is not installed.
void release_key_machine();

// The try-it start: the machine becomes `Latched` (unless `Held`, `Latched` or `PressedAgain`) so the
// next press and release of the key finishes the try-it dictation. Nothing when the lock is poisoned
// or the hook is not installed.
void latch_key_machine_for_try();

// One key event as the system reports it.
struct KeyEventRecord {
    std::uint32_t key = 0;        // virtual-key code (X11: the code of the named key, or an unmapped one)
    std::uint32_t scan_code = 0;  // Windows scan code with the extended bit as 0x200 (X11: the keycode)
    bool up = false;
    bool injected = false;  // synthesised (Windows LLKHF_INJECTED; X11: from the XTEST device)
    bool own = false;       // synthesised by this program (marker or announcement)
    KeyTime time = 0;       // the event's millisecond stamp
};

// The hook callback's decisions for one event: steps the machine, sends the message and starts a
// timer as needed. True when the event is to be swallowed.
bool handle_key_event(const KeyEventRecord& event);

// Sends the step's message and starts its timer. Call with `hook_lock` held.
void dispatch_key_result(const HookShared& shared, const KeyStep& step, KeyEvent event);

// Starting a hold timer: calls `fire` after `delay` on another thread; false when no thread could be
// started. The default starts a short-lived thread that sleeps; tests install one they fire by hand.
using TimerStarter = std::function<bool(std::chrono::milliseconds delay, std::function<void()> fire)>;
void set_timer_starter(TimerStarter starter);  // empty: the default again

// What a hold timer does when it fires (the body after the sleep).
void hold_timer_fired(KeyTime stamp);

// Called after the machine's state or the dictation key may have changed from any thread (the X11
// hook updates its key grabs then). Runs with `hook_lock` held; must not block.
void set_key_state_watcher(void (*watcher)());

// The hook thread's message loop (Windows): `get_message` answers as GetMessageW does (positive: a
// message, 0: the quit message, -1: an error), `dispatch` handles the message just got. An error ends
// the loop (logged with `error_text`) instead of spinning on it. False when it ended on an error.
bool run_message_loop(const std::function<int()>& get_message, const std::function<void()>& dispatch,
                      const std::function<std::string()>& error_text);

// Body of the `murel-hotkey` thread (platform file): installs the hook, runs until
// `stop_hook_thread`, removes the hook.
void hook_thread();
// Ends the hook thread's loop (Windows: the quit message to the recorded thread; X11: its wake pipe).
// Harmless when the thread is not running.
void stop_hook_thread();
// True once the hook is installed and watching; false when the wait ran out or installing failed.
bool wait_until_hook_running(std::chrono::milliseconds timeout);

// True once the running hook has applied what the latest change of the machine or the key asks of
// the system (X11: its key grabs are in place); at once when nothing is to apply.
bool wait_for_key_grabs(std::chrono::milliseconds timeout);

namespace detail {
// The platform file reports the hook's life for `wait_until_hook_running`.
enum class HookRun : std::uint8_t { NotStarted, Running, Failed, Ended };
void set_hook_run(HookRun run);
// Changes of the machine's state or the key so far (read under `hook_lock`), and the count the
// platform file has applied.
std::uint64_t key_changes();
void set_key_changes_applied(std::uint64_t count);
}  // namespace detail

}  // namespace murel::app::keys
