// The engine binding over the real Windows engine (run under Wine): whisper.dll, ggml.dll and the
// processor back-end modules that ggml loads from the program folder. A copy of this program in a
// folder with spaces and non-ASCII letters finds the back-ends beside it, and without them reports
// them missing; in the build's program folder a recognition with the generated test model and the
// real voice detector run. The test model comes from the generator built beside this program.
#include "whisper/backend.h"

#include "common/log_capture.h"
#include "windows_test.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <whisper.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace murel::whisper {
namespace {

namespace fs = std::filesystem;
using murel::testing::environment;
using murel::testing::read_all;
using murel::testing::run_child;
using murel::testing::self_path;
using murel::testing::TempFolder;
using murel::testing::write_all;

const fs::path kProgramDir = murel::test::program_dir();
const fs::path kDetector = fs::path(murel::test::shared_fixtures()) / L"ggml-silero-v5.1.2.bin";

// Runs the model generator of the program folder; its exit code and output.
murel::testing::ChildRun generate_model(const fs::path& output) {
    using murel::testing::CommandLine;
    const CommandLine line{kProgramDir / L"murel_modelgen.exe", L"\"" + output.wstring() + L"\" 1234"};
    return murel::testing::ChildProcess(line).wait();
}

// The generated test model, made once per process and moved into a folder with a non-ASCII name,
// so the model is read through the binding's own file calls from such a path. (The generator takes
// its path in the ANSI code page, so it writes to a plain name first.)
class TestModel {
public:
    static const fs::path& path() {
        static TestModel model;
        return model.path_;
    }

private:
    TestModel() : generated_(L"murel-model"), folder_(L"Murel модель") {
        fs::path plain = generated_.path() / L"tiny-random.bin";
        auto run = generate_model(plain);
        EXPECT_EQ(run.exit_code, 0u) << run.output;
        path_ = folder_.path() / L"tiny-random ✓.bin";
        std::error_code ec;
        fs::rename(plain, path_, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    TempFolder generated_;
    TempFolder folder_;
    fs::path path_;
};

// A few seconds of a voiced sound: harmonics of a low pitch in syllable-like bursts, between
// silences. The test model's text is meaningless; what counts is that a recognition runs through.
std::vector<float> voiced_sound() {
    std::vector<float> samples(16000 / 2, 0.0f);
    for (int i = 0; i < 16000 * 2; ++i) {
        double t = i / 16000.0;
        double envelope = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 4 * t);
        double sound = 0;
        for (int h = 1; h <= 12; ++h) sound += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
        samples.push_back(static_cast<float>(0.2 * envelope * sound));
    }
    samples.resize(samples.size() + 16000 / 2, 0.0f);
    return samples;
}

std::string describe(const std::vector<Device>& devices) {
    std::string text;
    for (const auto& d : devices) text += d.backend + "/" + std::string(kind_name(d.kind)) + ";";
    return text;
}

// The child: what the binding finds in its own program folder, written where the parent asked.
TEST(EngineChild, DISABLED_LoadFromTheProgramFolder) {
    auto record = environment(L"MUREL_RECORD");
    auto model = environment(L"MUREL_MODEL");
    ASSERT_TRUE(record && model);
    std::ostringstream out;
    out << "devices: " << describe(backends().devices) << "\n";
    // Two recognition threads, as below: the tests run beside others.
    auto engine = detail::load_engine(real_library(), backends, 2, fs::path(*model), true);
    if (!engine) {
        out << "load: " << engine.error().display() << "\n";
    } else {
        out << "load: " << (*engine)->label() << "\n";
        auto transcript = (*engine)->transcribe(voiced_sound(), DecodeRequest{}, nullptr);
        out << "recognition: " << (transcript ? "done" : transcript.error().display()) << "\n";
    }
    write_all(fs::path(*record), out.str());
}

// Copies this program and the libraries of the program folder into `folder`; the processor
// back-ends only when asked.
void install(const fs::path& folder, bool with_backends) {
    fs::create_directories(folder);
    ASSERT_TRUE(fs::copy_file(self_path(), folder / L"murel engine test.exe"));
    for (const auto& entry : fs::directory_iterator(kProgramDir)) {
        const std::wstring name = entry.path().filename().wstring();
        if (entry.path().extension() != L".dll") continue;
        if (!with_backends && name.starts_with(L"ggml-cpu")) continue;
        ASSERT_TRUE(fs::copy_file(entry.path(), folder / name)) << from_wide(name);
    }
}

TEST(Engine, BackEndsAreLoadedFromTheProgramFolderOfANonAsciiFolderWithSpaces) {
    const fs::path& model = TestModel::path();
    ASSERT_TRUE(fs::exists(model));
    struct Case {
        const char* name;
        bool with_backends;
        std::string devices;      // the start of the device list
        std::string load;         // the start of the load line
        std::string recognition;  // the recognition line, when the model loads
    };
    const Case cases[] = {
        {"processor back-ends beside the program", true, "devices: CPU/Cpu;", "load: CPU (", "recognition: done"},
        {"no processor back-end beside the program", false, "devices: \n",
         "load: the speech model could not be loaded: the speech engine's libraries (ggml-cpu) are missing next to "
         "the program; reinstall the app",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root(L"Murel Ünïcødé мурель");
        fs::path folder = root.path() / L"папка з пробілами";
        install(folder, c.with_backends);
        fs::path record = root.path() / L"record.txt";
        auto run = run_child("EngineChild.DISABLED_LoadFromTheProgramFolder",
                             {{L"MUREL_RECORD", record.wstring()}, {L"MUREL_MODEL", model.wstring()}},
                             folder / L"murel engine test.exe");
        ASSERT_EQ(run.exit_code, 0u) << run.output;
        std::string text = read_all(record);
        std::istringstream lines(text);
        std::string devices, load, recognition;
        std::getline(lines, devices);
        std::getline(lines, load);
        std::getline(lines, recognition);
        EXPECT_TRUE((devices + "\n").starts_with(c.devices)) << text;
        EXPECT_TRUE(load.starts_with(c.load)) << text;
        EXPECT_EQ(recognition, c.recognition) << text;
    }
}

TEST(Engine, TheProcessorIsListedWithItsFeatures) {
    murel::log::ScopedCapture cap;
    const Backends& b = backends();
    auto cpu = std::find_if(b.devices.begin(), b.devices.end(), [](const Device& d) { return d.kind == DeviceKind::Cpu; });
    ASSERT_NE(cpu, b.devices.end()) << describe(b.devices);
    EXPECT_EQ(cpu->backend, "CPU");
    EXPECT_FALSE(cpu->description.empty());
    EXPECT_GT(cpu->memory, 0u);
    // Every x86-64 machine this runs on has at least SSE4.2; the label names the best feature.
    ASSERT_TRUE(b.cpu_label.has_value());
    EXPECT_NE(std::string("AVX-512 AVX2 AVX SSE4.2").find(*b.cpu_label), std::string::npos) << *b.cpu_label;
    bool logged = false;
    for (const auto& line : cap->lines())
        logged |= line.target == "murel_whisper::backend" && line.message.starts_with("whisper.cpp ") &&
                  line.message.find(" (CPU, Cpu): ") != std::string::npos && line.message.ends_with(" MiB");
    EXPECT_TRUE(logged);
    // The back-end's threads wait for each other asleep: the engine library set the thread
    // runtime's policy before it loaded the back-end (the tests' environment sets none).
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    ASSERT_NE(policy, nullptr);
    EXPECT_STREQ(policy, "passive");
}

// Whether the engine has counted a whole encoder pass since its timings were reset.
bool encoder_passed(whisper_context* ctx) {
    whisper_timings* timings = whisper_get_timings(ctx);
    const bool passed = timings && timings->encode_ms > 0.0f;
    delete timings;
    return passed;
}

// A stop answered while the encoder pass is being computed ends that pass at its next step (the
// processor back-end asks after every step of the graph), so a recognition given up on does not
// compute the rest of a long pass. Whether the pass completed is read from the engine's own count
// of its time, which counts only whole passes.
TEST(Engine, AStopDuringTheEncoderPassEndsThatPass) {
    ASSERT_FALSE(backends().devices.empty());
    auto context = detail::init_context(real_library(), TestModel::path(), false, 0);
    ASSERT_TRUE(context.has_value()) << context.error().display();
    auto* ctx = static_cast<whisper_context*>(*context);
    struct Asked {
        whisper_context* ctx;
        int stop_at = 0;              // 0: never
        int count = 0;
        int first_after_encoder = 0;  // the first question asked once the encoder pass was whole
    };
    StopCallback ask = [](void* user) {
        auto* a = static_cast<Asked*>(user);
        ++a->count;
        if (!a->first_after_encoder && encoder_passed(a->ctx)) a->first_after_encoder = a->count;
        return a->stop_at != 0 && a->count >= a->stop_at;
    };
    const std::vector<float> audio = voiced_sound();
    const auto n = static_cast<std::int32_t>(audio.size());
    DecodeRequest request;
    const DecodeParams params = detail::decode_params(2, request, "en", nullptr, false, nullptr);

    Asked whole{ctx};
    whisper_reset_timings(ctx);
    ASSERT_EQ(real_library().full_stoppable(ctx, &params, audio.data(), n, ask, &whole), 0);
    ASSERT_GT(whole.first_after_encoder, 10) << "asked " << whole.count << " times";

    for (int stop_at : {2, whole.first_after_encoder / 2}) {
        SCOPED_TRACE(stop_at);
        Asked stopped{ctx, stop_at};
        whisper_reset_timings(ctx);
        EXPECT_EQ(real_library().full_stoppable(ctx, &params, audio.data(), n, ask, &stopped), kFullStopped);
        EXPECT_EQ(stopped.count, stop_at + 1);  // the question answered yes, and the one after the run
        EXPECT_EQ(stopped.first_after_encoder, 0);
        EXPECT_FALSE(encoder_passed(ctx));
    }
    EXPECT_EQ(real_library().full_stoppable(ctx, &params, audio.data(), n, ask, &whole), 0);
    whisper_free(ctx);
}

TEST(Engine, RecognitionAndTheVoiceDetectorRunOnTheProcessor) {
    const fs::path& model = TestModel::path();
    ASSERT_TRUE(fs::exists(model));
    // Two threads: the test runs beside others.
    auto engine = detail::load_engine(real_library(), backends, 2, model, false);
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    EXPECT_FALSE((*engine)->on_gpu());
    EXPECT_TRUE((*engine)->label().starts_with("CPU")) << (*engine)->label();

    std::vector<float> audio = voiced_sound();
    std::vector<float> progress;
    auto t = (*engine)->transcribe(audio, DecodeRequest{}, [&](float f) { progress.push_back(f); });
    ASSERT_TRUE(t.has_value()) << t.error().display();
    double previous_end = 0;
    for (const Segment& s : t->segments) {
        EXPECT_GE(s.start, previous_end - 1e-9);
        EXPECT_GE(s.end, s.start);
        EXPECT_TRUE(std::isfinite(s.logprob));
        previous_end = s.end;
    }
    ASSERT_TRUE(t->language.has_value());  // detected by the model
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0f);

    // A language given by the caller is used as given.
    DecodeRequest ukrainian;
    ukrainian.language = "uk";
    t = (*engine)->transcribe(audio, ukrainian, nullptr);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ(t->language, "uk");

    // The real voice detector, read through a Windows path.
    ASSERT_TRUE(load_detector(**engine, kDetector).has_value());
    auto spans = (*engine)->speech_spans(std::vector<float>(16000 * 2, 0.0f));
    ASSERT_TRUE(spans.has_value());
    EXPECT_TRUE(spans->empty());  // silence holds no speech
}

}  // namespace
}  // namespace murel::whisper
