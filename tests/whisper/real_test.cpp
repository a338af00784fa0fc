// The binding over the real engine library and back-ends in the program folder: the generated
// test model on the processor, and the real voice detector over generated speech.
#include "whisper/backend.h"

#include "common/log_capture.h"
#include "speech.h"
#include "test_paths.h"

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace murel::whisper;

namespace {

const fs::path kModel = murel::test::test_model();
const fs::path kDetector = fs::path(murel::test::shared_fixtures()) / "ggml-silero-v5.1.2.bin";

// Two recognition threads: the tests run beside others under parallel ctest, where a thread per
// processor of the machine in each test would take the processors of the tests beside.
EnginePtr load_model() {
    auto engine = detail::load_engine(real_library(), backends, 2, kModel, false);
    EXPECT_TRUE(engine.has_value()) << engine.error().display();
    return engine ? *engine : nullptr;
}

}  // namespace

TEST(whisper_real, backends_list_the_processor) {
    // Each test runs in its own process, so this is the one-time set-up. The OpenMP runtime reads
    // its wait policy when it is loaded: it must come with the processor back-end, not before it.
    EXPECT_EQ(dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD), nullptr);
    murel::log::ScopedCapture cap;
    const Backends& b = backends();
    EXPECT_NE(dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD), nullptr);
    bool logged = false;
    for (const auto& line : cap->lines())
        logged |= line.target == "murel_whisper::backend" && line.message.starts_with("whisper.cpp 1.9.1: device ") &&
                  line.message.find(" (CPU, Cpu): ") != std::string::npos && line.message.ends_with(" MiB");
    EXPECT_TRUE(logged);
    auto cpu = std::find_if(b.devices.begin(), b.devices.end(), [](const Device& d) { return d.kind == DeviceKind::Cpu; });
    ASSERT_NE(cpu, b.devices.end());
    EXPECT_EQ(cpu->backend, "CPU");
    EXPECT_FALSE(cpu->description.empty());
    EXPECT_GT(cpu->memory, 0u);
    // Every x86-64 machine this runs on has at least SSE4.2; the label names the best feature.
    ASSERT_TRUE(b.cpu_label.has_value());
    EXPECT_NE(std::string("AVX-512 AVX2 AVX SSE4.2 NEON").find(*b.cpu_label), std::string::npos);
    EXPECT_EQ(clone_devices(), b.devices);
    // The back-end's threads wait for each other asleep: the engine library set the thread
    // runtime's policy before it loaded the back-end (the tests' environment sets none).
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    ASSERT_NE(policy, nullptr);
    EXPECT_STREQ(policy, "passive");
}

TEST(whisper_real, transcribes_generated_speech_end_to_end) {
    EnginePtr engine = load_model();
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->on_gpu());
    EXPECT_TRUE(engine->label().starts_with("CPU"));
    EXPECT_EQ(engine->threads(), 2);

    std::vector<float> audio = murel::test::silence(0.5);
    murel::test::append(audio, murel::test::speak("The quick brown fox jumps over the lazy dog."));
    murel::test::append(audio, murel::test::silence(0.5));
    const double duration = static_cast<double>(audio.size()) / 16000.0;

    std::vector<float> progress;
    auto t = engine->transcribe(audio, DecodeRequest{}, [&](float f) { progress.push_back(f); });
    ASSERT_TRUE(t.has_value()) << t.error().display();
    ASSERT_FALSE(t->segments.empty());
    double previous_end = 0;
    for (const Segment& s : t->segments) {
        EXPECT_GE(s.start, previous_end - 1e-9);
        EXPECT_GE(s.end, s.start);
        EXPECT_LE(s.end, 30.0);
        EXPECT_TRUE(std::isfinite(s.logprob));
        EXPECT_LE(s.logprob, 0.0f);
        EXPECT_GE(s.no_speech_prob, 0.0f);
        EXPECT_LE(s.no_speech_prob, 1.0f);
        previous_end = s.end;
    }
    EXPECT_LT(t->segments.front().start, duration);
    ASSERT_TRUE(t->language.has_value());  // detected by the model
    EXPECT_GE(t->language->size(), 2u);
    EXPECT_GT(t->seconds, 0.0);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // A language given by the caller is used as given.
    DecodeRequest english;
    english.language = "EN";
    english.prompt = "Dictation.";
    t = engine->transcribe(audio, english, nullptr);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ(t->language, "en");
}

TEST(whisper_real, damaged_models_fail_with_a_clear_text) {
    const fs::path dir = murel::test::temp_dir("whisper-real");
    // The right magic followed by nonsense.
    const fs::path damaged = dir / "damaged.bin";
    {
        std::ofstream out(damaged, std::ios::binary);
        out << std::string("\x6c\x6d\x67\x67", 4) << std::string(64, '\x01');
    }
    auto engine = load_engine(damaged, true);
    ASSERT_FALSE(engine.has_value());
    EXPECT_TRUE(engine.error().detail.starts_with("whisper.cpp could not load " + damaged.string())) << engine.error().detail;
    auto detector_engine = load_model();
    ASSERT_TRUE(detector_engine);
    const fs::path not_a_detector = dir / "other.bin";
    {
        std::ofstream out(not_a_detector, std::ios::binary);
        out << "GGUF and more";
    }
    auto detector = load_detector(*detector_engine, not_a_detector);
    ASSERT_FALSE(detector.has_value());
    EXPECT_EQ(detector.error(), EngineError::load_failed(not_a_detector.string() + " is not a whisper.cpp GGML model"));
    EXPECT_FALSE(detector_engine->has_detector());
    fs::remove_all(dir);
}

TEST(whisper_real, detector_finds_speech_between_known_silences) {
    EnginePtr engine = load_model();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->speech_spans(std::vector<float>(16000, 0.0f)), std::nullopt);  // no detector yet
    ASSERT_TRUE(load_detector(*engine, kDetector).has_value());

    std::vector<float> audio;
    murel::test::append(audio, murel::test::silence(1.0));
    auto first = murel::test::append(audio, murel::test::speak("Please open the window before lunch."));
    murel::test::append(audio, murel::test::silence(2.0));
    auto second = murel::test::append(audio, murel::test::speak("The meeting starts at nine tomorrow."));
    murel::test::append(audio, murel::test::silence(1.0));
    auto seconds = [](std::size_t sample) { return static_cast<double>(sample) / 16000.0; };

    auto spans = engine->speech_spans(audio);
    ASSERT_TRUE(spans.has_value());
    ASSERT_FALSE(spans->empty());
    // espeak-ng pads its output with a little silence of its own, the detector pads each span by
    // 30 ms and splits a silence of up to 2x that between neighbours: a span may start up to 0.25 s
    // before the voiced part and end up to 0.35 s after it. Nothing reaches into the middle of
    // the known silences.
    const double tolerance = 0.35;
    for (const auto& [start, end] : *spans) {
        EXPECT_LT(start, end);
        const bool in_first = start >= seconds(first.first) - tolerance && end <= seconds(first.second) + tolerance;
        const bool in_second = start >= seconds(second.first) - tolerance && end <= seconds(second.second) + tolerance;
        EXPECT_TRUE(in_first || in_second) << start << ".." << end;
    }
    // Both sentences are covered for most of their length.
    auto covered = [&](std::pair<std::size_t, std::size_t> part) {
        double total = 0;
        for (const auto& [start, end] : *spans)
            total += std::max(0.0, std::min(end, seconds(part.second)) - std::max(start, seconds(part.first)));
        return total / (seconds(part.second) - seconds(part.first));
    };
    EXPECT_GT(covered(first), 0.8);
    EXPECT_GT(covered(second), 0.8);

    // Silence alone holds no speech.
    auto quiet = engine->speech_spans(murel::test::silence(2.0));
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->empty());
}

// A recognition given up on stops at the engine's next question: before the encoder pass, or after
// any step of a pass's computation; the context then recognises normally again.
TEST(whisper_real, a_stop_ends_the_recognition_at_the_engines_next_step) {
    EnginePtr engine = load_model();
    ASSERT_TRUE(engine);
    std::vector<float> audio = murel::test::silence(0.3);
    murel::test::append(audio, murel::test::speak("Please stop this recognition now."));

    // The binding asks once before the engine runs (1); the engine asks before its encoder pass
    // (2) and after every step of its computations from then on (3, 4, ...: the first steps of the
    // encoder pass), and once more when it has returned.
    struct Case {
        int stop_at;
        const char* error;
        int asked;
    } cases[] = {
        {1, "the recognition was stopped", 1},
        {2, "whisper.cpp returned status -102 the recognition was stopped", 3},
        {3, "whisper.cpp returned status -102 the recognition was stopped", 4},
        {4, "whisper.cpp returned status -102 the recognition was stopped", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop_at);
        int asked = 0;
        DecodeRequest request;
        request.language = "en";
        request.stop = [&] { return ++asked >= c.stop_at; };
        auto t = engine->transcribe(audio, request, nullptr);
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error(), EngineError::failed(c.error));
        EXPECT_EQ(asked, c.asked);  // the engine stopped at the very question answered yes
    }
    DecodeRequest request;
    request.language = "en";
    request.stop = [] { return false; };
    auto t = engine->transcribe(audio, request, nullptr);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_FALSE(t->segments.empty());
}
