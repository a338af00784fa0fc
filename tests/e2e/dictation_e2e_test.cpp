// A dictation from the key to the text in another window, with the pieces wired as the running
// program wires them: the real X11 keyboard hook driven through XTest (MUREL_TEST_KEYS=1), the key
// forwarder, the controller and the finisher threads, capture from the private PulseAudio (or a WAV
// file through MUREL_TEST_AUDIO), the real voice detector and engine with the generated test model,
// and the real insertion into the receiver window. Only the shell's windows are left out: a
// recording Ui stands in for them. The X server is the suite's own, so no other test's window takes
// the focus or the keyboard meanwhile; PulseAudio is the test services' (PULSE_SERVER).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/keys/hook.h"
#include "e2e.h"
#include "receiver.h"
#include "speech.h"

// Last: Xlib defines the macros Status, None and Bool.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace murel;
using namespace murel::app;
using namespace murel::e2e;
namespace fs = std::filesystem;

namespace {

// The suite's X server and the hook thread, which lives as long as the program's would.
class Desktop : public ::testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) return;
        ::setenv("MUREL_TEST_MODE", "1", 1);
        ::setenv("MUREL_TEST_KEYS", "1", 1);
        server_.emplace();
        hook_ = spawn_named("murel-hotkey", [] { keys::hook_thread(); });
        running_ = keys::wait_until_hook_running(std::chrono::milliseconds(kLongWait));
    }
    void TearDown() override {
        keys::stop_hook_thread();
        if (hook_.joinable()) hook_.join();
        server_.reset();
    }
    bool running() const { return running_; }

private:
    std::optional<test::PrivateXServer> server_;
    std::thread hook_;
    bool running_ = false;
};
Desktop* const desktop = static_cast<Desktop*>(::testing::AddGlobalTestEnvironment(new Desktop));

// The set-up step's part for the key: the hook channel, the hook installed with the settings' key
// and mode, and the forwarder that moves each key message into the controller channel.
class KeyForwarding {
public:
    KeyForwarding(const Settings& settings, ControllerSender controller) {
        auto [sender, receiver] = make_channel<keys::KeyMessage>();
        keys::install_key_hook(std::move(sender), settings.hotkey, settings.activation);
        forwarder_ = spawn_named("", [receiver = std::make_shared<Receiver<keys::KeyMessage>>(std::move(receiver)),
                                      controller = std::move(controller)] {
            while (auto key = receiver->recv()) {
                // Stamped on arrival, as the shell's forwarder does.
                if (!controller.send(ControllerMessage::Hotkey{static_cast<std::uint8_t>(*key),
                                                               std::chrono::steady_clock::now()}))
                    break;
            }
        });
    }
    ~KeyForwarding() {
        // The hook without a channel sends nothing more; the forwarder sees its channel end.
        keys::install_key_hook({}, Hotkey::RightCtrl, Activation::TapOrHold);
        if (forwarder_.joinable()) forwarder_.join();
    }

private:
    std::thread forwarder_;
};

// The program: controller and finisher with the real insertion, and the key forwarding.
struct Running {
    explicit Running(Settings settings) : program(settings), keys(settings, program.controller) {}
    Program program;
    KeyForwarding keys;  // after the program: it stops first
};

// The user's keyboard, through XTest.
class Keyboard {
public:
    Keyboard() {
        for (int attempt = 0; attempt < 100 && !display_; ++attempt) {
            display_ = XOpenDisplay(nullptr);
            if (!display_) std::this_thread::sleep_for(20ms);  // a busy server may turn a connection away
        }
    }
    ~Keyboard() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, 0);
        XSync(display_, False);
    }
    void tap(KeySym sym) {
        key(sym, true);
        key(sym, false);
    }

private:
    Display* display_ = nullptr;
};

std::string clipboard_text() { return shell("xclip -selection clipboard -out 2>/dev/null").out; }

// Another program owns the clipboard with `text` (xclip serves it from the background).
bool copy_elsewhere(const std::string& text) {
    FILE* pipe = popen("xclip -selection clipboard -in >/dev/null 2>&1", "w");
    if (!pipe) return false;
    std::fwrite(text.data(), 1, text.size(), pipe);
    pclose(pipe);
    for (int i = 0; i < 1000; ++i) {
        if (clipboard_text() == text) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct Dictation : MicrophoneTest {
    Keyboard keyboard;

    void SetUp() override {
        MicrophoneTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(desktop->running()) << "the key hook did not start";
        ASSERT_TRUE(keyboard.ok());
    }
};

TEST_F(Dictation, AHeldKeyPastesIntoTheFocusedWindowAndTheClipboardComesBack) {
    test::Receiver receiver;
    ASSERT_TRUE(copy_elsewhere("what was copied before"));
    Running running{settings()};
    Program& program = running.program;
    program.hand_over(std::make_shared<KnownText>(real_engine(), "Hello world."));

    keyboard.key(XK_Control_R, true);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_mode(calls, "recording"); }));
    ASSERT_TRUE(speak_into_microphone(speech()));
    // The sound server's stream may reach the program well after the speech was played on a busy
    // machine: the key goes up once the meter has shown the speech and the quiet after it.
    ASSERT_TRUE(program.wait([](const auto& calls) { return voice_then_quiet(calls, 15); }));
    keyboard.key(XK_Control_R, false);

    ASSERT_TRUE(receiver.wait_for_text("Hello world. ", kLongWait)) << receiver.text();
    EXPECT_EQ(program.recorder->mode_sequence(), (std::vector<std::string>{"recording", "finishing", "hidden"}));
    EXPECT_FALSE(std::get<OverlayRecording>(program.recorder->overlays().front()).latched)
        << "a held key records until it is released";
    // The speed is recorded once the text is in.
    EXPECT_TRUE(program.wait([](const auto& calls) {
        for (const auto& c : calls)
            if (c.kind == UiCall::RecordSpeed) return true;
        return false;
    }));
    bool last = false, speed = false;
    for (const auto& c : program.recorder->calls()) {
        last |= c.kind == UiCall::SetLast && c.text == "Hello world. ";
        speed |= c.kind == UiCall::RecordSpeed && c.seconds > 0.0;
    }
    EXPECT_TRUE(last);
    EXPECT_TRUE(speed);
    EXPECT_TRUE(logs.has_prefix("microphone open: " + microphone->description())) << "the log names the microphone";
    EXPECT_TRUE(logs.has_prefix("recognized 13 chars in "));
    // The user's clipboard comes back once the paste is done.
    bool restored = false;
    for (int i = 0; i < 600 && !restored; ++i) {
        restored = clipboard_text() == "what was copied before";
        if (!restored) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(restored) << clipboard_text();
}

TEST_F(Dictation, ATapDictatesATestFileAndTheNextTapTypesIt) {
    wav_dir = test::temp_dir("e2e-wav");
    const std::string wav = wav_dir + "/speech.wav";
    test::write_wav(wav, speech());
    ::setenv("MUREL_TEST_AUDIO", wav.c_str(), 1);
    test::Receiver receiver;
    Settings typing = settings();
    typing.insert_method = InsertMethod::Type;
    Running running{typing};
    Program& program = running.program;
    program.hand_over(std::make_shared<KnownText>(real_engine(), "From a file."));

    keyboard.tap(XK_Control_R);
    ASSERT_TRUE(program.wait([](const auto& calls) { return voice_then_quiet(calls, 15); }));
    ASSERT_TRUE(keys::wait_for_key_grabs(std::chrono::milliseconds(kLongWait)));
    keyboard.tap(XK_Control_R);

    ASSERT_TRUE(receiver.wait_for_text("From a file. ", kLongWait)) << receiver.text();
    EXPECT_TRUE(logs.has_prefix("microphone replaced by "));
    const auto first = std::get<OverlayRecording>(program.recorder->overlays().front());
    EXPECT_TRUE(first.latched);
    EXPECT_EQ(first.key, "Ctrl");
    EXPECT_EQ(first.key_verb, "Tap");
    EXPECT_FALSE(first.note);
}

TEST_F(Dictation, EscDuringRecordingCancelsAndReachesNoWindow) {
    test::Receiver receiver;
    Running running{settings()};
    Program& program = running.program;
    program.hand_over(std::make_shared<KnownText>(real_engine(), "Never."));

    keyboard.tap(XK_Control_R);
    ASSERT_TRUE(program.wait([](const auto& calls) { return recorded_levels(calls).size() >= 10; }));
    ASSERT_TRUE(keys::wait_for_key_grabs(std::chrono::milliseconds(kLongWait)));
    keyboard.tap(XK_Escape);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_message(calls, "Cancelled"); }));
    EXPECT_TRUE(logs.has_prefix("dictation cancelled (Esc)"));
    // The message expires by itself; nothing was typed or pasted, the Esc included.
    ASSERT_TRUE(program.wait([](const auto& calls) { return calls.back().kind == UiCall::Overlay &&
                                                           std::holds_alternative<OverlayHidden>(calls.back().overlay); }));
    EXPECT_TRUE(program.pending_empty());
    EXPECT_EQ(receiver.text(), "");
    for (const auto& c : program.recorder->calls()) EXPECT_NE(c.kind, UiCall::SetLast);
}

// A start refused because the engine is not there yet puts the key back at rest, so the next tap
// is a new start rather than the end of a dictation that never began.
TEST_F(Dictation, ARefusedStartLeavesTheKeyReadyForTheNextTap) {
    test::Receiver receiver;
    Running running{settings()};
    Program& program = running.program;
    *program.status->lock() = StatusPreparing{"Downloading the speech model (574 MB)", 0.5f};

    keyboard.tap(XK_Control_R);
    ASSERT_TRUE(program.wait(
        [](const auto& calls) { return shows_message(calls, "Downloading the speech model (574 MB) \u2014 50%"); }));
    // The controller puts the key machine back at rest right after the message.
    bool at_rest = false;
    for (int i = 0; i < 4800 && !at_rest; ++i) {
        at_rest = keys::hook_lock.lock()->machine.state == keys::KeyState::Idle;
        if (!at_rest) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(at_rest);

    program.hand_over(std::make_shared<KnownText>(real_engine(), "Second try."));
    keyboard.tap(XK_Control_R);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_mode(calls, "recording"); }));
    ASSERT_TRUE(speak_into_microphone(speech()));
    // The sound server's stream may reach the program well after the speech was played on a busy
    // machine: the key goes up once the meter has shown the speech and the quiet after it.
    ASSERT_TRUE(program.wait([](const auto& calls) { return voice_then_quiet(calls, 15); }));
    ASSERT_TRUE(keys::wait_for_key_grabs(std::chrono::milliseconds(kLongWait)));
    keyboard.tap(XK_Control_R);
    ASSERT_TRUE(receiver.wait_for_text("Second try. ", kLongWait)) << receiver.text();
}

}  // namespace
