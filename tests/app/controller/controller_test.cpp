#include "app/controller/controller.h"

#include <gtest/gtest.h>

#include <map>

#include "../../core/dictation/scripted.h"
#include "app/keys/hook.h"
#include "common/log_capture.h"
#include "doubles.h"

using namespace murel;
using namespace murel::app;
using namespace murel::app::testing;
using namespace std::chrono_literals;
using core::testing::FakeClock;
using core::testing::ScriptedRecognizer;

namespace {

// A capture fed by the test through a channel, as the audio library's would be.
struct FakeInput {
    Sender<audio::SampleList> sender;
    SharedFlag alive;
    std::shared_ptr<audio::ReleaseTrack> track;
};

// A stream whose release the test reports when it likes, as a capture thread or a sound server
// that lags behind reports it late.
struct HeldRelease {
    std::move_only_function<void()> reached;
    int asked = 0;
};

class HeldReleaseStream : public audio::InputStream {
public:
    explicit HeldReleaseStream(std::shared_ptr<HeldRelease> held) : held_(std::move(held)) {}
    std::expected<void, std::string> play() override { return {}; }
    void mark_release(std::move_only_function<void()> reached) override {
        ++held_->asked;
        held_->reached = std::move(reached);
    }

private:
    std::shared_ptr<HeldRelease> held_;
};

struct Rig {
    std::shared_ptr<RecordingUi> recorder = std::make_shared<RecordingUi>();
    UiHandle ui{recorder};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<log::CaptureSink> logs = std::make_shared<log::CaptureSink>();
    std::shared_ptr<log::Sink> previous_sink = log::set_sink(logs);
    PendingFinishes pending = make_pending_finishes();
    StatusCell status = std::make_shared<Locked<Status>>(StatusPreparing{"Starting", std::nullopt});
    FinisherReceiver jobs;
    ControllerSender sender;
    std::optional<Controller> controller;

    // What the fake services answer and what they saw.
    std::map<std::string, std::string> env;
    std::optional<audio::AudioError> open_error;
    std::optional<audio::AudioError> test_audio_error;
    bool blocked = false;
    std::optional<audio::SystemLevel> level;
    std::optional<audio::PreferredDevice> preferred;
    std::vector<std::optional<std::string>> opened;  // microphone names asked for
    std::vector<std::size_t> overlays_at_open;       // overlay calls made before each of those opens
    std::vector<std::string> test_opened;
    std::vector<FakeInput> inputs;
    int releases = 0;
    int latches = 0;
    std::shared_ptr<HeldRelease> held;  // when set, microphones are opened with a stream that holds the release

    explicit Rig(Settings settings = {}, bool with_engine = true) {
        auto [finisher_sender, finisher_receiver] = make_channel<FinishJob>();
        jobs = std::move(finisher_receiver);
        auto [message_sender, message_receiver] = make_channel<ControllerMessage>();
        sender = std::move(message_sender);
        ControllerServices s;
        s.clock = clock;
        s.environment = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        s.open_microphone = [this](const std::optional<std::string>& name) -> std::expected<audio::Capture, audio::AudioError> {
            opened.push_back(name);
            overlays_at_open.push_back(recorder->overlays().size());
            if (open_error) return std::unexpected(*open_error);
            return make_capture(name.value_or("Built-in Microphone"));
        };
        s.open_test_audio = [this](const std::string& path) -> std::expected<audio::Capture, audio::AudioError> {
            test_opened.push_back(path);
            if (test_audio_error) return std::unexpected(*test_audio_error);
            return make_capture(path);
        };
        s.microphone_blocked = [this] { return blocked; };
        s.system_level = [this](const std::string&) { return level; };
        s.preferred_device = [this] { return preferred; };
        s.foreground_window = [] { return WindowHandle{42}; };
        s.release_key_machine = [this] { ++releases; };
        s.latch_key_machine = [this] { ++latches; };
        controller.emplace(ControllerStart{std::move(finisher_sender), std::move(message_receiver), std::move(settings), ui,
                                           pending, status},
                           std::move(s));
        if (with_engine) controller->recognizer = recognizer;
    }
    ~Rig() {
        controller.reset();
        log::set_sink(previous_sink);
    }

    audio::Capture make_capture(std::string name) {
        auto [s, r] = make_channel<audio::SampleList>();
        SharedFlag alive = make_flag(true);
        auto track = std::make_shared<audio::ReleaseTrack>();
        inputs.push_back({std::move(s), alive, track});
        std::unique_ptr<audio::InputStream> stream;
        if (held) stream = std::make_unique<HeldReleaseStream>(held);
        return audio::Capture(std::move(r), std::move(stream), std::move(name), alive, make_flag(false), 16000, track);
    }
    Controller& c() { return *controller; }
    void key(std::uint8_t k, std::optional<core::Instant> at = std::nullopt) {
        controller_turn(c(), ControllerMessage::Hotkey{k, at});
    }
    void message(ControllerMessage m) { controller_turn(c(), std::move(m)); }
    void tick() { controller_turn(c(), std::nullopt); }
    void play(std::vector<float> samples) {
        inputs.back().track->sent->fetch_add(samples.size());
        inputs.back().sender.send(std::move(samples));
    }
    // Feeds `seconds` of audio in 20 ms turns while the clock follows.
    void record(const std::vector<float>& audio) {
        for (std::size_t at = 0; at < audio.size(); at += 320) {
            play(std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 320)));
            clock->advance(20ms);
            tick();
        }
    }
    // Turns of 20 ms in which the input, its stream alive, sends nothing at all.
    void nothing_for(std::chrono::milliseconds quiet) {
        for (auto passed = 0ms; passed < quiet; passed += 20ms) {
            clock->advance(20ms);
            tick();
        }
    }
    std::vector<OverlayMessage> messages() const {
        std::vector<OverlayMessage> out;
        for (const auto& s : recorder->overlays()) {
            if (auto* m = as_message(s)) out.push_back(*m);
        }
        return out;
    }
    bool logged(std::string_view text) const { return logs->contains(text); }
};

TEST(ControllerStart, FirstRecordingOverlayHasNoLevelsAndLaterOnesCarryEveryBlock) {
    Rig rig;
    rig.key(KEY_START_HOLD);
    ASSERT_TRUE(rig.c().slot);
    EXPECT_EQ(rig.c().slot->target, 42u);
    auto overlays = rig.recorder->overlays();
    ASSERT_EQ(overlays.size(), 1u);
    const auto& first = std::get<OverlayRecording>(overlays[0]);
    EXPECT_TRUE(first.steps.empty());
    EXPECT_FALSE(first.latched);
    EXPECT_EQ(first.key, "Ctrl");

    // Three whole blocks and a remainder: sent only once 30 ms have passed.
    rig.play(std::vector<float>(533 * 3 + 100, 0.5f));
    rig.clock->advance(29ms);
    rig.tick();
    EXPECT_EQ(rig.recorder->overlays().size(), 1u);
    rig.clock->advance(1ms);
    rig.tick();
    overlays = rig.recorder->overlays();
    ASSERT_EQ(overlays.size(), 2u);
    const auto& second = std::get<OverlayRecording>(overlays[1]);
    ASSERT_EQ(second.steps.size(), 3u);
    EXPECT_NEAR(second.steps[0], (20 * std::log10(0.5) + 60) / 60, 1e-5);
    EXPECT_EQ(rig.c().slot->pending_samples.size(), 100u);
    EXPECT_EQ(rig.c().slot->peak, 0.5f);
}

TEST(ControllerStart, WithoutAnEngineTheStatusIsShownAndTheKeyReleased) {
    struct Case {
        const char* name;
        Status status;
        std::string text;
        ResultIcon icon;
    };
    const Case cases[] = {
        {"downloading", StatusPreparing{"Downloading the speech model (574 MB)", 0.424f},
         "Downloading the speech model (574 MB) \u2014 42%", ResultIcon::Download},
        {"ready, not handed over", StatusReady{}, "Starting\u2026", ResultIcon::Download},
        {"error", StatusError{"boom. Murel will retry on the next start"}, "boom. Murel will retry on the next start",
         ResultIcon::Warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({}, false);
        *rig.status->lock() = c.status;
        rig.key(KEY_START_TAP);
        EXPECT_FALSE(rig.c().slot);
        ASSERT_EQ(rig.messages().size(), 1u);
        EXPECT_EQ(rig.messages()[0].text, c.text);
        EXPECT_EQ(rig.messages()[0].icon, c.icon);
        EXPECT_EQ(rig.releases, 1);
        EXPECT_TRUE(rig.opened.empty());
    }
}

TEST(ControllerStart, RefusedStartsShowWhyAndLeaveNoDictation) {
    struct Case {
        const char* name;
        std::optional<audio::AudioError> open_error;
        bool blocked;
        std::optional<audio::SystemLevel> level;
        std::string text;
        std::string log;
        const MicrophoneAdvice* advice = &WINDOWS_MICROPHONE_ADVICE;
    };
    const Case cases[] = {
        {"no input at all", audio::AudioError::no_microphone(), false, std::nullopt,
         "No microphone found. Connect one and try again", "microphone: no microphone is connected"},
        {"cannot open", audio::AudioError::cannot_open("busy"), false, std::nullopt,
         "The microphone cannot be opened. Check Settings \u2192 Privacy & security \u2192 Microphone",
         "microphone: the microphone cannot be opened: busy"},
        {"access denied wins over mute", std::nullopt, true, audio::SystemLevel{0.0f, true},
         "Windows does not let apps use the microphone: Settings \u2192 Privacy & security \u2192 Microphone",
         "microphone blocked: Built-in Microphone (Windows does not let apps use the microphone: Settings \u2192 "
         "Privacy & security \u2192 Microphone)"},
        {"mute wins over level 0", std::nullopt, false, audio::SystemLevel{0.0f, true},
         "The microphone is muted in Windows: Settings \u2192 System \u2192 Sound \u2192 Input",
         "microphone blocked: Built-in Microphone (The microphone is muted in Windows: Settings \u2192 System \u2192 "
         "Sound \u2192 Input)"},
        {"level below 0.01", std::nullopt, false, audio::SystemLevel{0.009f, false},
         "The microphone's level is 0 in Windows: Settings \u2192 System \u2192 Sound \u2192 Input",
         "microphone blocked: Built-in Microphone (The microphone's level is 0 in Windows: Settings \u2192 System "
         "\u2192 Sound \u2192 Input)"},
        // A Linux desktop's words: its sound settings, never Windows'.
        {"linux: no input at all", audio::AudioError::no_microphone(), false, std::nullopt,
         "No microphone found. Connect one and try again", "microphone: no microphone is connected",
         &LINUX_MICROPHONE_ADVICE},
        {"linux: the sound server cannot be reached", audio::AudioError::no_sound_server("Connection refused"), false,
         std::nullopt, "The sound server cannot be reached. Check that it runs and try again",
         "microphone: the sound server cannot be reached: Connection refused", &LINUX_MICROPHONE_ADVICE},
        {"linux: cannot open", audio::AudioError::cannot_open("Connection refused"), false, std::nullopt,
         "The microphone cannot be opened. Check it in your desktop's sound settings",
         "microphone: the microphone cannot be opened: Connection refused", &LINUX_MICROPHONE_ADVICE},
        {"linux: muted", std::nullopt, false, audio::SystemLevel{0.5f, true},
         "The microphone is muted: unmute it in your desktop's sound settings",
         "microphone blocked: Built-in Microphone (The microphone is muted: unmute it in your desktop's sound "
         "settings)",
         &LINUX_MICROPHONE_ADVICE},
        {"linux: level 0", std::nullopt, false, audio::SystemLevel{0.0f, false},
         "The microphone's level is 0: raise it in your desktop's sound settings",
         "microphone blocked: Built-in Microphone (The microphone's level is 0: raise it in your desktop's sound "
         "settings)",
         &LINUX_MICROPHONE_ADVICE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.c().services.advice = *c.advice;
        rig.open_error = c.open_error;
        rig.blocked = c.blocked;
        rig.level = c.level;
        rig.key(KEY_START_HOLD);
        EXPECT_FALSE(rig.c().slot);
        ASSERT_EQ(rig.messages().size(), 1u);
        EXPECT_EQ(rig.messages()[0].text, c.text);
        EXPECT_TRUE(rig.messages()[0].problem);
        EXPECT_EQ(rig.releases, 1);
        EXPECT_TRUE(rig.logged(c.log));
        // A blocked input stays open for the idle rule.
        EXPECT_EQ(rig.c().capture.has_value(), !c.open_error.has_value());
        // The press was answered before the sound server was asked anything; the refusal followed.
        EXPECT_EQ(rig.overlays_at_open, std::vector<std::size_t>{1});
        EXPECT_EQ(rig.recorder->mode_sequence(), (std::vector<std::string>{"recording", "message"}));
    }
}

// Each system names its own settings: the program's default is this system's advice.
TEST(ControllerStart, TheAdviceIsThisSystems) {
    const ControllerServices services;
#ifdef _WIN32
    EXPECT_EQ(services.advice.cannot_open, WINDOWS_MICROPHONE_ADVICE.cannot_open);
#else
    EXPECT_EQ(services.advice.cannot_open, LINUX_MICROPHONE_ADVICE.cannot_open);
    for (auto text : {services.advice.cannot_open, services.advice.denied, services.advice.muted,
                      services.advice.level_zero})
        EXPECT_EQ(text.find("Windows"), std::string_view::npos) << text;
#endif
}

TEST(ControllerStart, AStartDuringADictationChangesNothing) {
    Rig rig;
    rig.key(KEY_START_HOLD);
    rig.message(ControllerMessage::Try{true});
    EXPECT_FALSE(rig.c().slot->latched);
    EXPECT_EQ(rig.recorder->overlays().size(), 1u);
    EXPECT_EQ(rig.opened.size(), 1u);
}

TEST(ControllerStart, ALineInputAloneGivesTheNote) {
    Rig rig;
    rig.preferred = audio::PreferredDevice{{"Line In (USB Audio Device)", audio::InputKind::Line, true}, true};
    rig.level = audio::SystemLevel{0.8f, false};
    rig.key(KEY_START_TAP);
    ASSERT_TRUE(rig.c().slot);
    EXPECT_EQ(rig.c().slot->note, "No microphone found \u00b7 listening to USB Audio Device");
    // The press was answered before the sound server was asked; the note follows as soon as known.
    EXPECT_EQ(rig.recorder->mode_sequence(), std::vector<std::string>{"recording"});
    EXPECT_EQ(std::get<OverlayRecording>(rig.recorder->overlays().back()).note, rig.c().slot->note);
}

TEST(ControllerStart, TestAudioSkipsTheChecksAndTheNote) {
    Rig rig;
    rig.env["MUREL_TEST_AUDIO"] = "/tmp/speech.wav";
    rig.blocked = true;
    rig.preferred = audio::PreferredDevice{{"Line", audio::InputKind::Line, true}, true};
    rig.key(KEY_START_TAP);
    ASSERT_TRUE(rig.c().slot);
    EXPECT_FALSE(rig.c().slot->note);
    EXPECT_EQ(rig.test_opened, std::vector<std::string>{"/tmp/speech.wav"});
    EXPECT_TRUE(rig.opened.empty());
}

TEST(ControllerStart, AnUnreadableTestFileFallsBackToTheMicrophone) {
    Rig rig;
    rig.env["MUREL_TEST_AUDIO"] = "/missing.wav";
    rig.test_audio_error = audio::AudioError::cannot_open("no such file");
    rig.key(KEY_START_TAP);
    ASSERT_TRUE(rig.c().slot);
    EXPECT_EQ(rig.opened.size(), 1u);
    EXPECT_TRUE(rig.logged("MUREL_TEST_AUDIO: the microphone cannot be opened: no such file"));
}

// The input dies while the key is held (the sound server ended, the device was pulled out): the
// recording ends at once, without a tail, with what was said handed to the finisher, which shows
// its progress and puts the text in. The controller shows no message: the microphone was open (not
// "cannot be opened"), and whether any text goes in is not known yet. The key goes to rest, so its
// release finishes nothing more. The next start opens the input again.
TEST(ControllerStopRules, ADeadInputEndsTheRecordingAtOnceWithoutAMessage) {
    Rig rig;
    rig.c().services.advice = LINUX_MICROPHONE_ADVICE;
    rig.key(KEY_START_HOLD);
    rig.record(core::testing::loud(1.0));
    const std::uint64_t recorded = rig.c().slot->session.sample_count();
    const core::Instant died = rig.clock->now();
    const auto shown = rig.recorder->overlays().size();
    rig.inputs.back().alive->store(false);
    rig.tick();
    EXPECT_TRUE(rig.logged("microphone stopped during a dictation"));
    EXPECT_EQ(rig.releases, 1);
    EXPECT_FALSE(rig.c().slot);
    for (std::size_t i = shown; i < rig.recorder->overlays().size(); ++i)
        EXPECT_FALSE(as_message(rig.recorder->overlays()[i])) << overlay_mode(rig.recorder->overlays()[i]);
    auto job = rig.jobs.try_recv();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->stopped_at, died);
    EXPECT_EQ(job->session.release_mark()->position, recorded);
    EXPECT_EQ(job->session.sample_count(), recorded);

    // The key's release finishes nothing; the next press opens the input anew.
    const auto after = rig.recorder->overlays().size();
    rig.key(KEY_FINISH);
    EXPECT_EQ(rig.recorder->overlays().size(), after);
    rig.key(KEY_START_HOLD);
    EXPECT_EQ(rig.opened.size(), 2u);
    ASSERT_TRUE(rig.c().slot);
}

// An input whose stream stays alive but sends nothing at all (on PipeWire, a record stream whose
// links were removed) is not a silent room: it is dropped and opened again within the same
// dictation, and the speech after that is recorded after what came before. Nothing is shown.
TEST(ControllerStall, AnInputThatSendsNothingIsOpenedAgainAndTheRecordingGoesOn) {
    Rig rig;
    rig.key(KEY_START_HOLD);
    rig.record(core::testing::loud(1.0));
    const std::uint64_t before = rig.c().slot->session.sample_count();
    rig.nothing_for(480ms);
    EXPECT_EQ(rig.opened.size(), 1u);
    rig.nothing_for(20ms);
    ASSERT_EQ(rig.opened.size(), 2u);
    EXPECT_TRUE(rig.logged("microphone sent no audio for 500 ms: Built-in Microphone; opening it again"));
    EXPECT_FALSE(rig.inputs[0].sender.send({0.5f})) << "the stalled input was not released";
    ASSERT_TRUE(rig.c().slot);
    EXPECT_FALSE(rig.c().slot->stopped_at);
    EXPECT_EQ(rig.releases, 0);
    // A new stream's first audio may take its time (a server that wakes its source late): it is
    // given the start limit.
    rig.nothing_for(2980ms);
    EXPECT_EQ(rig.opened.size(), 2u);
    rig.record(core::testing::loud(1.0, 9));
    EXPECT_EQ(rig.c().slot->session.sample_count(), before + 16000);
    rig.key(KEY_FINISH);
    rig.record(core::testing::quiet(0.6));
    ASSERT_FALSE(rig.c().slot);
    auto job = rig.jobs.try_recv();
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->released);
    EXPECT_FALSE(job->message_shown);
    EXPECT_EQ(job->session.release_mark()->position, before + 16000);
    EXPECT_TRUE(rig.messages().empty());
    EXPECT_EQ(rig.recorder->mode_sequence(), (std::vector<std::string>{"recording", "finishing"}));
}

// When the input opened again sends nothing either, or cannot be opened, the dictation ends at once
// with the microphone's message, the key possibly still down: what was said goes to the finisher,
// which leaves the message on screen; the key's release changes nothing, and the next press opens
// the input afresh.
TEST(ControllerStall, WhenTheNewInputFailsTooTheDictationEndsWithAMessageAndKeepsTheSpeech) {
    struct Case {
        const char* name;
        std::optional<audio::AudioError> reopen_error;
        bool speaks_first;  // the new input sends some audio before it stops
        std::string text;
        std::string log;
    } cases[] = {
        {"the new input stops sending too", std::nullopt, true,
         "The microphone cannot be opened. Check it in your desktop's sound settings",
         "microphone sent no audio for 500 ms again: Built-in Microphone; the dictation ends"},
        {"the new input sends nothing at all", std::nullopt, false,
         "The microphone cannot be opened. Check it in your desktop's sound settings",
         "microphone sent no audio for 3000 ms again: Built-in Microphone; the dictation ends"},
        {"the sound server went away", audio::AudioError::no_sound_server("Connection refused"), false,
         "The sound server cannot be reached. Check that it runs and try again",
         "microphone: the sound server cannot be reached: Connection refused"},
        {"the microphone went away", audio::AudioError::no_microphone(), false,
         "No microphone found. Connect one and try again", "microphone: no microphone is connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.c().services.advice = LINUX_MICROPHONE_ADVICE;
        rig.key(KEY_START_HOLD);
        rig.record(core::testing::loud(1.0));
        rig.open_error = c.reopen_error;
        rig.nothing_for(500ms);
        if (!c.reopen_error) {
            ASSERT_TRUE(rig.c().slot);
            if (c.speaks_first) rig.record(core::testing::loud(0.5, 9));
            rig.nothing_for(c.speaks_first ? 500ms : 3000ms);
        }
        const std::uint64_t recorded = c.speaks_first ? 24000 : 16000;
        EXPECT_TRUE(rig.logged(c.log));
        EXPECT_FALSE(rig.c().slot);
        EXPECT_FALSE(rig.c().capture);
        EXPECT_EQ(rig.releases, 1);
        ASSERT_EQ(rig.messages().size(), 1u);
        EXPECT_EQ(rig.messages()[0], (OverlayMessage{c.text, ResultIcon::Warning, true}));
        EXPECT_TRUE(as_message(rig.recorder->overlays().back())) << "the message was covered";
        auto job = rig.jobs.try_recv();
        ASSERT_TRUE(job);
        EXPECT_TRUE(job->message_shown);
        EXPECT_FALSE(job->released);
        EXPECT_EQ(job->session.sample_count(), recorded);
        EXPECT_EQ(job->session.release_mark()->position, recorded);

        const auto shown = rig.recorder->overlays().size();
        rig.key(KEY_FINISH);
        EXPECT_EQ(rig.recorder->overlays().size(), shown);
        rig.open_error.reset();
        const auto opens = rig.opened.size();
        rig.key(KEY_START_HOLD);
        EXPECT_EQ(rig.opened.size(), opens + 1);
        EXPECT_TRUE(rig.c().slot);
    }
}

// A microphone that sends zeros sends samples: it is silent, not stalled, and only logged.
TEST(ControllerStall, AnInputThatSendsZerosIsNotOpenedAgain) {
    Rig rig;
    rig.key(KEY_START_HOLD);
    rig.record(std::vector<float>(32000, 0.0f));
    EXPECT_EQ(rig.opened.size(), 1u);
    EXPECT_TRUE(rig.logged("microphone silent: Built-in Microphone"));
    EXPECT_FALSE(rig.c().slot->stopped_at);
}

// The input kept open after a dictation that then sends nothing would swallow the next dictation:
// it is closed as soon as that is seen while idle, or at the press that finds it so.
TEST(ControllerStall, AKeptInputThatSendsNothingIsNotUsedAgain) {
    for (const bool idle_turns : {true, false}) {
        SCOPED_TRACE(idle_turns ? "seen while idle" : "seen at the press");
        Rig rig;
        rig.key(KEY_START_HOLD);
        rig.record(core::testing::loud(1.0));
        rig.key(KEY_FINISH);
        rig.record(core::testing::quiet(0.6));
        ASSERT_FALSE(rig.c().slot);
        ASSERT_TRUE(rig.jobs.try_recv());
        if (idle_turns) {
            rig.clock->advance(250ms);
            rig.tick();
            EXPECT_TRUE(rig.c().capture);
            rig.clock->advance(250ms);
            rig.tick();
            EXPECT_FALSE(rig.c().capture);
            EXPECT_TRUE(rig.logged("microphone closed: it sent no audio for 500 ms"));
        } else {
            rig.clock->advance(600ms);
        }
        rig.key(KEY_START_HOLD);
        EXPECT_EQ(rig.opened.size(), 2u);
        EXPECT_EQ(rig.logged("microphone sent no audio for 600 ms: Built-in Microphone; opening it again"), !idle_turns);
        ASSERT_TRUE(rig.c().slot);
        rig.record(core::testing::loud(0.5));
        EXPECT_EQ(rig.c().slot->session.sample_count(), 8000u);
    }
}

// A refused try-it start must not latch the key machine: the next press would only bring it back
// to rest instead of starting a dictation.
TEST(ControllerTry, LatchesTheKeyOnlyWhenADictationRuns) {
    {
        Rig rig({}, false);
        rig.message(ControllerMessage::Try{true});
        EXPECT_EQ(rig.latches, 0);
        EXPECT_EQ(rig.releases, 1);
    }
    {
        Rig rig;
        rig.open_error = audio::AudioError::no_microphone();
        rig.message(ControllerMessage::Try{true});
        EXPECT_EQ(rig.latches, 0);
    }
    {
        Rig rig;
        rig.message(ControllerMessage::Try{true});
        EXPECT_EQ(rig.latches, 1);
        ASSERT_TRUE(rig.c().slot);
        EXPECT_TRUE(rig.c().slot->latched);
        rig.message(ControllerMessage::Try{false});
        EXPECT_TRUE(rig.c().slot->stopped_at);
        EXPECT_EQ(rig.releases, 1);
        EXPECT_EQ(rig.recorder->mode_sequence(), (std::vector<std::string>{"recording", "finishing"}));
        rig.message(ControllerMessage::Try{false});  // no second finishing state
        EXPECT_EQ(rig.recorder->overlays().size(), 2u);
        EXPECT_EQ(rig.releases, 2);
    }
}

// The real key machine over a whole try-it dictation, its messages passed on to the controller as
// the key forwarder would. A double click on Stop sends a start while the dictation is still in its
// tail: that start is refused like any start during a dictation and leaves the key machine as it
// was, so the user's next tap starts a dictation and the Esc after it is not swallowed.
class RealKeyMachine {
public:
    RealKeyMachine() {
        // Taps end long before a hold timer would fire; none is started.
        keys::set_timer_starter([](std::chrono::milliseconds, std::function<void()>) { return true; });
        auto [tx, rx] = make_channel<keys::KeyMessage>();
        messages_ = std::move(rx);
        keys::install_key_hook(std::move(tx), Hotkey::RightCtrl, Activation::TapOrHold);
    }
    ~RealKeyMachine() { keys::set_timer_starter({}); }

    static void wire(Rig& rig) {
        rig.c().services.release_key_machine = [] { keys::release_key_machine(); };
        rig.c().services.latch_key_machine = [] { keys::latch_key_machine_for_try(); };
    }
    static keys::KeyState state() { return keys::hook_lock.lock()->machine.state; }

    // One key event as the hook sees it; true when it was swallowed. What the machine sent goes on
    // to the controller.
    bool event(Rig& rig, std::uint32_t key, bool up) {
        time_ += 60;
        keys::KeyEventRecord record;
        record.key = key;
        record.up = up;
        record.time = time_;
        const bool swallowed = keys::handle_key_event(record);
        while (auto message = messages_.try_recv()) rig.key(static_cast<std::uint8_t>(*message));
        return swallowed;
    }
    void tap(Rig& rig) {
        event(rig, keys::hotkey_vk(Hotkey::RightCtrl), false);
        event(rig, keys::hotkey_vk(Hotkey::RightCtrl), true);
    }

private:
    Receiver<keys::KeyMessage> messages_;
    keys::KeyTime time_ = 10'000;
};

TEST(ControllerTry, AStartDuringTheTailLeavesTheKeyMachineAsItWas) {
    Rig rig;
    RealKeyMachine keyboard;
    RealKeyMachine::wire(rig);
    constexpr std::uint32_t esc = keys::VK_ESCAPE_CODE;

    // A refused start leaves the machine at rest.
    rig.open_error = audio::AudioError::no_microphone();
    rig.message(ControllerMessage::Try{true});
    EXPECT_FALSE(rig.c().slot);
    EXPECT_EQ(RealKeyMachine::state(), keys::KeyState::Idle);
    rig.open_error.reset();

    // Start and Stop from the page; a second click on Stop arrives during the tail.
    rig.message(ControllerMessage::Try{true});
    ASSERT_TRUE(rig.c().slot);
    EXPECT_EQ(RealKeyMachine::state(), keys::KeyState::Latched);
    rig.record(core::testing::loud(1.0));
    rig.message(ControllerMessage::Try{false});
    ASSERT_TRUE(rig.c().slot && rig.c().slot->stopped_at);
    EXPECT_EQ(RealKeyMachine::state(), keys::KeyState::Idle);
    const core::Instant stopped = *rig.c().slot->stopped_at;
    rig.message(ControllerMessage::Try{true});
    ASSERT_TRUE(rig.c().slot);
    EXPECT_EQ(rig.c().slot->stopped_at, stopped);
    EXPECT_EQ(RealKeyMachine::state(), keys::KeyState::Idle);
    rig.record(core::testing::quiet(0.6));
    ASSERT_FALSE(rig.c().slot);
    ASSERT_TRUE(rig.jobs.try_recv());

    // The next tap starts a dictation; Esc cancels it (swallowed, a dictation runs), and the Esc
    // after that reaches the application.
    keyboard.tap(rig);
    ASSERT_TRUE(rig.c().slot) << "the tap after the try-it dictation started nothing";
    EXPECT_TRUE(rig.c().slot->latched);
    EXPECT_FALSE(rig.c().slot->stopped_at);
    EXPECT_TRUE(keyboard.event(rig, esc, false));
    EXPECT_TRUE(keyboard.event(rig, esc, true));
    EXPECT_FALSE(rig.c().slot);
    EXPECT_EQ(rig.messages().back(), (OverlayMessage{"Cancelled", ResultIcon::Cancelled, false}));
    EXPECT_FALSE(keyboard.event(rig, esc, false));
    EXPECT_FALSE(keyboard.event(rig, esc, true));
    EXPECT_EQ(RealKeyMachine::state(), keys::KeyState::Idle);
}

TEST(ControllerKeys, LatchFinishAndDropWithoutADictationDoNothing) {
    Rig rig;
    for (std::uint8_t k : {KEY_LATCH, KEY_FINISH, KEY_DROP, KEY_CANCEL}) rig.key(k);
    EXPECT_TRUE(rig.recorder->calls().empty());
    EXPECT_TRUE(rig.logs->lines().empty());
}

TEST(ControllerKeys, DropHidesAndCancelsTheSession) {
    Rig rig;
    rig.key(KEY_START_HOLD);
    auto shared = rig.c().slot->session.shared();
    rig.key(KEY_DROP);
    EXPECT_FALSE(rig.c().slot);
    EXPECT_TRUE(shared->cancelled.load());
    EXPECT_EQ(rig.recorder->mode_sequence(), (std::vector<std::string>{"recording", "hidden"}));
    EXPECT_TRUE(rig.logged("dictation dropped: the hotkey was used in a shortcut"));
}

TEST(ControllerKeys, EscCancelsTheRecordingAndEveryPendingJob) {
    Rig rig;
    SharedFlag queued = make_flag(false);
    rig.pending->lock()->push_back(queued);
    rig.key(KEY_START_HOLD);
    auto shared = rig.c().slot->session.shared();
    rig.key(KEY_CANCEL);
    EXPECT_FALSE(rig.c().slot);
    EXPECT_TRUE(shared->cancelled.load());
    EXPECT_TRUE(queued->load());
    EXPECT_EQ(rig.pending->lock()->size(), 1u);  // the finisher removes its own flag
    ASSERT_EQ(rig.messages().size(), 1u);
    EXPECT_EQ(rig.messages()[0], (OverlayMessage{"Cancelled", ResultIcon::Cancelled, false}));
    EXPECT_TRUE(rig.logged("dictation cancelled (Esc)"));
}

TEST(ControllerKeys, EscWithOnlyAPendingJobCancelsIt) {
    Rig rig;
    SharedFlag queued = make_flag(false);
    rig.pending->lock()->push_back(queued);
    rig.key(KEY_CANCEL);
    EXPECT_TRUE(queued->load());
    EXPECT_EQ(rig.messages().size(), 1u);
}

TEST(ControllerHandOver, TheTailEndsAndTheJobGoesToTheFinisher) {
    Settings settings;
    settings.insert_method = InsertMethod::Type;
    Rig rig(settings);
    rig.key(KEY_START_HOLD);
    rig.record(core::testing::quiet(0.5));  // the room's level first, then speech
    rig.record(core::testing::loud(1.0));
    rig.key(KEY_FINISH);
    const core::Instant stopped = rig.clock->now();
    EXPECT_EQ(rig.recorder->mode_sequence(), (std::vector<std::string>{"recording", "finishing"}));
    const std::size_t overlays = rig.recorder->overlays().size();
    rig.key(KEY_FINISH);  // already stopping
    EXPECT_EQ(rig.recorder->overlays().size(), overlays);

    // Speech goes on in the tail (bursts with short gaps); no levels are sent any more. The
    // wall-time rule ends it at 1.5 s.
    std::vector<float> bursts;
    for (int i = 0; i < 7; ++i) {
        core::testing::add(bursts, core::testing::loud(0.1, 3 + i));
        core::testing::add(bursts, core::testing::quiet(0.1));
    }
    rig.record(bursts);
    EXPECT_TRUE(rig.c().slot);
    EXPECT_EQ(rig.recorder->overlays().size(), overlays);
    rig.record(core::testing::loud(0.1, 20));
    ASSERT_FALSE(rig.c().slot);

    auto job = rig.jobs.try_recv();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->stopped_at, stopped);
    EXPECT_EQ(job->target, 42u);
    EXPECT_EQ(job->insert_method, InsertMethod::Type);
    EXPECT_FALSE(job->cancel->load());
    ASSERT_EQ(rig.pending->lock()->size(), 1u);
    EXPECT_EQ(rig.pending->lock()->front(), job->cancel);

    // The microphone, still sending, stays open 10 s after the hand-over, then closes.
    const core::Instant handed = rig.clock->now();
    EXPECT_EQ(rig.c().idle_close_at, handed + 10s);
    for (int i = 0; i < 40; ++i) {
        rig.play(core::testing::quiet(0.25));
        rig.clock->advance(250ms);
        rig.tick();
    }
    EXPECT_TRUE(rig.c().capture);
    rig.clock->advance(1ms);
    rig.tick();
    EXPECT_FALSE(rig.c().capture);
    EXPECT_TRUE(rig.logged("microphone closed after idle"));
}

TEST(ControllerHandOver, TrailingSilenceEndsTheTailEarly) {
    Rig rig;
    rig.key(KEY_START_HOLD);
    rig.record(core::testing::loud(1.0));
    rig.key(KEY_FINISH);
    rig.record(core::testing::quiet(0.6));
    EXPECT_FALSE(rig.c().slot);
    EXPECT_TRUE(rig.jobs.try_recv());
}

// A press is as long as its key events say: a controller that counted a second of audio before it
// saw the release (a busy machine) still marks the release 0.1 s in; without times, where the
// samples were when the release was handled.
TEST(ControllerHandOver, ThePressIsMeasuredByItsKeyEventsTimes) {
    struct Case {
        bool timed;
        std::uint64_t release;
    } cases[] = {{true, 1600}, {false, 16000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timed);
        Rig rig;
        const core::Instant pressed = rig.clock->now();
        rig.key(KEY_START_HOLD, c.timed ? std::optional(pressed) : std::nullopt);
        rig.record(core::testing::loud(1.0));
        rig.key(KEY_FINISH, c.timed ? std::optional(pressed + 100ms) : std::nullopt);
        // With 0.9 s of audio past a release 0.1 s in, the tail is over and the job handed on.
        std::optional<core::ReleaseMark> mark;
        if (rig.c().slot) {
            mark = rig.c().slot->session.release_mark();
        } else if (auto job = rig.jobs.try_recv()) {
            mark = job->session.release_mark();
        }
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->position, c.release);
    }
}

// On a busy machine the input may hand over the last word seconds after the key went up. The
// release is marked where the audio recorded before it ends, and the tail runs from there.
TEST(ControllerHandOver, TheLastWordStillOnItsWayIsKept) {
    Rig rig;
    rig.held = std::make_shared<HeldRelease>();
    rig.key(KEY_START_HOLD);
    rig.record(core::testing::quiet(0.5));
    rig.record(core::testing::loud(1.0));
    rig.key(KEY_FINISH);
    const core::Instant stopped = rig.clock->now();
    EXPECT_EQ(rig.recorder->mode_sequence(), (std::vector<std::string>{"recording", "finishing"}));
    ASSERT_EQ(rig.held->asked, 1);
    // Nothing arrives for 3 s: the wall-time rule alone would have ended the tail after 1.5 s.
    for (int i = 0; i < 150; ++i) {
        rig.clock->advance(20ms);
        rig.tick();
    }
    ASSERT_TRUE(rig.c().slot);
    EXPECT_FALSE(rig.c().slot->session.release_mark());
    // Then the last word recorded before the release comes, and what was recorded after it.
    const std::uint64_t before = rig.c().slot->session.sample_count();
    rig.play(core::testing::loud(0.5, 11));
    rig.held->reached();
    rig.play(core::testing::quiet(0.1));
    rig.tick();
    ASSERT_TRUE(rig.c().slot);
    auto mark = rig.c().slot->session.release_mark();
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->position, before + 8000);
    // The tail runs on from the release: trailing silence ends it.
    rig.record(core::testing::quiet(0.5));
    ASSERT_FALSE(rig.c().slot);
    auto job = rig.jobs.try_recv();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->stopped_at, stopped);
    EXPECT_EQ(job->session.release_mark()->position, before + 8000);
    EXPECT_GE(job->session.sample_count(), before + 8000 + 1600);
    EXPECT_FALSE(rig.logged("did not arrive"));
}

// An input that never hands over the audio up to the release does not hold the dictation: a live
// one is waited for 5 s, a dead one not at all; the release is then where the samples are.
TEST(ControllerHandOver, AnInputThatNeverCatchesUpIsWaitedForAtMostFiveSeconds) {
    struct Case {
        const char* name;
        bool dies;
        std::chrono::milliseconds unmarked;  // still waited for after this
        std::chrono::milliseconds marked;    // marked after this
        bool warned;
    } cases[] = {
        {"alive", false, 4980ms, 5000ms, true},
        {"dead", true, 0ms, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.held = std::make_shared<HeldRelease>();
        rig.key(KEY_START_HOLD);
        rig.record(core::testing::loud(1.0));
        rig.key(KEY_FINISH);
        const std::uint64_t count = rig.c().slot->session.sample_count();
        if (c.dies) {
            rig.inputs.back().alive->store(false);
        } else {
            rig.clock->advance(c.unmarked);
            rig.tick();
            ASSERT_TRUE(rig.c().slot);
            EXPECT_FALSE(rig.c().slot->session.release_mark());
            rig.clock->advance(c.marked - c.unmarked);
        }
        rig.tick();
        // A dead input sends nothing more: the dictation goes on at once. A live one waits for the
        // tail's wall-time rule.
        std::optional<FinishJob> job;
        if (!rig.c().slot) {
            if (auto got = rig.jobs.try_recv()) job.emplace(std::move(*got));
        }
        EXPECT_EQ(job.has_value(), c.dies);
        auto mark = job ? job->session.release_mark() : rig.c().slot->session.release_mark();
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->position, count);
        EXPECT_EQ(rig.logged("the microphone's audio up to the release did not arrive within 5 s"), c.warned);
        // The recording had ended with the key: the finishing state stays, no message.
        EXPECT_TRUE(rig.messages().empty());
        if (job) continue;
        rig.clock->advance(1500ms);
        rig.tick();
        EXPECT_FALSE(rig.c().slot);
        EXPECT_TRUE(rig.jobs.try_recv());
    }
}

TEST(ControllerHandOver, AGoneFinisherIsLogged) {
    Rig rig;
    rig.jobs.close();
    rig.key(KEY_START_HOLD);
    rig.record(core::testing::loud(0.5));
    rig.key(KEY_FINISH);
    rig.clock->advance(2s);
    rig.tick();
    EXPECT_FALSE(rig.c().slot);
    EXPECT_TRUE(rig.logged("finisher thread is gone"));
}

TEST(ControllerStopRules, SilenceStopsOnlyALatchedRecording) {
    struct Case {
        const char* name;
        bool latched;
        bool speak;
        std::chrono::milliseconds quiet_for;
        bool stops;
        const char* log;
    };
    const Case cases[] = {
        {"latched, nobody speaks: 15 s", true, false, 15000ms, true, "listening stopped after a silence (no speech heard)"},
        {"latched, nobody speaks: not before", true, false, 14980ms, false, nullptr},
        {"latched, after speech: 30 s", true, true, 30000ms, true, "listening stopped after a silence (some speech heard)"},
        {"latched, after speech: not before", true, true, 29000ms, false, nullptr},
        {"held never stops by silence", false, false, 60000ms, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.key(c.latched ? KEY_START_TAP : KEY_START_HOLD);
        if (c.speak) rig.record(core::testing::loud(0.1));
        rig.play(std::vector<float>(533, 0.0005f));
        rig.clock->advance(c.quiet_for);
        rig.tick();
        EXPECT_EQ(rig.c().slot->stopped_at.has_value(), c.stops);
        if (c.log) {
            EXPECT_TRUE(rig.logged(c.log));
        }
        EXPECT_EQ(rig.releases, c.stops ? 1 : 0);
        if (c.stops) {
            EXPECT_TRUE(std::holds_alternative<OverlayFinishing>(rig.recorder->overlays().back()));
        }
    }
}

TEST(ControllerStopRules, AFullBufferStopsTheRecording) {
    Rig rig;
    rig.key(KEY_START_HOLD);
    rig.c().slot->session = core::start_session(rig.recognizer, [] {
        auto config = core::dictation_config({"en"});
        config.max_seconds = 0.5;
        return config;
    }(), core::SessionOptions{rig.clock, nullptr});
    rig.play(core::testing::loud(0.6));
    rig.tick();
    EXPECT_FALSE(rig.c().slot);  // stopped and handed over in the same turn
    EXPECT_EQ(rig.releases, 1);
    EXPECT_TRUE(rig.jobs.try_recv());
    EXPECT_EQ(rig.recorder->mode_sequence(), (std::vector<std::string>{"recording", "finishing"}));
}

TEST(ControllerStopRules, AnAllZeroMicrophoneIsLoggedOnce) {
    Rig rig;
    rig.key(KEY_START_HOLD);
    rig.play(std::vector<float>(800, 0.0f));
    rig.clock->advance(1500ms);
    rig.tick();
    EXPECT_FALSE(rig.logged("microphone silent: Built-in Microphone"));
    rig.clock->advance(1ms);
    rig.tick();
    rig.tick();
    int count = 0;
    for (const auto& line : rig.logs->lines()) count += line.message == "microphone silent: Built-in Microphone";
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(rig.c().slot->stopped_at);
}

TEST(ControllerStopRules, NonFiniteSamplesAreSilenceAndNanIsSkippedForThePeak) {
    Rig rig;
    rig.key(KEY_START_HOLD);
    std::vector<float> block(533, std::numeric_limits<float>::quiet_NaN());
    block[1] = -0.25f;
    block[2] = std::numeric_limits<float>::infinity();
    rig.play(block);
    rig.clock->advance(30ms);
    rig.tick();
    EXPECT_EQ(rig.c().slot->peak, std::numeric_limits<float>::infinity());
    const auto r = std::get<OverlayRecording>(rig.recorder->overlays().back());
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_NEAR(r.steps[0], (20 * std::log10(std::sqrt(0.0625 / 533)) + 60) / 60, 1e-5);
}

TEST(ControllerDevices, AChangeWhileIdleClosesTheInputAtOnce) {
    Rig rig;
    rig.key(KEY_START_HOLD);
    rig.key(KEY_DROP);
    ASSERT_TRUE(rig.c().capture);
    rig.message(ControllerMessage::DevicesChanged{});
    EXPECT_FALSE(rig.c().capture);
    rig.key(KEY_START_HOLD);
    EXPECT_EQ(rig.opened.size(), 2u);
}

// A change during a dictation leaves that dictation alone; the next one opens the input afresh,
// even within the 10 s in which an idle input is kept.
TEST(ControllerDevices, AChangeDuringADictationTakesEffectAtTheNextStart) {
    Rig rig;
    rig.key(KEY_START_HOLD);
    rig.message(ControllerMessage::DevicesChanged{});
    EXPECT_TRUE(rig.c().capture);
    EXPECT_TRUE(rig.c().slot);
    rig.key(KEY_FINISH);
    rig.clock->advance(2s);
    rig.tick();
    ASSERT_FALSE(rig.c().slot);
    rig.key(KEY_START_HOLD);
    EXPECT_EQ(rig.opened.size(), 2u);
}

TEST(ControllerSettings, OnlyAMicrophoneChangeClosesTheInput) {
    struct Case {
        const char* name;
        std::optional<std::string> microphone;
        Hotkey key;
        bool closes;
    };
    const Case cases[] = {
        {"only the key", std::nullopt, Hotkey::F9, false},
        {"automatic to chosen", std::string("USB Mic"), Hotkey::RightCtrl, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.key(KEY_START_HOLD);
        rig.key(KEY_DROP);
        Settings next;
        next.microphone = c.microphone;
        next.hotkey = c.key;
        rig.message(ControllerMessage::Settings{next});
        EXPECT_EQ(rig.c().capture.has_value(), !c.closes);
        EXPECT_EQ(rig.c().settings, next);
        rig.key(KEY_START_HOLD);
        EXPECT_EQ(rig.opened.back(), c.closes ? c.microphone : std::nullopt);
        EXPECT_EQ(std::get<OverlayRecording>(rig.recorder->overlays().back()).key, key_cap(c.key));
    }
}

TEST(ControllerLoop, QuitCancelsEverythingAndEnds) {
    Rig rig;
    SharedFlag queued = make_flag(false);
    rig.pending->lock()->push_back(queued);
    rig.key(KEY_START_HOLD);
    rig.sender.send(ControllerMessage::Quit{});
    EXPECT_FALSE(controller_step(rig.c()));
    EXPECT_TRUE(queued->load());
    EXPECT_FALSE(rig.c().slot);
    EXPECT_FALSE(rig.c().capture);
    EXPECT_FALSE(rig.sender.send(ControllerMessage::DevicesChanged{}));
}

TEST(ControllerLoop, EndsWhenEverySenderIsGone) {
    Rig rig;
    rig.sender.reset();
    EXPECT_FALSE(controller_step(rig.c()));
    EXPECT_TRUE(rig.c().quit);
}

TEST(ControllerLoop, ANewRecognizerReplacesTheOldOne) {
    Rig rig({}, false);
    auto engine = std::make_shared<ScriptedRecognizer>();
    rig.sender.send(ControllerMessage::Recognizer{engine});
    EXPECT_TRUE(controller_step(rig.c()));
    EXPECT_EQ(rig.c().recognizer, engine);
}

}  // namespace
