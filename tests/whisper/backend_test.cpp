// Devices, feature labels, graphics choice, model checks and engine loading over a fake library.
#include "fake_library.h"
#include "whisper/backend.h"

#include "common/log_capture.h"
#include "speech.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace murel::whisper;
using namespace murel::whisper::testing;
using murel::log::Level;
using ::testing::ElementsAre;

namespace {

// The ofstream is a temporary, so it is flushed and closed at the end of this statement and the
// file is whole before its path is returned.
fs::path write_file(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

// The four leading bytes that check_model_file accepts; the cases below build good and bad models
// from them (all four, only the first three, or in reverse order).
const std::string kMagic("\x6c\x6d\x67\x67", 4);

// Each test gets its own folder from temp_dir, and the destructor removes it with everything in
// it, including when an assertion returns early.
struct TempDir {
    fs::path path = murel::test::temp_dir("whisper-backend");
    ~TempDir() { fs::remove_all(path); }
};

// Sets only the fields best_gpu weighs (kind, memory, name, index); the rest keep their defaults.
Device device(DeviceKind kind, std::uint64_t memory, std::string name = "d", std::int32_t index = 0) {
    Device d;
    d.kind = kind;
    d.memory = memory;
    d.name = std::move(name);
    d.index = index;
    return d;
}

}  // namespace

// The string is split at ';' and each piece must equal a whole "NAME=1"; the best named feature
// wins whatever its place, so "AVX512=0;AVX2=1" gives AVX2 because the AVX-512 piece is off.
TEST(whisper_backend, cpu_feature_label_table) {
    struct Case {
        const char* features;
        std::optional<std::string> label;
    } cases[] = {
        {"AVX2=1;AVX512=1", "AVX-512"},
        {"AVX512=0;AVX2=1", "AVX2"},
        {"SSE3=1; AVX=1", std::nullopt},     // a leading space makes the piece differ
        {"SSE3=1;AVX=1;SSE42=1", "AVX"},
        {"SSE42=1", "SSE4.2"},
        {"NEON=1;DOTPROD=1", "NEON"},
        {"AVX512_VNNI=1;AVX512_BF16=1", std::nullopt},  // pieces compare whole, not by prefix
        {"AVX2=1 ", std::nullopt},
        {"", std::nullopt},
        {"AVX512=1", "AVX-512"},
    };
    for (const auto& c : cases) EXPECT_EQ(cpu_feature_label(c.features), c.label) << c.features;
}

// Gpu ranks above IntegratedGpu, then more memory wins, and ties keep the earlier device; Cpu and
// Accelerator are never chosen. position indexes the list, while gpu_ordinal counts only the
// graphics devices before it: {IntegratedGpu, Cpu, Gpu} gives position 2 and ordinal 1.
TEST(whisper_backend, best_gpu_table) {
    using K = DeviceKind;
    struct Case {
        const char* what;
        std::vector<Device> devices;
        std::optional<std::size_t> position;
        std::int32_t ordinal;
    } cases[] = {
        {"no devices", {}, std::nullopt, 0},
        {"processor only", {device(K::Cpu, 1 << 30)}, std::nullopt, 0},
        {"accelerators do not compete", {device(K::Cpu, 1), device(K::Accelerator, 1 << 30)}, std::nullopt, 0},
        {"equal memory: the first stays", {device(K::Cpu, 1), device(K::Gpu, 100, "a"), device(K::Gpu, 100, "b")}, 1, 0},
        {"discrete with less memory beats integrated", {device(K::IntegratedGpu, 1000), device(K::Gpu, 10)}, 1, 1},
        {"more memory wins within a class", {device(K::Gpu, 10), device(K::Cpu, 1), device(K::Gpu, 20)}, 2, 1},
        {"integrated only", {device(K::Cpu, 5), device(K::IntegratedGpu, 3)}, 1, 0},
        {"integrated ones rank by memory", {device(K::IntegratedGpu, 3), device(K::IntegratedGpu, 4)}, 1, 1},
        {"ordinal counts integrated devices before", {device(K::IntegratedGpu, 3), device(K::Cpu, 9), device(K::Gpu, 1)}, 2, 1},
    };
    for (const auto& c : cases) {
        auto choice = best_gpu(c.devices);
        // Checked before dereferencing position; when neither side has a choice, the loop moves on
        // to the next case.
        ASSERT_EQ(choice.has_value(), c.position.has_value()) << c.what;
        if (!choice) continue;
        EXPECT_EQ(choice->position, *c.position) << c.what;
        EXPECT_EQ(choice->gpu_ordinal, c.ordinal) << c.what;
        EXPECT_EQ(choice->device, c.devices[*c.position]) << c.what;
    }
}

// A short file, other leading bytes, reversed bytes, an empty file and a folder all get the same
// "not a model" error; only a file that cannot be opened reports the system's reason.
TEST(whisper_backend, check_model_file_cases) {
    TempDir dir;
    const fs::path good = write_file(dir.path, "good.bin", kMagic + "rest");
    const fs::path three = write_file(dir.path, "three.bin", kMagic.substr(0, 3));
    const fs::path wrong = write_file(dir.path, "wrong.bin", "GGUF....");
    const fs::path swapped = write_file(dir.path, "swapped.bin", std::string("\x67\x67\x6d\x6c", 4));
    const fs::path empty = write_file(dir.path, "empty.bin", "");
    const fs::path missing = dir.path / "missing.bin";

    EXPECT_TRUE(check_model_file(good).has_value());
    for (const auto& p : {three, wrong, swapped, empty, dir.path}) {
        auto r = check_model_file(p);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_EQ(r.error(), EngineError::load_failed(p.string() + " is not a whisper.cpp GGML model"));
    }
    auto r = check_model_file(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineError::load_failed("cannot open the model " + missing.string() + ": No such file or directory"));
}

// The META device (type 0) is dropped but the others keep the library's own indices, so CUDA0
// stays index 2 at list position 1. The description is trimmed, and MiB is rounded down:
// 8589934591 bytes is one byte short of 8 GiB and logs as 8191 MiB.
TEST(whisper_backend, init_backends_lists_known_devices_with_engine_indices) {
    FakeScope fake;
    fake->devices = {
        {0, "CPU", "  Intel Xeon \n", "CPU", 1, 8589934591ull},
        {7, "META", "meta device", "META", 0, 0},
        {1, "CUDA0", "RTX", "CUDA", 2, 4ull << 30},
    };
    fake->cpu_features = "SSE3=1;AVX=1;AVX2=1";
    murel::log::ScopedCapture cap;
    Backends b = detail::init_backends(fake_library(), fs::path("/opt/murel"));

    EXPECT_THAT(fake->loaded_folders, ElementsAre("/opt/murel"));
    ASSERT_EQ(b.devices.size(), 2u);
    EXPECT_EQ(b.devices[0].description, "Intel Xeon");
    EXPECT_EQ(b.devices[0].memory, 8589934591ull);
    EXPECT_EQ(b.devices[0].memory_other, 1u);
    EXPECT_EQ(b.devices[0].kind, DeviceKind::Cpu);
    EXPECT_EQ(b.devices[1].index, 2);  // the unknown kind at index 1 is left out
    EXPECT_EQ(b.devices[1].kind, DeviceKind::Gpu);
    EXPECT_EQ(b.cpu_label, "AVX2");
    // init_backends installs both a log callback and an abort hook in the library.
    EXPECT_NE(fake->log_callback, nullptr);
    EXPECT_NE(fake->abort_hook, nullptr);
    EXPECT_TRUE(cap->contains("whisper.cpp 1.9.1: device CPU (CPU, Cpu): Intel Xeon, 8191 MiB"));
    EXPECT_TRUE(cap->contains("whisper.cpp 1.9.1: device CUDA0 (CUDA, Gpu): RTX, 4096 MiB"));
    for (const auto& line : cap->lines()) EXPECT_EQ(line.target, "murel_whisper::backend");
}

// Three ways the back-ends fail to load: no program folder (nothing is tried), a load that returns
// zero (the folder and the library's error are logged), and a folder ggml cannot take.
TEST(whisper_backend, init_backends_reports_load_problems) {
    {
        FakeScope fake;
        murel::log::ScopedCapture cap;
        Backends b = detail::init_backends(fake_library(), std::nullopt);
        EXPECT_TRUE(fake->loaded_folders.empty());
        EXPECT_TRUE(cap->contains("cannot locate the program folder; no speech backends loaded"));
        EXPECT_TRUE(b.devices.empty());
        EXPECT_EQ(b.cpu_label, std::nullopt);
    }
    {
        FakeScope fake;
        fake->load_result = 0;
        fake->error = "nothing there";
        murel::log::ScopedCapture cap;
        detail::init_backends(fake_library(), fs::path("/x"));
        EXPECT_TRUE(cap->contains("no ggml backend could be loaded from /x nothing there"));
    }
    {
        FakeScope fake;
        murel::log::ScopedCapture cap;
        // The explicit length keeps the NUL byte, which the C string handed to ggml could not
        // carry, so nothing is loaded and exactly one Error line is logged.
        detail::init_backends(fake_library(), fs::path(std::string("/a\0b", 4)));
        EXPECT_TRUE(fake->loaded_folders.empty());
        ASSERT_EQ(cap->lines().size(), 1u);
        EXPECT_EQ(cap->lines()[0].level, Level::Error);
        EXPECT_TRUE(cap->lines()[0].message.starts_with("the program folder path cannot be passed to ggml: "));
    }
}

namespace {

// A fake set-up with one processor and, optionally, graphics devices; the model is a real file.
struct LoadFixture : ::testing::Test {
    // Members start in declaration order and model reads dir.path, so dir must stay declared
    // before model.
    FakeScope fake;
    TempDir dir;
    // The four leading bytes plus padding, enough to pass check_model_file before the fake
    // library's load is called.
    fs::path model = write_file(dir.path, "model.bin", kMagic + std::string(100, 'x'));
    Backends backs;

    void devices(std::vector<Device> list) { backs.devices = std::move(list); }
    // The getter returns backs itself, so a devices() call made before load is what the engine
    // sees; processors stands for the system's count.
    std::expected<EnginePtr, EngineError> load(bool cpu_only, unsigned processors = 16) {
        return detail::load_engine(fake_library(), [this]() -> const Backends& { return backs; }, processors, model, cpu_only);
    }
};

Device named(DeviceKind kind, std::uint64_t memory, std::int32_t index, std::string backend, std::string description) {
    Device d = device(kind, memory, "n", index);
    d.backend = std::move(backend);
    d.description = std::move(description);
    return d;
}

}  // namespace

// The discrete Gpu with 50 wins over the IntegratedGpu with 100. The probe gets engine index 3,
// while init gets ordinal 1 because one graphics device comes before it. 16 processors give 8
// threads.
TEST_F(LoadFixture, whisper_load_engine_on_gpu_uses_engine_index_for_probe_and_ordinal_for_init) {
    // Engine index 3 sits at list position 2 (an unknown device was left out) and is the second
    // graphics device.
    devices({named(DeviceKind::Cpu, 1, 0, "CPU", "cpu"), named(DeviceKind::IntegratedGpu, 100, 1, "Vulkan", "iGPU"),
             named(DeviceKind::Gpu, 50, 3, "Vulkan", "RTX 4070")});
    murel::log::ScopedCapture cap;
    auto engine = load(false, 16);
    ASSERT_TRUE(engine.has_value());
    EXPECT_THAT(fake->probes, ElementsAre(3));
    ASSERT_EQ(fake->inits.size(), 1u);
    EXPECT_TRUE(fake->inits[0].use_gpu);
    EXPECT_TRUE(fake->inits[0].flag);
    EXPECT_EQ(fake->inits[0].device, 1);
    EXPECT_TRUE((*engine)->on_gpu());
    EXPECT_EQ((*engine)->label(), "Vulkan: RTX 4070");
    EXPECT_EQ((*engine)->threads(), 8);
    EXPECT_TRUE(cap->contains("speech model loaded on Vulkan: RTX 4070, 8 threads"));
    engine->reset();
    EXPECT_THAT(fake->freed, ElementsAre(kGpuContext));
}

TEST_F(LoadFixture, whisper_load_engine_probe_failure_falls_back_to_cpu) {
    devices({named(DeviceKind::Cpu, 1, 0, "CPU", "cpu"), named(DeviceKind::Gpu, 50, 1, "CUDA", "RTX")});
    backs.cpu_label = "AVX2";
    // Since only the low byte counts, 0x100 reads as a failed probe, so init is tried only on the
    // CPU with device 0, and the 6 processors become 6 threads.
    fake->probe_result = 0x100;  // only the low byte counts
    murel::log::ScopedCapture cap;
    auto engine = load(false, 6);
    ASSERT_TRUE(engine.has_value());
    EXPECT_TRUE(cap->contains("CUDA: RTX could not be initialized; using the CPU"));
    ASSERT_EQ(fake->inits.size(), 1u);
    EXPECT_FALSE(fake->inits[0].use_gpu);
    EXPECT_EQ(fake->inits[0].device, 0);
    EXPECT_FALSE((*engine)->on_gpu());
    EXPECT_EQ((*engine)->label(), "CPU (AVX2)");
    EXPECT_EQ((*engine)->threads(), 6);
    EXPECT_TRUE(cap->contains("speech model loaded on CPU (AVX2), 6 threads"));
}

TEST_F(LoadFixture, whisper_load_engine_gpu_init_failure_falls_back_to_cpu) {
    devices({named(DeviceKind::Cpu, 1, 0, "CPU", "cpu"), named(DeviceKind::Gpu, 50, 1, "CUDA", "RTX")});
    fake->gpu_init_ok = false;
    fake->error = " out of memory\n";
    murel::log::ScopedCapture cap;
    // The GPU init fails, so init runs a second time on the CPU. The library's " out of memory\n"
    // loses its newline but keeps its leading space, which gives two spaces after the model path.
    auto engine = load(false, 0);
    ASSERT_TRUE(engine.has_value());
    EXPECT_TRUE(cap->contains("the model did not load on CUDA: RTX (the speech model could not be loaded: whisper.cpp could not load " +
                              model.string() + "  out of memory); using the CPU"));
    ASSERT_EQ(fake->inits.size(), 2u);
    EXPECT_TRUE(fake->inits[0].use_gpu);
    EXPECT_FALSE(fake->inits[1].use_gpu);
    EXPECT_EQ((*engine)->label(), "CPU");
    EXPECT_EQ((*engine)->threads(), 4);  // the system reported no processors
}

// The first load logs the missing GPU. With cpu_only the GPU present is never probed and nothing
// about it is logged.
TEST_F(LoadFixture, whisper_load_engine_without_gpu_and_cpu_only) {
    devices({named(DeviceKind::Cpu, 1, 0, "CPU", "cpu")});
    {
        murel::log::ScopedCapture cap;
        ASSERT_TRUE(load(false).has_value());
        EXPECT_TRUE(cap->contains("no GPU device is available; using the CPU"));
    }
    devices({named(DeviceKind::Cpu, 1, 0, "CPU", "cpu"), named(DeviceKind::Gpu, 50, 1, "CUDA", "RTX")});
    fake->probes.clear();
    murel::log::ScopedCapture cap;
    auto engine = load(true, 3);
    ASSERT_TRUE(engine.has_value());
    EXPECT_TRUE(fake->probes.empty());
    EXPECT_FALSE(cap->contains("no GPU device is available; using the CPU"));
    EXPECT_FALSE((*engine)->on_gpu());
    EXPECT_EQ((*engine)->threads(), 3);
}

TEST_F(LoadFixture, whisper_load_engine_failures) {
    devices({named(DeviceKind::Cpu, 1, 0, "CPU", "cpu")});
    // A parameter size other than the one this build expects fails the load; 72 is restored so the
    // later loads get past this check.
    fake->params_size = 80;
    EXPECT_EQ(load(true).error(), EngineError::load_failed("the speech engine library does not match this build"));
    fake->params_size = 72;

    // Without a Cpu device the load fails with the missing ggml-cpu message, even though a
    // graphics device is present.
    devices({named(DeviceKind::Gpu, 1, 0, "CUDA", "RTX")});
    EXPECT_EQ(load(false).error(), EngineError::load_failed("the speech engine's libraries (ggml-cpu) are missing next "
                                                            "to the program; reinstall the app"));
    devices({named(DeviceKind::Cpu, 1, 0, "CPU", "cpu")});
    // A two-byte file fails the header check before the library is asked to init (inits stays
    // empty).
    model = write_file(dir.path, "short.bin", "lm");
    EXPECT_EQ(load(true).error(), EngineError::load_failed(model.string() + " is not a whisper.cpp GGML model"));
    EXPECT_TRUE(fake->inits.empty());

    model = write_file(dir.path, "model2.bin", kMagic);
    fake->cpu_init_ok = false;
    // With no library error the message ends at the path; with one, the error follows after a
    // space.
    fake->error = std::nullopt;
    EXPECT_EQ(load(true).error(), EngineError::load_failed("whisper.cpp could not load " + model.string()));
    fake->error = "bad tensor";
    EXPECT_EQ(load(true).error(), EngineError::load_failed("whisper.cpp could not load " + model.string() + " bad tensor"));
}

TEST_F(LoadFixture, whisper_read_error_fails_the_load) {
    // A directory opens on Linux but every read of it fails.
    fake->read_whole_model = true;
    // read_whole_model makes the fake read the model through the binding's reader, so a read error
    // reaches init_context.
    auto context = detail::init_context(fake_library(), dir.path, false, 0);
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error(), EngineError::load_failed("cannot read the model " + dir.path.string() + ": Is a directory"));
    EXPECT_THAT(fake->freed, ElementsAre(kSpeechContext));  // the engine's context over zeros is not kept
}

// 449389 copies of seven bytes make 3145723 bytes; 1000003-byte reads return three full chunks and
// then 145714 bytes. Each short read zero-fills the rest of the buffer, and a zero-byte request
// returns 0.
TEST_F(LoadFixture, whisper_reader_delivers_the_file_across_buffer_refills) {
    std::string content;
    for (int i = 0; i < (3 << 20) / 7; ++i) content += "abcdefg";
    fs::path p = write_file(dir.path, "big.bin", content);
    std::string error;
    auto file = murel::whisper::sys::File::open(p, error);
    ASSERT_TRUE(file.has_value()) << error;
    detail::ModelReader reader(std::move(*file));
    ModelLoader loader = detail::loader_for(reader);
    std::string got;
    std::vector<char> chunk(1000003);
    while (!loader.eof(loader.context)) {
        std::size_t n = loader.read(loader.context, chunk.data(), chunk.size());
        got.append(chunk.data(), n);
        if (n < chunk.size()) {
            EXPECT_TRUE(std::all_of(chunk.begin() + static_cast<long>(n), chunk.end(), [](char c) { return c == 0; }));
        }
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(reader.error, std::nullopt);
    EXPECT_EQ(loader.read(loader.context, chunk.data(), 0), 0u);
}

// A fresh engine has no detector, and failed loads leave it without one. The library's "broken "
// loses its trailing space, and a missing file is reported as a failure to open, from opening the
// file rather than from the library.
TEST_F(LoadFixture, whisper_load_detector) {
    devices({named(DeviceKind::Cpu, 1, 0, "CPU", "cpu")});
    auto engine = load(true);
    ASSERT_TRUE(engine.has_value());
    EXPECT_FALSE((*engine)->has_detector());

    fake->vad_init_ok = false;
    fake->error = "broken ";
    EXPECT_EQ(detail::load_detector(fake_library(), **engine, model).error(),
              EngineError::load_failed("whisper.cpp could not load the voice detector " + model.string() + " broken"));
    EXPECT_EQ(detail::load_detector(fake_library(), **engine, dir.path / "none.bin").error(),
              EngineError::load_failed("cannot open the model " + (dir.path / "none.bin").string() + ": No such file or directory"));
    EXPECT_FALSE((*engine)->has_detector());

    fake->vad_init_ok = true;
    murel::log::ScopedCapture cap;
    // A successful load is logged and attaches the detector to the engine; loading again frees the
    // detector it replaces.
    ASSERT_TRUE(detail::load_detector(fake_library(), **engine, model).has_value());
    EXPECT_THAT(fake->vad_inits, ElementsAre(1, 1));
    EXPECT_TRUE(cap->contains("voice detector loaded from " + model.string()));
    EXPECT_TRUE((*engine)->has_detector());
    ASSERT_TRUE(detail::load_detector(fake_library(), **engine, model).has_value());
    EXPECT_THAT(fake->vad_freed, ElementsAre(kDetectorContext));  // the previous detector

    engine->reset();  // speech context first, then the detector
    EXPECT_THAT(fake->freed, ElementsAre(kSpeechContext));
    // Both detectors have been freed by now: the one replaced above and the one freed at reset.
    EXPECT_EQ(fake->vad_freed.size(), 2u);
}
