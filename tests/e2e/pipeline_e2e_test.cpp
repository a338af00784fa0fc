// A dictation through the running program's threads, without windows or keyboard: key messages
// arrive on the controller channel as the key forwarder sends them, the controller records from the
// private PulseAudio (or a WAV file through MUREL_TEST_AUDIO), the finisher makes the text with the
// real voice detector and the real engine over the generated test model. A recording Ui stands in
// for the shell's windows and the insertion is recorded, so every outcome a user meets can be read
// off exactly. Needs the test services' PulseAudio (PULSE_SERVER).
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "e2e.h"
#include "speech.h"

using namespace murel;
using namespace murel::app;
using namespace murel::e2e;
namespace fs = std::filesystem;

namespace {

// The program with its insertion and its releases of the key machine recorded.
struct Recorded {
    explicit Recorded(Settings settings)
        : program(
              std::move(settings),
              [this](const UiHandle&, const std::string& text, InsertMethod, WindowHandle) {
                  note([&] { inserted += text; });
              },
              [this](ControllerServices& services) {
                  services.release_key_machine = [this] { note([&] { ++releases; }); };
              }) {}

    // Waits (at most `kLongWait`) until `done` holds over what was recorded.
    bool wait(const std::function<bool(const std::string& inserted, int releases)>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kLongWait, [&] { return done(inserted, releases); });
    }
    std::string text() {
        std::lock_guard lock(mutex);
        return inserted;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::string inserted;
    int releases = 0;
    Program program;  // last: its threads stop first

private:
    template <class F>
    void note(F change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

struct Pipeline : MicrophoneTest {};

TEST_F(Pipeline, AHeldDictationFromTheMicrophoneBecomesText) {
    Recorded run(settings());
    Program& program = run.program;
    program.hand_over(std::make_shared<KnownText>(real_engine(), "Hello world."));
    program.key(KEY_START_HOLD);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_mode(calls, "recording"); }));
    ASSERT_TRUE(speak_into_microphone(speech()));
    // The sound server's stream may reach the program well after the speech was played on a busy
    // machine: the key goes up once the meter has shown the speech and the quiet after it.
    ASSERT_TRUE(program.wait([](const auto& calls) { return voice_then_quiet(calls, 15); }));
    program.key(KEY_FINISH);

    ASSERT_TRUE(run.wait([](const std::string& text, int) { return !text.empty(); })) << "no text arrived";
    EXPECT_EQ(run.text(), "Hello world. ");
    EXPECT_EQ(program.recorder->mode_sequence(), (std::vector<std::string>{"recording", "finishing", "hidden"}));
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
    EXPECT_GT(recorded_levels(program.recorder->calls()).size(), 30u) << "about 30 levels a second of recording";
    EXPECT_TRUE(heard_voice(program.recorder->calls(), 10)) << "the meter shows the speech";
    EXPECT_TRUE(logs.has_prefix("microphone open: " + microphone->description())) << "the log names the microphone";
    EXPECT_TRUE(logs.has_prefix("recognized 13 chars in "));
}

TEST_F(Pipeline, ALatchedDictationFromATestFileEndsWithTheNextFinish) {
    wav_dir = test::temp_dir("e2e-wav");
    const std::string wav = wav_dir + "/speech.wav";
    test::write_wav(wav, speech());
    ::setenv("MUREL_TEST_AUDIO", wav.c_str(), 1);
    Recorded run(settings());
    Program& program = run.program;
    program.hand_over(std::make_shared<KnownText>(real_engine(), "From a file."));
    program.key(KEY_START_TAP);
    // The file plays in real time, then the input keeps giving silence.
    ASSERT_TRUE(program.wait([](const auto& calls) { return voice_then_quiet(calls, 15); }));
    program.key(KEY_FINISH);
    ASSERT_TRUE(run.wait([](const std::string& text, int) { return !text.empty(); })) << "no text arrived";
    EXPECT_EQ(run.text(), "From a file. ");
    EXPECT_TRUE(logs.has_prefix("microphone replaced by "));
    const auto first = std::get<OverlayRecording>(program.recorder->overlays().front());
    EXPECT_TRUE(first.latched);
    EXPECT_FALSE(first.note);
}

TEST_F(Pipeline, EscDuringRecordingAndDuringFinishingCancels) {
    Recorded run(settings());
    Program& program = run.program;
    auto gate = std::make_shared<core::testing::Gate>();
    auto recognizer = std::make_shared<KnownText>(real_engine(), "Never.");
    recognizer->hold(gate);
    program.hand_over(recognizer);

    // During the recording.
    program.key(KEY_START_HOLD);
    ASSERT_TRUE(program.wait([](const auto& calls) { return recorded_levels(calls).size() >= 10; }));
    program.key(KEY_CANCEL);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_message(calls, "Cancelled"); }));
    EXPECT_TRUE(logs.has_prefix("dictation cancelled (Esc)"));

    // During the finishing: the recognition is held up until Esc was pressed.
    program.recorder->clear();
    program.key(KEY_START_HOLD);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_mode(calls, "recording"); }));
    ASSERT_TRUE(speak_into_microphone(speech()));
    // The sound server's stream may reach the program well after the speech was played on a busy
    // machine: the key goes up once the meter has shown the speech and the quiet after it.
    ASSERT_TRUE(program.wait([](const auto& calls) { return voice_then_quiet(calls, 15); }));
    program.key(KEY_FINISH);
    // The job is with the finisher once its progress shows.
    ASSERT_TRUE(program.wait([](const auto& calls) {
        int finishing = 0;
        for (const auto& c : calls) finishing += c.kind == UiCall::Overlay && std::holds_alternative<OverlayFinishing>(c.overlay);
        return finishing >= 2;
    }));
    program.key(KEY_CANCEL);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_message(calls, "Cancelled"); }));
    const std::size_t shown = program.recorder->overlays().size();
    gate->open();
    // The finisher runs the job to its end, then drops the outcome.
    for (int i = 0; i < 4800 && !program.pending_empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(program.pending_empty());
    EXPECT_EQ(run.text(), "");
    for (const auto& c : program.recorder->calls()) EXPECT_NE(c.kind, UiCall::SetLast);
    // Nothing but the message's own expiry follows the cancellation.
    const auto overlays = program.recorder->overlays();
    for (std::size_t i = shown; i < overlays.size(); ++i) EXPECT_TRUE(std::holds_alternative<OverlayHidden>(overlays[i]));
}

TEST_F(Pipeline, APressTooShortAndSilenceShowTheirOutcomes) {
    Recorded run(settings());
    Program& program = run.program;
    program.hand_over(real_engine());
    program.key(KEY_START_HOLD);
    program.key(KEY_FINISH);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_mode(calls, "hidden"); }));
    EXPECT_TRUE(logs.has_prefix("press of "));
    EXPECT_EQ(program.recorder->mode_sequence(), (std::vector<std::string>{"recording", "finishing", "hidden"}));

    program.recorder->clear();
    program.key(KEY_START_HOLD);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_mode(calls, "recording"); }));
    ASSERT_TRUE(speak_into_microphone(test::silence(1.5)));
    program.key(KEY_FINISH);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_message(calls, "No speech detected"); }));
    EXPECT_EQ(run.text(), "");
    EXPECT_TRUE(logs.has_prefix("no speech heard ("));
}

TEST_F(Pipeline, BeforeTheEngineIsThereTheStatusIsShownAndTheKeyReleased) {
    Recorded run(settings());
    Program& program = run.program;
    *program.status->lock() = StatusPreparing{"Downloading the speech model (574 MB)", 0.5f};
    program.key(KEY_START_TAP);
    ASSERT_TRUE(program.wait(
        [](const auto& calls) { return shows_message(calls, "Downloading the speech model (574 MB) \u2014 50%"); }));
    *program.status->lock() = StatusReady{};
    program.key(KEY_START_TAP);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_message(calls, "Starting\u2026"); }));
    EXPECT_TRUE(run.wait([](const std::string&, int releases) { return releases == 2; }));
    EXPECT_FALSE(shows_mode(program.recorder->calls(), "recording"));
}

TEST_F(Pipeline, AMicrophoneThatVanishesEndsTheRecordingAndKeepsWhatWasSaid) {
    Recorded run(settings());
    Program& program = run.program;
    program.hand_over(std::make_shared<KnownText>(real_engine(), "Cut off."));
    program.key(KEY_START_TAP);
    ASSERT_TRUE(program.wait([](const auto& calls) { return shows_mode(calls, "recording"); }));
    std::thread player = spawn_named("", [&] { speak_into_microphone(speech()); });
    // Half a second of speech, then the device goes.
    ASSERT_TRUE(program.wait([](const auto& calls) { return heard_voice(calls, 15); }));
    microphone->unplug();
    player.join();
    ASSERT_TRUE(run.wait([](const std::string& text, int) { return !text.empty(); })) << "no text arrived";
    EXPECT_TRUE(logs.has_prefix("microphone stopped during a dictation"));
    EXPECT_EQ(run.text(), "Cut off. ");
    EXPECT_TRUE(run.wait([](const std::string&, int releases) { return releases >= 1; }))
        << "the self-stop releases the key machine";
}

}  // namespace
