// The real X11 hook, driven with XTest in test mode (MUREL_TEST_KEYS=1) under the test services'
// Xvfb. A small window of another client holds the focus and records the key presses it gets, so the
// tests see what reaches applications. The hold timer goes through the timer seam: a test fires it.
#include "app/keys/hook.h"
#include "app/keys/own_input.h"
#include "common/thread.h"
#include "common/log.h"
#include "receiver.h"

// Before the X headers, whose None and Bool macros break it.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murel::app::keys {
namespace {

using namespace std::chrono_literals;
constexpr auto WAIT = 10s;

// The hold timers the hook asks for; a test fires them.
class ManualTimers {
public:
    bool start(std::chrono::milliseconds, std::function<void()> fire) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(fire));
        }
        ready_.notify_all();
        return true;
    }
    // Fires the oldest requested timer (waiting for the request first).
    bool fire_next() {
        std::function<void()> fire;
        {
            std::unique_lock lock(mutex_);
            if (!ready_.wait_for(lock, WAIT, [&] { return !pending_.empty(); })) return false;
            fire = std::move(pending_.front());
            pending_.pop_front();
        }
        fire();
        return true;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        pending_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> pending_;
};

// A window of another client that takes the focus and records the keycodes of the presses it gets.
class Receiver {
public:
    Receiver() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent event;
        do XNextEvent(display_, &event);
        while (event.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    ~Receiver() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // Key presses up to and including the first press of `until` (waiting for it).
    std::vector<unsigned> presses_until(unsigned until) {
        std::vector<unsigned> got;
        auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != KeyPress) continue;
                got.push_back(event.xkey.keycode);
                if (event.xkey.keycode == until) return got;
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, 100);
        }
        ADD_FAILURE() << "the receiver never got key " << until;
        return got;
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

ManualTimers timers;
// An X server of the suite's own: other tests move the focus and type on the shared one.
murel::test::PrivateXServer* server = nullptr;
Receiver* receiver = nullptr;
murel::Receiver<KeyMessage> messages;
Display* keyboard = nullptr;  // the test's own connection that types through XTest
std::thread hook;

unsigned keycode(KeySym sym) { return XKeysymToKeycode(keyboard, sym); }

void send(KeySym sym, bool down, unsigned long delay_ms = 0) {
    XTestFakeKeyEvent(keyboard, keycode(sym), down ? True : False, delay_ms);
    XSync(keyboard, False);
}
void tap(KeySym sym) {
    send(sym, true);
    send(sym, false);
}

// Messages until Esc pressed while idle: the hook sends Cancel for it and the receiver gets it, so
// it marks the end of what a sequence produced on both sides.
struct Outcome {
    std::vector<KeyMessage> sent;
    std::vector<unsigned> received;
};
Outcome finish_sequence() {
    Outcome outcome;
    EXPECT_TRUE(wait_for_key_grabs(WAIT));
    tap(XK_Escape);
    for (;;) {
        auto got = messages.recv_timeout(WAIT);
        if (!got) {
            ADD_FAILURE() << "the closing Esc was not reported";
            break;
        }
        if (*got == KeyMessage::Cancel) break;
        outcome.sent.push_back(*got);
    }
    outcome.received = receiver->presses_until(keycode(XK_Escape));
    if (!outcome.received.empty()) outcome.received.pop_back();  // the closing Esc
    return outcome;
}

KeyMessage next_message() {
    auto got = messages.recv_timeout(WAIT);
    EXPECT_TRUE(got.has_value()) << "no key message";
    return got.value_or(KeyMessage::Drop);
}

KeyState machine_state() { return hook_lock.lock()->machine.state; }

class X11Hook : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        struct Print : log::Sink {
            void write(log::Level, std::string_view target, std::string_view message) override {
                fprintf(stderr, "LOG %.*s: %.*s\n", (int)target.size(), target.data(), (int)message.size(), message.data());
            }
        };
        if (getenv("KEYS_DEBUG")) log::set_sink(std::make_shared<Print>());
        ::setenv("MUREL_TEST_MODE", "1", 1);
        ::setenv("MUREL_TEST_KEYS", "1", 1);
        server = new murel::test::PrivateXServer;
        set_timer_starter([](auto delay, auto fire) { return timers.start(delay, std::move(fire)); });
        keyboard = XOpenDisplay(nullptr);
        ASSERT_NE(keyboard, nullptr) << "no X display (the test services' Xvfb)";
        receiver = new Receiver;
        auto [tx, rx] = make_channel<KeyMessage>();
        messages = std::move(rx);
        install_key_hook(std::move(tx), Hotkey::RightCtrl, Activation::TapOrHold);
        hook = spawn_named("murel-hotkey", hook_thread);
        ASSERT_TRUE(wait_until_hook_running(WAIT));
    }
    static void TearDownTestSuite() {
        stop_hook_thread();
        if (hook.joinable()) hook.join();
        delete receiver;
        if (keyboard) XCloseDisplay(keyboard);
        set_timer_starter({});
        delete server;
    }
    void SetUp() override {
        ASSERT_TRUE(receiver && receiver->ok());
        set_hotkey(Hotkey::RightCtrl, Activation::TapOrHold);
        timers.clear();
        ASSERT_EQ(machine_state(), KeyState::Idle);
    }
};

TEST_F(X11Hook, TapStartsAndTheNextTapFinishes) {
    tap(XK_Control_R);
    EXPECT_EQ(next_message(), KeyMessage::StartTap);
    ASSERT_TRUE(timers.fire_next());  // the first press's timer comes late and does nothing
    tap(XK_Control_R);
    EXPECT_EQ(next_message(), KeyMessage::Finish);
    auto outcome = finish_sequence();
    EXPECT_TRUE(outcome.sent.empty());
    EXPECT_EQ(outcome.received.size(), 2u) << "right Ctrl reaches the application";
}

TEST_F(X11Hook, HoldEndsOnReleaseAndAQuickReleaseLatches) {
    send(XK_Control_R, true);
    ASSERT_TRUE(timers.fire_next());
    EXPECT_EQ(next_message(), KeyMessage::StartHold);
    send(XK_Control_R, false, 350);  // the server stamps the release 0.35 s after the press
    EXPECT_EQ(next_message(), KeyMessage::Finish);

    send(XK_Control_R, true);
    ASSERT_TRUE(timers.fire_next());
    EXPECT_EQ(next_message(), KeyMessage::StartHold);
    send(XK_Control_R, false);
    EXPECT_EQ(next_message(), KeyMessage::Latch);
    tap(XK_Control_R);
    EXPECT_EQ(next_message(), KeyMessage::Finish);
    EXPECT_TRUE(finish_sequence().sent.empty());
}

TEST_F(X11Hook, EscDuringAHoldCancelsAndNeverReachesTheApplication) {
    send(XK_Control_R, true);
    ASSERT_TRUE(timers.fire_next());
    EXPECT_EQ(next_message(), KeyMessage::StartHold);
    ASSERT_TRUE(wait_for_key_grabs(WAIT));
    tap(XK_Escape);
    EXPECT_EQ(next_message(), KeyMessage::Cancel);
    send(XK_Control_R, false);
    auto outcome = finish_sequence();
    EXPECT_TRUE(outcome.sent.empty());
    EXPECT_EQ(outcome.received, std::vector<unsigned>{keycode(XK_Control_R)}) << "the Esc was swallowed";
}

TEST_F(X11Hook, EscWhileLatchedCancels) {
    tap(XK_Control_R);
    EXPECT_EQ(next_message(), KeyMessage::StartTap);
    ASSERT_TRUE(wait_for_key_grabs(WAIT));
    tap(XK_Escape);
    EXPECT_EQ(next_message(), KeyMessage::Cancel);
    auto outcome = finish_sequence();
    EXPECT_EQ(outcome.received.size(), 1u) << "only right Ctrl reached the application";
}

TEST_F(X11Hook, AnotherKeyDuringAHoldDropsItAndStillReachesTheApplication) {
    send(XK_Control_R, true);
    ASSERT_TRUE(timers.fire_next());
    EXPECT_EQ(next_message(), KeyMessage::StartHold);
    tap(XK_c);
    EXPECT_EQ(next_message(), KeyMessage::Drop);
    send(XK_Control_R, false, 350);
    auto outcome = finish_sequence();
    EXPECT_TRUE(outcome.sent.empty()) << "the release after a shortcut does nothing";
    EXPECT_EQ(outcome.received, (std::vector<unsigned>{keycode(XK_Control_R), keycode(XK_c)}));
}

TEST_F(X11Hook, TheProgramsOwnPasteDuringAHoldIsNotAnotherKey) {
    send(XK_Control_R, true);
    ASSERT_TRUE(timers.fire_next());
    EXPECT_EQ(next_message(), KeyMessage::StartHold);
    for (auto [sym, down] : {std::pair{XK_Control_L, true}, {XK_v, true}, {XK_v, false}, {XK_Control_L, false}}) {
        announce_own_key(keycode(sym), down);
        send(sym, down);
    }
    send(XK_Control_R, false, 350);
    EXPECT_EQ(next_message(), KeyMessage::Finish) << "the paste did not drop the dictation";
    auto outcome = finish_sequence();
    EXPECT_TRUE(outcome.sent.empty());
    EXPECT_EQ(outcome.received,
              (std::vector<unsigned>{keycode(XK_Control_R), keycode(XK_Control_L), keycode(XK_v)}))
        << "the program's own keys reach the application";
}

bool caps_locked() {
    XkbStateRec state{};
    XkbGetState(keyboard, XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
}

TEST_F(X11Hook, CapsLockAsTheKeyNeverReachesTheApplicationAndKeepsItsLock) {
    bool locked_before = caps_locked();
    set_hotkey(Hotkey::CapsLock, Activation::TapOrHold);
    ASSERT_TRUE(wait_for_key_grabs(WAIT));
    tap(XK_Caps_Lock);
    EXPECT_EQ(next_message(), KeyMessage::StartTap);
    tap(XK_a);  // reaches the application and does not end the latched dictation
    tap(XK_Caps_Lock);
    EXPECT_EQ(next_message(), KeyMessage::Finish);
    auto outcome = finish_sequence();
    EXPECT_TRUE(outcome.sent.empty());
    EXPECT_EQ(outcome.received, std::vector<unsigned>{keycode(XK_a)}) << "Caps Lock was swallowed";
    EXPECT_EQ(caps_locked(), locked_before);
    set_hotkey(Hotkey::RightCtrl, Activation::TapOrHold);
    EXPECT_TRUE(wait_for_key_grabs(WAIT));
    tap(XK_Caps_Lock);  // an ordinary key again: it toggles the lock and reaches the application
    auto after = finish_sequence();
    EXPECT_EQ(after.received, std::vector<unsigned>{keycode(XK_Caps_Lock)});
    EXPECT_NE(caps_locked(), locked_before);
    tap(XK_Caps_Lock);
    finish_sequence();
}

// Caps Lock as the key, used once: a single tap cancelled with Esc, or a single hold. Each leaves
// the lock as it was, with the lock off and with it on (a second tap would hide a lock left toggled).
void set_caps_lock(bool locked) {
    XkbLockModifiers(keyboard, XkbUseCoreKbd, LockMask, locked ? LockMask : 0);
    XSync(keyboard, False);
}

TEST_F(X11Hook, CapsLockUsedOnceLeavesTheLockAsItWas) {
    set_hotkey(Hotkey::CapsLock, Activation::TapOrHold);
    ASSERT_TRUE(wait_for_key_grabs(WAIT));
    const bool at_start = caps_locked();
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "not locked");
        set_caps_lock(locked);
        ASSERT_EQ(caps_locked(), locked);
        tap(XK_Caps_Lock);
        EXPECT_EQ(next_message(), KeyMessage::StartTap);
        ASSERT_TRUE(timers.fire_next());  // the tap's timer comes late and does nothing
        ASSERT_TRUE(wait_for_key_grabs(WAIT));
        tap(XK_Escape);
        EXPECT_EQ(next_message(), KeyMessage::Cancel);
        auto tapped = finish_sequence();
        EXPECT_TRUE(tapped.sent.empty());
        EXPECT_TRUE(tapped.received.empty()) << "Caps Lock or the cancelling Esc reached the application";
        EXPECT_EQ(caps_locked(), locked) << "after one tap and Esc";

        set_caps_lock(locked);
        send(XK_Caps_Lock, true);
        ASSERT_TRUE(timers.fire_next());
        EXPECT_EQ(next_message(), KeyMessage::StartHold);
        send(XK_Caps_Lock, false, 350);
        EXPECT_EQ(next_message(), KeyMessage::Finish);
        auto held = finish_sequence();
        EXPECT_TRUE(held.sent.empty());
        EXPECT_TRUE(held.received.empty()) << "Caps Lock reached the application";
        EXPECT_EQ(caps_locked(), locked) << "after one hold";
    }
    set_caps_lock(at_start);
}

}  // namespace
}  // namespace murel::app::keys
