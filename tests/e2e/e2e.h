#pragma once
// What the end-to-end tests share: the controller and finisher threads wired as the shell's set-up
// step wires them, a test microphone of their own in the private PulseAudio that can be unplugged,
// speech played into a sink in real time, the real engine over the generated test model with the
// real voice detector, and a recognizer that answers a known text after the real engine has run
// (the generated model's weights are random, so its own text means nothing).
#include <pulse/error.h>
#include <pulse/simple.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../app/controller/doubles.h"
#include "../core/dictation/scripted.h"
#include "app/controller/controller.h"
#include "common/log_capture.h"
#include "common/thread.h"
#include "speech.h"
#include "test_engine.h"
#include "whisper/backend.h"
#include "whisper/library.h"
#include "test_paths.h"

namespace murel::e2e {

using namespace std::chrono_literals;
using app::testing::RecordingUi;
using app::testing::UiCall;

// The tests wait for what the program does, never for a fixed time; these bounds only end a test
// that would otherwise hang, so they are generous for a machine under heavy load.
inline constexpr std::chrono::seconds kLongWait{240};
inline constexpr int kLongWaitSeconds = 240;
// The recognition time limit of the tests' own runs (the product's is 20 s at least): longer than
// any wait above, so a slow machine fails a wait, never a recognition.
inline constexpr std::chrono::minutes kRecognitionWait{30};

struct ShellRun {
    int status = -1;
    std::string out;
};

inline ShellRun shell(const std::string& command) {
    ShellRun run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) run.out += buffer;
    run.status = pclose(pipe);
    return run;
}

// Plays 16 kHz mono samples into a sink at real-time pace; returns once they have been played.
inline bool play(const std::string& sink, const std::vector<float>& samples) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 16000, 1};
    const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
    // The whole sound is buffered before it starts, so a busy machine cannot break it up.
    pa_buffer_attr attr{bytes, bytes, bytes, static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "murel e2e", PA_STREAM_PLAYBACK, sink.c_str(), "speech", &spec, nullptr,
                                 &attr, &error);
    if (!s) return false;
    const bool ok = pa_simple_write(s, samples.data(), bytes, &error) == 0 && pa_simple_drain(s, &error) == 0;
    pa_simple_free(s);
    return ok;
}

// A microphone of the test's own: a sink and a source that presents its monitor as a microphone.
// `unplug` removes the source as a vanishing device would; both go when the object goes.
class TestMicrophone {
public:
    TestMicrophone()
        : sink_(fmt::format("murel_e2e_sink_{}", ::getpid())),
          description_(fmt::format("Microphone (E2E {})", ::getpid())) {
        ShellRun s = shell(fmt::format("pactl load-module module-null-sink sink_name={} "
                                       "sink_properties=device.description=E2E-Output",
                                       sink_));
        if (s.status == 0) sink_module_ = std::atoi(s.out.c_str());
        ShellRun m = shell(fmt::format("pactl load-module module-remap-source source_name=murel_e2e_mic_{} master={}.monitor "
                                       "\"source_properties='device.description=\\\"{}\\\" device.form_factor=microphone'\"",
                                       ::getpid(), sink_, description_));
        if (m.status == 0) source_module_ = std::atoi(m.out.c_str());
    }
    ~TestMicrophone() {
        unplug();
        if (sink_module_ > 0) shell(fmt::format("pactl unload-module {}", sink_module_));
    }
    TestMicrophone(const TestMicrophone&) = delete;
    TestMicrophone& operator=(const TestMicrophone&) = delete;

    bool ok() const { return sink_module_ > 0 && source_module_ > 0; }
    const std::string& sink() const { return sink_; }
    const std::string& description() const { return description_; }
    void unplug() {
        if (source_module_ > 0) shell(fmt::format("pactl unload-module {}", source_module_));
        source_module_ = 0;
    }

private:
    std::string sink_;
    std::string description_;
    int sink_module_ = 0;
    int source_module_ = 0;
};

// The real engine answers for the detector and spends the recognition time; the text is the
// script's. A gate can hold the recognition up until the test opens it.
class KnownText final : public whisper::Recognizer {
public:
    KnownText(whisper::EnginePtr engine, std::string text) : engine_(std::move(engine)), text_(std::move(text)) {}
    std::expected<whisper::Transcript, whisper::EngineError> transcribe(std::span<const float> samples,
                                                                        const whisper::DecodeRequest& request,
                                                                        const whisper::ProgressFn& progress) override {
        if (gate_) gate_->wait();
        auto real = engine_->transcribe(samples, request, progress);
        if (!real) return real;
        whisper::Transcript t = std::move(*real);
        t.text = text_;
        t.segments = {whisper::Segment{text_, 0.0, static_cast<double>(samples.size()) / 16000.0, 0.0f, -0.1f}};
        return t;
    }
    std::optional<std::vector<whisper::SpeechSpan>> speech_spans(std::span<const float> samples) override {
        return engine_->speech_spans(samples);
    }
    void hold(std::shared_ptr<core::testing::Gate> gate) { gate_ = std::move(gate); }

private:
    whisper::EnginePtr engine_;
    std::string text_;
    std::shared_ptr<core::testing::Gate> gate_;
};

// The generated test model on the processor with the real voice detector; loaded once, with one
// recognition thread (test_engine.h says why).
inline whisper::EnginePtr real_engine() {
    static whisper::EnginePtr engine = [] {
        auto loaded = murel::test::load_test_engine(murel::test::test_model());
        if (!loaded) return whisper::EnginePtr{};
        if (!whisper::load_detector(**loaded, std::filesystem::path(murel::test::shared_fixtures()) / "ggml-silero-v5.1.2.bin"))
            return whisper::EnginePtr{};
        return *loaded;
    }();
    return engine;
}

// The levels of every recording overlay so far, in order.
inline std::vector<float> recorded_levels(const std::vector<UiCall>& calls) {
    std::vector<float> levels;
    for (const auto& c : calls) {
        if (c.kind != UiCall::Overlay) continue;
        if (const auto* r = std::get_if<app::OverlayRecording>(&c.overlay))
            levels.insert(levels.end(), r->steps.begin(), r->steps.end());
    }
    return levels;
}

inline constexpr float kVoiceLevel = 0.5f;  // -30 dB: the test speech is well above it, silence is 0

// True once the meter has shown `voiced` voiced blocks (1/30 s each).
inline bool heard_voice(const std::vector<UiCall>& calls, std::size_t voiced = 1) {
    std::size_t n = 0;
    for (float level : recorded_levels(calls)) n += level > kVoiceLevel;
    return n >= voiced;
}

// True once the meter has shown voice followed by `quiet` blocks of silence.
inline bool voice_then_quiet(const std::vector<UiCall>& calls, std::size_t quiet) {
    bool voice = false;
    std::size_t since = 0;
    for (float level : recorded_levels(calls)) {
        if (level > kVoiceLevel) {
            voice = true;
            since = 0;
        } else {
            ++since;
        }
    }
    return voice && since >= quiet;
}

inline bool shows_message(const std::vector<UiCall>& calls, std::string_view text) {
    for (const auto& c : calls) {
        if (c.kind != UiCall::Overlay) continue;
        if (const auto* m = std::get_if<app::OverlayMessage>(&c.overlay); m && m->text == text) return true;
    }
    return false;
}

inline bool shows_mode(const std::vector<UiCall>& calls, std::string_view mode) {
    for (const auto& c : calls) {
        if (c.kind == UiCall::Overlay && app::overlay_mode(c.overlay) == mode) return true;
    }
    return false;
}

// The controller and the finisher threads as the shell's set-up step starts them: first the
// finisher, then the controller; the key messages and the engine arrive on the controller channel.
class Program {
public:
    // `insert` replaces the real insertion; `services` adjusts the controller's real services.
    explicit Program(app::Settings settings, app::InsertText insert = {},
                     const std::function<void(app::ControllerServices&)>& services = {}) {
        auto [finisher_sender, finisher_receiver] = make_channel<app::FinishJob>();
        auto [controller_sender, controller_receiver] = make_channel<app::ControllerMessage>();
        controller = std::move(controller_sender);
        app::FinisherServices finisher_services = app::default_finisher_services();
        if (insert) finisher_services.insert_text = std::move(insert);
        finisher_thread_ = spawn_named(
            "murel-finisher", [this, finisher_services,
                               receiver = std::make_shared<app::FinisherReceiver>(std::move(finisher_receiver))] {
                app::finisher_loop(app::FinisherStart{std::move(*receiver), ui, pending}, finisher_services);
            });
        app::ControllerServices controller_services = app::default_controller_services();
        // The tests' engine runs take well under a second on a quiet machine, but a machine with
        // every core busy can stretch one past the product's limit: here the limit is out of reach.
        controller_services.min_recognition_wait = kRecognitionWait;
        if (services) services(controller_services);
        controller_thread_ = spawn_named(
            "murel-controller",
            [this, settings, controller_services, sender = std::make_shared<app::FinisherSender>(std::move(finisher_sender)),
             receiver = std::make_shared<app::ControllerReceiver>(std::move(controller_receiver))] {
                app::controller_loop(
                    app::ControllerStart{std::move(*sender), std::move(*receiver), settings, ui, pending, status},
                    controller_services);
            });
    }
    ~Program() {
        controller.send(app::ControllerMessage::Quit{});
        controller.reset();
        if (controller_thread_.joinable()) controller_thread_.join();
        if (finisher_thread_.joinable()) finisher_thread_.join();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // A key event now, stamped as the key forwarder stamps it.
    void key(std::uint8_t k) { controller.send(app::ControllerMessage::Hotkey{k, std::chrono::steady_clock::now()}); }
    void hand_over(whisper::RecognizerPtr recognizer) {
        controller.send(app::ControllerMessage::Recognizer{std::move(recognizer)});
    }
    // Waits (at most `seconds`) until `pred` holds over the Ui calls.
    bool wait(const std::function<bool(const std::vector<UiCall>&)>& pred, int seconds = kLongWaitSeconds) const {
        return recorder->wait_for(pred, seconds);
    }
    bool pending_empty() const { return pending->lock()->empty(); }

    std::shared_ptr<RecordingUi> recorder = std::make_shared<RecordingUi>();
    app::UiHandle ui{recorder};
    app::StatusCell status = std::make_shared<Locked<app::Status>>(app::StatusPreparing{"Starting", std::nullopt});
    app::PendingFinishes pending = app::make_pending_finishes();
    app::ControllerSender controller;

private:
    std::thread finisher_thread_;
    std::thread controller_thread_;
};

// Captures the log for the test and prints it when the test failed.
class LogLines {
public:
    LogLines() : previous_(log::set_sink(lines_)) {}
    ~LogLines() { log::set_sink(previous_); }
    bool has_prefix(std::string_view prefix) const {
        for (const auto& line : lines_->lines()) {
            if (line.message.starts_with(prefix)) return true;
        }
        return false;
    }
    void print() const {
        for (const auto& line : lines_->lines())
            std::fprintf(stderr, "log: %s: %s\n", line.target.c_str(), line.message.c_str());
    }

private:
    std::shared_ptr<log::CaptureSink> lines_ = std::make_shared<log::CaptureSink>();
    std::shared_ptr<log::Sink> previous_;
};

// A test with a microphone of its own (so no other test is heard), the real engine loaded, a WAV
// folder removed afterwards and the log printed when the test failed. Needs the test services'
// PulseAudio (PULSE_SERVER).
struct MicrophoneTest : ::testing::Test {
    LogLines logs;
    std::string wav_dir;
    std::optional<TestMicrophone> microphone;

    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: start the test services (scripts/services)";
        ::setenv("MUREL_TEST_MODE", "1", 1);  // test mode: MUREL_TEST_AUDIO counts
        ::unsetenv("MUREL_TEST_AUDIO");
        // The shared sound server, starved by a busy machine, may answer late: its limit is not what
        // these tests test.
        audio::set_answer_limit(std::chrono::seconds(kLongWaitSeconds));
        microphone.emplace();
        ASSERT_TRUE(microphone->ok()) << "the test microphone could not be made";
        ASSERT_TRUE(real_engine()) << "the generated test model or the detector did not load";
    }
    void TearDown() override {
        audio::set_answer_limit(audio::ANSWER_LIMIT);
        if (HasFailure()) logs.print();
        ::unsetenv("MUREL_TEST_AUDIO");
        if (!wav_dir.empty()) std::filesystem::remove_all(wav_dir);
    }
    app::Settings settings() const {
        app::Settings s;
        s.microphone = microphone->description();
        return s;
    }
    bool speak_into_microphone(const std::vector<float>& samples) const { return play(microphone->sink(), samples); }
    static std::vector<float> speech() { return test::speak("Hello world, this is a dictation test."); }
};

}  // namespace murel::e2e
