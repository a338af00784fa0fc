/*
 * Turns the hotkey's and Esc's key events into dictation messages through a state machine
 * (KeyMachine) kept with the message sender in `hook_lock`. handle_key_event feeds presses and
 * releases into key_machine_step, and the hold timer feeds in its stamp from its own thread
 * through hold_timer_fired. dispatch_key_result passes the resulting action to the controller and
 * starts any hold timer. Each change of the machine's state bumps a counter and calls the state
 * watcher. wait_for_key_grabs then waits on `run_mutex` until the watcher reports that count as
 * applied, and wait_until_hook_running waits there for the hook's start.
 */
#include "app/keys/hook.h"

#include "common/log.h"
#include "common/test_mode.h"
#include "common/thread.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace murel::app::keys {

Locked<HookShared> hook_lock;
// The hotkey's key code; 0 lets every event pass untouched.
std::atomic<std::uint32_t> hook_key_code{0};
// When set, injected events from other processes count like real ones (MUREL_TEST_KEYS=1).
std::atomic<bool> hook_test_mode{false};
std::atomic<std::uint32_t> hook_thread_id{0};

namespace {

std::mutex timer_starter_mutex;
// Replaceable through set_timer_starter; empty means start_default_timer.
TimerStarter timer_starter;

std::atomic<void (*)()> state_watcher{nullptr};

std::mutex run_mutex;
std::condition_variable run_changed;
detail::HookRun run_state = detail::HookRun::NotStarted;

// Counts every call of notify_watcher; wait_for_key_grabs compares it with `changes_applied`.
std::atomic<std::uint64_t> change_count{0};
std::uint64_t changes_applied = 0;  // under run_mutex

void notify_watcher() {
    change_count.fetch_add(1);
    if (auto watcher = state_watcher.load()) watcher();
}

bool start_default_timer(std::chrono::milliseconds delay, std::function<void()> fire) {
    return spawn_detached("murel-hold", [delay, fire = std::move(fire)] {
               std::this_thread::sleep_for(delay);
               fire();
           })
        .has_value();
}

// The starter is copied under its mutex and called after the mutex is released. The timer can fire
// long after the press and carries the press time, so key_machine_step can ignore a timer from an
// earlier press.
bool start_timer(const TimerRequest& request) {
    TimerStarter starter;
    {
        std::lock_guard lock(timer_starter_mutex);
        starter = timer_starter;
    }
    auto fire = [stamp = request.stamp] { hold_timer_fired(stamp); };
    auto delay = std::chrono::milliseconds(request.delay_ms);
    return starter ? starter(delay, fire) : start_default_timer(delay, fire);
}

bool is_tap(const KeyMachine& machine, KeyTime time) { return elapsed_ms(machine.press_time, time) < TAP_LIMIT_MS; }

// Esc that cancels a running dictation: swallowed, with its repeats and its release.
void cancel_by_esc(KeyMachine& machine, KeyStep& step, KeyState next) {
    machine.state = next;
    step.action = KeyAction::Cancel;
    step.swallow = true;
    machine.esc_swallowed = true;
}

}  // namespace

// Esc presses and releases are handled before the state: a repeat of a swallowed Esc is swallowed
// again. Its release is swallowed once and clears the flag, leaving the state as it is.
KeyStep key_machine_step(KeyMachine& machine, KeyEvent event, KeyTime time) {
    KeyStep step;
    if (event == KeyEvent::EscDown && machine.esc_swallowed) {
        step.swallow = true;
        return step;
    }
    if (event == KeyEvent::EscUp) {
        step.swallow = std::exchange(machine.esc_swallowed, false);
        return step;
    }
    switch (machine.state) {
    case KeyState::Idle:
        if (event == KeyEvent::KeyDown) {
            machine.state = KeyState::Pressed;
            machine.press_time = time;
            // OnPress needs no timer, because the release alone decides.
            if (machine.mode != Activation::OnPress) step.timer = TimerRequest{HOLD_DELAY_MS, time};
        }
        break;
    case KeyState::Pressed:
        switch (event) {
        case KeyEvent::KeyUp:
            // In Hold mode a release before the timer returns to Idle with no action; in TapOrHold
            // only a release within TAP_LIMIT_MS latches.
            if (machine.mode == Activation::OnPress || (machine.mode == Activation::TapOrHold && is_tap(machine, time))) {
                machine.state = KeyState::Latched;
                step.action = KeyAction::StartTap;
            } else {
                machine.state = KeyState::Idle;
            }
            break;
        case KeyEvent::HoldTimer:
            // A stamp that is not this press's time comes from an earlier press and is ignored.
            if (time == machine.press_time) {
                machine.state = KeyState::Held;
                step.action = KeyAction::StartHold;
            }
            break;
        // Another key during the press makes it a chord: nothing starts, and the hotkey is ignored
        // until its release.
        case KeyEvent::OtherKeyDown:
        case KeyEvent::EscDown:
            machine.state = KeyState::WaitRelease;
            break;
        default:
            break;
        }
        break;
    case KeyState::Held:
        switch (event) {
        case KeyEvent::KeyUp:
            // In TapOrHold a release still within TAP_LIMIT_MS of the press keeps the dictation
            // running latched instead of finishing it.
            if (machine.mode == Activation::TapOrHold && is_tap(machine, time)) {
                machine.state = KeyState::Latched;
                step.action = KeyAction::Latch;
            } else {
                machine.state = KeyState::Idle;
                step.action = KeyAction::Finish;
            }
            break;
        case KeyEvent::OtherKeyDown:
            machine.state = KeyState::WaitRelease;
            // Reported as Drop, since key_message gives Cancel only for Esc.
            step.action = KeyAction::Cancel;
            break;
        case KeyEvent::EscDown:
            cancel_by_esc(machine, step, KeyState::WaitRelease);
            break;
        default:
            break;
        }
        break;
    case KeyState::Latched:
        if (event == KeyEvent::KeyDown) {
            machine.state = KeyState::PressedAgain;
            machine.shortcut_seen = false;
        } else if (event == KeyEvent::EscDown) {
            cancel_by_esc(machine, step, KeyState::Idle);
        }
        break;
    case KeyState::PressedAgain:
        switch (event) {
        case KeyEvent::KeyUp:
            // When another key went down while the hotkey was pressed again, the hotkey was part
            // of a shortcut, so the dictation stays latched.
            if (machine.shortcut_seen) {
                machine.state = KeyState::Latched;
            } else {
                machine.state = KeyState::Idle;
                step.action = KeyAction::Finish;
            }
            break;
        case KeyEvent::OtherKeyDown:
            machine.shortcut_seen = true;
            break;
        case KeyEvent::EscDown:
            cancel_by_esc(machine, step, KeyState::WaitRelease);
            break;
        default:
            break;
        }
        break;
    case KeyState::WaitRelease:
        if (event == KeyEvent::KeyUp) machine.state = KeyState::Idle;
        break;
    }
    return step;
}

KeyMessage key_message(KeyAction action, KeyEvent event) {
    switch (action) {
    case KeyAction::StartHold:
        return KeyMessage::StartHold;
    case KeyAction::StartTap:
        return KeyMessage::StartTap;
    case KeyAction::Finish:
        return KeyMessage::Finish;
    case KeyAction::Cancel:
        // A cancel by another key becomes Drop; only Esc reports Cancel.
        return event == KeyEvent::EscDown ? KeyMessage::Cancel : KeyMessage::Drop;
    case KeyAction::Latch:
        return KeyMessage::Latch;
    }
    // Reached only for a value outside the enum's cases.
    return KeyMessage::Drop;
}

void dispatch_key_result(const HookShared& shared, const KeyStep& step, KeyEvent event) {
    if (step.action) (void)shared.sender.send(key_message(*step.action, event));  // a gone controller is ignored
    if (step.timer && !start_timer(*step.timer)) {
        // Without the timer the release alone decides: a tap still starts a dictation, a hold does not.
        log::warn(HOOK_LOG_TARGET, "hold timer could not be started");
    }
}

// Runs on the timer's thread; with no sender installed the timer is ignored.
void hold_timer_fired(KeyTime stamp) {
    auto shared = hook_lock.lock();
    if (shared.poisoned() || !shared->sender) return;
    auto before = shared->machine.state;
    auto step = key_machine_step(shared->machine, KeyEvent::HoldTimer, stamp);
    dispatch_key_result(*shared, step, KeyEvent::HoldTimer);
    if (shared->machine.state != before) notify_watcher();
}

bool handle_key_event(const KeyEventRecord& event) {
    // Own injected events always pass. Other injected ones count only in test mode.
    if (event.injected && (event.own || !hook_test_mode.load())) return false;
    std::uint32_t key_code = hook_key_code.load();
    if (key_code == 0) return false;
    // The Left Ctrl event carrying ALTGR_CTRL_SCAN_CODE is passed on without touching the machine,
    // so it counts as neither the hotkey nor another key.
    if (event.key == VK_LEFT_CTRL_CODE && event.scan_code == ALTGR_CTRL_SCAN_CODE) return false;

    auto shared = hook_lock.lock();
    if (shared.poisoned() || !shared->sender) return false;
    auto before = shared->machine.state;
    bool swallow = false;
    if (event.key == key_code) {
        auto kind = event.up ? KeyEvent::KeyUp : KeyEvent::KeyDown;
        auto step = key_machine_step(shared->machine, kind, event.time);
        dispatch_key_result(*shared, step, kind);
        // Whether the hotkey's own events are swallowed depends only on the key code, not on the
        // machine's step.
        swallow = swallows_own_events(key_code);
    } else if (event.key == VK_ESCAPE_CODE) {
        auto kind = event.up ? KeyEvent::EscUp : KeyEvent::EscDown;
        auto step = key_machine_step(shared->machine, kind, event.time);
        // Every Esc press that is not a swallowed repeat cancels, also with no dictation key held.
        if (kind == KeyEvent::EscDown && !step.action && !step.swallow) (void)shared->sender.send(KeyMessage::Cancel);
        dispatch_key_result(*shared, step, kind);
        swallow = step.swallow;
    } else if (!event.up) {
        auto step = key_machine_step(shared->machine, KeyEvent::OtherKeyDown, event.time);
        dispatch_key_result(*shared, step, KeyEvent::OtherKeyDown);
    }
    if (shared->machine.state != before) notify_watcher();
    return swallow;
}

void install_key_hook(Sender<KeyMessage> sender, Hotkey key, Activation activation) {
    hook_key_code.exchange(hotkey_vk(key));
    const char* test_keys = test_mode::value("MUREL_TEST_KEYS");
    bool test_mode = test_keys && std::string_view(test_keys) == "1";
    hook_test_mode.exchange(test_mode);
    if (test_mode) log::warn(HOOK_LOG_TARGET, "test mode: synthesized keys are accepted as the hotkey (MUREL_TEST_KEYS)");
    // Declared outside the locked block, so the previous sending end is destroyed only after the
    // hook lock is released.
    Sender<KeyMessage> older;
    {
        auto shared = hook_lock.lock();
        // A thread failed while holding the lock: the slot and the machine stay as they are, and the
        // new sending end is dropped here, so the key forwarder finds its channel closed.
        if (shared.poisoned()) return;
        older = std::exchange(shared->sender, std::move(sender));
        // A new sender starts from Idle, so no press, latch or swallowed Esc carries over from the
        // previous one.
        shared->machine.state = KeyState::Idle;
        shared->machine.mode = activation;
        shared->machine.esc_swallowed = false;
        notify_watcher();
    }
}

void set_hotkey(Hotkey key, Activation activation) {
    hook_key_code.exchange(hotkey_vk(key));
    auto shared = hook_lock.lock();
    // The machine's state is kept, so a press in progress continues under the new key code.
    if (!shared.poisoned() && shared->sender) shared->machine.mode = activation;
    notify_watcher();
}

void release_key_machine() {
    auto shared = hook_lock.lock();
    if (shared.poisoned() || !shared->sender) return;
    auto& state = shared->machine.state;
    // The hotkey is still down in these states, so its coming release is waited for and then does
    // nothing.
    if (state == KeyState::Held || state == KeyState::PressedAgain) {
        state = KeyState::WaitRelease;
    } else if (state == KeyState::Latched) {
        state = KeyState::Idle;
    } else {
        return;
    }
    notify_watcher();
}

void latch_key_machine_for_try() {
    auto shared = hook_lock.lock();
    if (shared.poisoned() || !shared->sender) return;
    auto& state = shared->machine.state;
    // Pressed and WaitRelease are replaced too, so the next press of the hotkey is handled as a
    // second press of a latched key.
    if (state == KeyState::Held || state == KeyState::Latched || state == KeyState::PressedAgain) return;
    state = KeyState::Latched;
    notify_watcher();
}

void set_timer_starter(TimerStarter starter) {
    std::lock_guard lock(timer_starter_mutex);
    timer_starter = std::move(starter);
}

void set_key_state_watcher(void (*watcher)()) { state_watcher.store(watcher); }

bool run_message_loop(const std::function<int()>& get_message, const std::function<void()>& dispatch,
                      const std::function<std::string()>& error_text) {
    for (;;) {
        int got = get_message();
        // 0 ends the loop normally, a negative value ends it as a failure, and any other value
        // dispatches one message.
        if (got == 0) return true;
        if (got < 0) {
            log::error(HOOK_LOG_TARGET, "keyboard hook message loop failed: {}", error_text());
            return false;
        }
        dispatch();
    }
}

bool wait_until_hook_running(std::chrono::milliseconds timeout) {
    std::unique_lock lock(run_mutex);
    run_changed.wait_for(lock, timeout,
                         [] { return run_state == detail::HookRun::Running || run_state == detail::HookRun::Failed; });
    // Also false when the wait timed out before the hook reported either state.
    return run_state == detail::HookRun::Running;
}

bool wait_for_key_grabs(std::chrono::milliseconds timeout) {
    // Under the hook lock: a change whose message was already sent has been counted too.
    std::uint64_t target = 0;
    {
        auto shared = hook_lock.lock();
        target = change_count.load();
    }
    std::unique_lock lock(run_mutex);
    // With the hook not running or no watcher set, nothing will apply the changes, so there is
    // nothing to wait for.
    if (run_state != detail::HookRun::Running || !state_watcher.load()) return true;
    // Example: with `target` 5, the wait ends once set_key_changes_applied(5) or higher has been
    // called; after `timeout` it returns false.
    return run_changed.wait_for(lock, timeout, [&] { return changes_applied >= target; });
}

namespace detail {
std::uint64_t key_changes() { return change_count.load(); }

void set_key_changes_applied(std::uint64_t count) {
    {
        std::lock_guard lock(run_mutex);
        changes_applied = count;
    }
    // Waiters are notified after the mutex is released; their predicates read the values under the
    // mutex.
    run_changed.notify_all();
}

void set_hook_run(HookRun run) {
    {
        std::lock_guard lock(run_mutex);
        run_state = run;
    }
    run_changed.notify_all();
}
}  // namespace detail

}  // namespace murel::app::keys
