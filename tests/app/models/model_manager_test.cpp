/*
 * Tests model_manager, which picks a model and graphics card from the host's setting and the
 * seam's device list, gets the speech model and detector from the store, loads the engine, and
 * hands a recognizer to the host before it publishes Ready. RecordingHost records every call the
 * manager makes on the shell, and it can raise the generation in the middle of a run so that the
 * run counts as replaced. FakeEngine scripts the store and counts loads and downloads, while each
 * load that succeeds goes through the fake engine library. status_texts flattens the recorded
 * statuses into strings, so each test can compare a whole sequence. Further tests cover the size
 * and name texts, graphics_devices and DownloadReporter's percent throttling.
 */
#include "app/models/model_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include "../../whisper/fake_library.h"
#include "common/log_capture.h"
#include "controller/doubles.h"
#include "speech.h"

using namespace murel;
using namespace murel::app;
using namespace murel::app::testing;
namespace fs = std::filesystem;
using whisper::Device;
using whisper::DeviceKind;

namespace {

// The shell's application state as the manager sees it.
class RecordingHost final : public ModelHost {
public:
    // The one Ui that every call to ui() returns. Tests read the published statuses from it.
    std::shared_ptr<RecordingUi> recorder = std::make_shared<RecordingUi>();
    // What load_generation returns. Each test starts model_manager with generation 1, so changing
    // this value mid-run makes the manager treat its run as replaced.
    std::atomic<std::uint64_t> generation{1};
    // The setting that use_gpu reports. A case sets it to false to keep the load on the processor.
    bool gpu = true;
    // When false, send_recognizer refuses the handover, like a controller that cannot take the
    // engine.
    bool deliver = true;
    // The outer optional is empty until set_graphics_card is called. The inner one is empty when
    // the manager reports that there is no card.
    std::optional<std::optional<GraphicsCard>> card;
    std::optional<ModelInfo> model;
    // Set only when the manager reports a backend. A replaced run must leave it empty.
    std::optional<std::string> backend;
    // Recognizers handed over, in order. A successful run leaves exactly one here.
    std::vector<whisper::RecognizerPtr> sent;
    // Runs before the manager reads the generation for the n-th time (to replace the run midway).
    std::function<void(int)> on_generation_read;
    // Counts the calls to load_generation. The count is 1-based, so the first read passes n = 1 to
    // the hook.
    int generation_reads = 0;

    bool use_gpu() override { return gpu; }
    void set_graphics_card(std::optional<GraphicsCard> c) override { card = std::move(c); }
    void set_model(ModelInfo m) override { model = std::move(m); }
    void set_backend(std::string label) override { backend = std::move(label); }
    // The count rises before the hook runs, and the generation is read after it. A hook that
    // stores a new generation therefore changes the value returned by this same read.
    std::uint64_t load_generation() override {
        ++generation_reads;
        if (on_generation_read) on_generation_read(generation_reads);
        return generation.load();
    }
    // A refused handover keeps nothing, so `sent` stays empty and the recognizer is dropped here.
    bool send_recognizer(whisper::RecognizerPtr recognizer) override {
        if (!deliver) return false;
        sent.push_back(std::move(recognizer));
        return true;
    }
    std::shared_ptr<Ui> ui() override { return recorder; }
};

// Builds a device whose name joins the backend and the index. For example, "Vulkan" with index 2
// gives "Vulkan2".
Device device(DeviceKind kind, std::int32_t index, std::string backend, std::string description, std::uint64_t memory) {
    Device d;
    d.kind = kind;
    d.index = index;
    d.backend = std::move(backend);
    d.name = d.backend + std::to_string(index);
    d.description = std::move(description);
    d.memory = memory;
    return d;
}

// The engine seam over the fake engine library: the device list, load and detector results are
// the fake's; the store is scripted.
struct FakeEngine {
    // The fake library's scope. Tests read its counters (full_calls, inits, freed) through fake->.
    whisper::testing::FakeScope fake;
    fs::path dir = test::temp_dir("model-manager");
    // The path that download_model returns for every request, the detector included.
    fs::path model = dir / "model.bin";
    whisper::Backends backs;
    std::vector<bool> load_calls;  // cpu_only of each load
    int fail_loads = 0;            // the first n loads fail
    // What model_ready reports for every entry. When true, a download of the speech model returns
    // at once, with no progress calls.
    bool ready = false;
    // Returned by download_model for the speech model only. detector_error plays the same part for
    // the detector file.
    std::optional<DownloadError> download_error;
    std::optional<DownloadError> detector_error;
    // The (done, total) pairs passed to the progress callback for each download of a speech model
    // that is not ready.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_steps = {{0, 100}, {100, 100}};
    // The file name of every download request, in order, detector requests included.
    std::vector<std::string> downloads;

    // Writes a four-byte header and 64 filler bytes, so the returned path names a file that
    // exists.
    FakeEngine() { std::ofstream(model, std::ios::binary) << std::string("\x6c\x6d\x67\x67", 4) << std::string(64, 'x'); }
    // Uses the error_code overload, so a failed removal cannot throw from the destructor.
    ~FakeEngine() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Every lambda captures this. The FakeEngine must therefore outlive the seam, and fields
    // changed after seam() (ready, fail_loads) still take effect on later calls.
    EngineSeam seam() {
        EngineSeam s;
        s.devices = [this] { return backs.devices; };
        s.load_engine = [this](const fs::path& path, bool cpu_only) -> std::expected<whisper::EnginePtr, whisper::EngineError> {
            // Recorded before the failure check, so failed attempts are counted too. With
            // fail_loads = 2, the graphics attempt and the processor attempt both fail, and both
            // appear in load_calls.
            load_calls.push_back(cpu_only);
            if (fail_loads > 0) {
                --fail_loads;
                return std::unexpected(whisper::EngineError::load_failed("no memory"));
            }
            // The device list is passed as a callback, so the load sees backs as it stands at load
            // time rather than when seam() was called.
            return whisper::detail::load_engine(
                whisper::testing::fake_library(), [this]() -> const whisper::Backends& { return backs; }, 8, path, cpu_only);
        };
        s.load_detector = [](whisper::Engine& engine, const fs::path& path) {
            return whisper::detail::load_detector(whisper::testing::fake_library(), engine, path);
        };
        s.download_model = [this](const ModelFile& entry, const SharedFlag&,
                                  const DownloadProgress& progress) -> std::expected<fs::path, DownloadError> {
            // The detector is recognised only by its file name being equal to DETECTOR_MODEL.file.
            // Each error field applies to its own kind of file.
            downloads.emplace_back(entry.file);
            const bool detector = entry.file == DETECTOR_MODEL.file;
            if (detector && detector_error) return std::unexpected(*detector_error);
            if (!detector && download_error) return std::unexpected(*download_error);
            if (!detector && !ready) {
                for (auto [done, total] : progress_steps) progress(done, total);
            }
            return model;
        };
        s.model_ready = [this](const ModelFile&) { return ready; };
        return s;
    }
};

// A StatusPreparing becomes its text, plus " @" and the progress when one is set. For example,
// 0.499 gives "Downloading @0.499". Ready becomes "ready", and any other status is read as a
// StatusError.
std::vector<std::string> status_texts(const std::vector<Status>& statuses) {
    std::vector<std::string> out;
    for (const auto& s : statuses) {
        if (auto* p = std::get_if<StatusPreparing>(&s)) {
            out.push_back(p->progress ? fmt::format("{} @{}", p->what, *p->progress) : p->what);
        } else if (std::holds_alternative<StatusReady>(s)) {
            out.push_back("ready");
        } else {
            out.push_back("error: " + std::get<StatusError>(s).message);
        }
    }
    return out;
}

TEST(ModelManagerTexts, SizeTextAndNames) {
    // Decimal units that are cut off rather than rounded: 999999999 stays "999 MB", while
    // 1000000000 becomes "1.0 GB", and 1624555275 gives "1.6 GB".
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {574041195ULL, "574 MB"}, {1624555275ULL, "1.6 GB"}, {999999999ULL, "999 MB"}, {1000000000ULL, "1.0 GB"}, {0, "0 MB"}};
    for (auto [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
    EXPECT_EQ(model_display_name(FULL_MODEL), "Whisper large-v3-turbo");
    EXPECT_EQ(model_display_name(COMPACT_MODEL), "Whisper large-v3-turbo, compact");
}

TEST(ModelManagerTexts, GraphicsDevicesKeepsOnlyGraphicsInOrder) {
    // Only IntegratedGpu and Gpu entries are kept, in input order. The Cpu and Accelerator entries
    // are dropped.
    const auto list = graphics_devices({device(DeviceKind::Cpu, 0, "CPU", "cpu", 1),
                                        device(DeviceKind::IntegratedGpu, 1, "Vulkan", "iGPU", 1),
                                        device(DeviceKind::Accelerator, 2, "BLAS", "blas", 1),
                                        device(DeviceKind::Gpu, 3, "Vulkan", "RTX", 1)});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].description, "iGPU");
    EXPECT_EQ(list[1].description, "RTX");
}

TEST(DownloadReporter, PublishesOnlyWhenTheWholePercentMoves) {
    auto ui = std::make_shared<RecordingUi>();
    bool current = true;
    // The callback is asked on every call. Each published value is done/total, while the whole
    // percent decides whether to publish. 499/1000 is 49% and publishes 0.499. 4995/10000 is still
    // 49% and is dropped. A total of 0 counts as 0%, which differs from the last 50%, so it
    // publishes "@0".
    DownloadReporter reporter(ui, "Downloading", [&] { return current; });
    reporter(0, 1000);        // first call always publishes
    reporter(499, 1000);      // 49
    reporter(4995, 10000);    // 49.95 -> 49
    reporter(500, 1000);      // 50
    reporter(500, 0);         // total 0 -> 0
    current = false;
    reporter(1000, 1000);     // a replaced run publishes nothing
    EXPECT_EQ(status_texts(ui->statuses()),
              (std::vector<std::string>{"Downloading @0", "Downloading @0.499", "Downloading @0.5", "Downloading @0"}));
}

TEST(ModelManager, ModelChoiceCardAndLoadFollowTheSettingAndTheDevices) {
    struct Case {
        const char* name;
        bool use_gpu;
        std::vector<Device> devices;
        const char* file;
        std::optional<GraphicsCard> card;
        std::optional<std::string> model_gpu;
        bool cpu_only;
        const char* label;
    };
    const Device cpu = device(DeviceKind::Cpu, 0, "CPU", "cpu", 1);
    const Device igpu = device(DeviceKind::IntegratedGpu, 1, "Vulkan", "Intel iGPU", 100);
    const Device rtx = device(DeviceKind::Gpu, 2, "Vulkan", "RTX 4070", 50);
    // Only graphics on with a graphics device chooses the full model; the other cases choose the
    // compact q5_0 file. The card and the model's gpu name follow the first graphics device listed
    // (the integrated one). The backend label is the one logged as loaded, here the discrete card.
    // With graphics off, the card is still reported but the load is cpu_only.
    const Case cases[] = {
        {"graphics off", false, {cpu, igpu, rtx}, "ggml-large-v3-turbo-q5_0.bin", GraphicsCard{"Intel iGPU", true},
         std::nullopt, true, "CPU"},
        {"graphics on, no device", true, {cpu}, "ggml-large-v3-turbo-q5_0.bin", std::nullopt, std::nullopt, false, "CPU"},
        {"integrated listed before discrete", true, {cpu, igpu, rtx}, "ggml-large-v3-turbo.bin",
         GraphicsCard{"Intel iGPU", true}, std::string("Intel iGPU"), false, "Vulkan: RTX 4070"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine;
        engine.backs.devices = c.devices;
        // A model already in the store, so no download progress and no download log line.
        engine.ready = true;
        RecordingHost host;
        host.gpu = c.use_gpu;
        log::ScopedCapture logs;
        // Runs synchronously with generation 1, which equals host.generation, so the run is never
        // replaced.
        model_manager(host, 1, ModelChoices{}, engine.seam());
        ASSERT_TRUE(host.card);
        EXPECT_EQ(*host.card, c.card);
        ASSERT_TRUE(host.model);
        EXPECT_EQ(host.model->gpu, c.model_gpu);
        // The first request is the speech model. The detector follows it.
        EXPECT_EQ(engine.downloads.front(), c.file);
        ASSERT_EQ(engine.load_calls.size(), 1u);
        EXPECT_EQ(engine.load_calls[0], c.cpu_only);
        EXPECT_EQ(host.backend, c.label);
        ASSERT_EQ(host.sent.size(), 1u);
        // An already proven model: the first status is the load, no download lines.
        EXPECT_EQ(status_texts(host.recorder->statuses()), (std::vector<std::string>{"Loading the speech model", "ready"}));
        EXPECT_FALSE(logs->contains("downloading the speech model ggml-large-v3-turbo-q5_0.bin (574 MB)"));
        EXPECT_TRUE(logs->contains(fmt::format("speech model loaded: {}", c.label)));
        EXPECT_TRUE(logs->contains("speech detector loaded"));
    }
}

TEST(ModelManager, AVulkanEngineIsWarmedUp) {
    FakeEngine engine;
    engine.backs.devices = {device(DeviceKind::Cpu, 0, "CPU", "cpu", 1), device(DeviceKind::Gpu, 1, "Vulkan", "RTX", 50)};
    engine.ready = true;
    RecordingHost host;
    log::ScopedCapture logs;
    model_manager(host, 1, ModelChoices{}, engine.seam());
    // A Vulkan engine gets one warm-up pass through the fake library.
    EXPECT_EQ(engine.fake->full_calls, 1);
    bool warm = false;
    // A whole-message match cannot pass for both checks here. So contains() compares whole
    // messages, and the warm-up line, which has a suffix, does not count as the plain one.
    for (const auto& line : logs->lines()) warm |= line.message.starts_with("ready for dictation (warm-up ");
    EXPECT_TRUE(warm);
    EXPECT_FALSE(logs->contains("ready for dictation"));
}

TEST(ModelManager, ADownloadPublishesItsProgressAndItsRate) {
    FakeEngine engine;
    engine.backs.devices = {device(DeviceKind::Cpu, 0, "CPU", "cpu", 1)};
    // The same steps as the DownloadReporter test, plus a last 1000/1000. The 4995/10000 step
    // stays at 49% and is dropped, so five steps publish four statuses after the one made before
    // the download.
    engine.progress_steps = {{0, 1000}, {499, 1000}, {4995, 10000}, {500, 1000}, {1000, 1000}};
    RecordingHost host;
    log::ScopedCapture logs;
    model_manager(host, 1, ModelChoices{}, engine.seam());
    const std::string what = "Downloading the speech model (574 MB)";
    EXPECT_EQ(status_texts(host.recorder->statuses()),
              // The status before the download, then the first progress call, which always publishes.
              (std::vector<std::string>{what + " @0", what + " @0", what + " @0.499", what + " @0.5", what + " @1",
                                        "Loading the speech model", "ready"}));
    EXPECT_TRUE(logs->contains("downloading the speech model ggml-large-v3-turbo-q5_0.bin (574 MB)"));
    bool rate = false;
    for (const auto& line : logs->lines()) rate |= line.message.starts_with("speech model downloaded in ");
    EXPECT_TRUE(rate);
}

TEST(ModelManager, FailuresEndTheRunWithTheirStatus) {
    struct Case {
        const char* name;
        std::optional<DownloadError> download_error;
        int fail_loads;
        bool use_gpu;
        std::string status;
        std::vector<std::string> logs;
        std::size_t loads;
    };
    // A damaged download ends before any load. When graphics is on, a failed load is tried again
    // cpu_only, so there are two loads even with only a processor listed. With graphics off there
    // is no retry, and one load.
    const Case cases[] = {
        {"damaged download", DownloadError::damaged(), 0, true,
         "error: " + DownloadError::damaged().display() + ". Murel will retry on the next start",
         {"model: " + DownloadError::damaged().display()}, 0},
        {"graphics load fails, processor works", std::nullopt, 1, true, "ready",
         {"loading on the graphics card failed, trying the processor: the speech model could not be loaded: no memory"}, 2},
        {"both loads fail", std::nullopt, 2, true,
         "error: The speech model could not be loaded: the speech model could not be loaded: no memory",
         {"model load: the speech model could not be loaded: no memory"}, 2},
        {"processor only, no retry", std::nullopt, 1, false,
         "error: The speech model could not be loaded: the speech model could not be loaded: no memory", {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine;
        engine.backs.devices = {device(DeviceKind::Cpu, 0, "CPU", "cpu", 1)};
        engine.ready = true;
        engine.download_error = c.download_error;
        engine.fail_loads = c.fail_loads;
        RecordingHost host;
        host.gpu = c.use_gpu;
        log::ScopedCapture logs;
        model_manager(host, 1, ModelChoices{}, engine.seam());
        EXPECT_EQ(status_texts(host.recorder->statuses()).back(), c.status);
        for (const auto& line : c.logs) EXPECT_TRUE(logs->contains(line)) << line;
        EXPECT_EQ(engine.load_calls.size(), c.loads);
        // A recognizer is handed over exactly when the last status is Ready.
        EXPECT_EQ(host.sent.size(), c.status == "ready" ? 1u : 0u);
    }
}

TEST(ModelManager, AMissingDetectorOnlyWarns) {
    FakeEngine engine;
    engine.backs.devices = {device(DeviceKind::Cpu, 0, "CPU", "cpu", 1)};
    engine.ready = true;
    // Only the detector download fails, and the run still reaches Ready with the energy rules.
    engine.detector_error = DownloadError::failed("offline");
    RecordingHost host;
    log::ScopedCapture logs;
    model_manager(host, 1, ModelChoices{}, engine.seam());
    EXPECT_TRUE(logs->contains("speech detector unavailable, using the energy rules: " +
                               DownloadError::failed("offline").display()));
    EXPECT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(status_texts(host.recorder->statuses()).back(), "ready");
}

// A run replaced by a newer one releases its engine, hands nothing over and publishes nothing more.
TEST(ModelManager, AReplacedRunStopsPublishing) {
    // The generation changes just before the 1st, 3rd or 5th read, so the run is replaced at
    // different points of its course. ready stays false, so the run passes through a download.
    for (int replaced_at : {1, 3, 5}) {
        SCOPED_TRACE(replaced_at);
        FakeEngine engine;
        engine.backs.devices = {device(DeviceKind::Cpu, 0, "CPU", "cpu", 1)};
        RecordingHost host;
        host.on_generation_read = [&](int n) {
            if (n == replaced_at) host.generation = 2;
        };
        log::ScopedCapture logs;
        model_manager(host, 1, ModelChoices{}, engine.seam());
        EXPECT_TRUE(host.sent.empty());
        EXPECT_FALSE(host.backend);
        for (const auto& s : status_texts(host.recorder->statuses())) EXPECT_NE(s, "ready");
        // Nothing is published after the replacement.
        EXPECT_LE(host.recorder->statuses().size(), static_cast<std::size_t>(replaced_at));
        // A run replaced before it loads never calls load_engine, so the release of the engine is
        // only checked when a load took place.
        if (!engine.load_calls.empty()) {
            EXPECT_TRUE(logs->contains("model load replaced by a newer one"));
            EXPECT_FALSE(engine.fake->freed.empty());  // the engine was released
        }
    }
}

// The controller must have the engine before the status says Ready.
TEST(ModelManager, ReadyOnlyOnceTheControllerHasTheEngine) {
    FakeEngine engine;
    engine.backs.devices = {device(DeviceKind::Cpu, 0, "CPU", "cpu", 1)};
    engine.ready = true;
    RecordingHost host;
    // The controller refuses the engine, so no status may say Ready.
    host.deliver = false;
    log::ScopedCapture logs;
    model_manager(host, 1, ModelChoices{}, engine.seam());
    for (const auto& s : status_texts(host.recorder->statuses())) EXPECT_NE(s, "ready");
}

// Forty flips of the graphics-card switch while the first load runs: each flip starts a run with
// a new generation, as the shell does. At most one load runs at a time, the first stops at its
// next step, the runs in between never load, and only the newest hands an engine over.
TEST(ModelManager, FortySwitchFlipsLeaveOneLoadAndOneEngine) {
    // Forty runs, each on its own thread, share one generation counter, one Ui and one handover
    // list. The first load is held inside load_engine while the other runs start.
    FakeEngine engine;
    engine.backs.devices = {device(DeviceKind::Cpu, 0, "CPU", "cpu", 1)};
    engine.ready = true;
    auto ui = std::make_shared<RecordingUi>();
    // Each run compares its own number against this shared value, which is always the newest run's
    // number.
    std::atomic<std::uint64_t> generation{1};
    std::mutex sent_mutex;
    std::vector<std::uint64_t> sent_by;
    std::vector<whisper::RecognizerPtr> engines;

    // One run's view: the shared generation and controller.
    class FlipHost final : public ModelHost {
    public:
        FlipHost(std::uint64_t own, std::atomic<std::uint64_t>& generation, std::shared_ptr<Ui> ui,
                 std::mutex& mutex, std::vector<std::uint64_t>& sent_by, std::vector<whisper::RecognizerPtr>& engines)
            : own_(own), generation_(generation), ui_(std::move(ui)), mutex_(mutex), sent_by_(sent_by), engines_(engines) {}
        // Odd run numbers ask for the graphics card, so each flip switches the setting.
        bool use_gpu() override { return own_ % 2 == 1; }
        void set_graphics_card(std::optional<GraphicsCard>) override {}
        void set_model(ModelInfo) override {}
        void set_backend(std::string) override {}
        std::uint64_t load_generation() override { return generation_.load(); }
        // Runs on separate threads may hand over at the same time, hence the lock around both
        // lists.
        bool send_recognizer(whisper::RecognizerPtr recognizer) override {
            std::lock_guard lock(mutex_);
            sent_by_.push_back(own_);
            engines_.push_back(std::move(recognizer));
            return true;
        }
        std::shared_ptr<Ui> ui() override { return ui_; }

    private:
        std::uint64_t own_;
        std::atomic<std::uint64_t>& generation_;
        std::shared_ptr<Ui> ui_;
        std::mutex& mutex_;
        std::vector<std::uint64_t>& sent_by_;
        std::vector<whisper::RecognizerPtr>& engines_;
    };

    // `loading` counts loads in progress, most_at_once keeps its highest value, and `loads` counts
    // every call.
    std::atomic<int> loading{0};
    std::atomic<int> most_at_once{0};
    std::promise<void> first_entered;
    std::promise<void> release_first;
    std::shared_future<void> released = release_first.get_future().share();
    std::atomic<int> loads{0};
    EngineSeam seam = engine.seam();
    auto load = seam.load_engine;
    seam.load_engine = [&](const fs::path& path, bool cpu_only) {
        const int now = ++loading;
        int seen = most_at_once.load();
        // Raises most_at_once to `now` unless a larger value is already stored. On failure,
        // compare_exchange_weak reloads `seen`, so the loop ends once seen >= now.
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        // Only the first load blocks. It signals that it has entered, then waits until every flip
        // has started.
        if (++loads == 1) {
            first_entered.set_value();
            released.wait();  // the first load runs on while the switch is flipped
        }
        // The real load runs only after the wait, so the first load counts as in progress for the
        // whole time it is held.
        auto result = load(path, cpu_only);
        --loading;
        return result;
    };

    log::ScopedCapture logs;
    std::vector<std::thread> runs;
    auto start_run = [&](std::uint64_t own) {
        // The run number is captured by value, and everything else by reference to the test's
        // shared state. The host lives only for the length of the run.
        runs.emplace_back([&, own] {
            FlipHost host(own, generation, ui, sent_mutex, sent_by, engines);
            model_manager(host, own, ModelChoices{}, seam);
        });
    };
    start_run(1);
    // No flip happens until run 1 is inside its load.
    first_entered.get_future().wait();
    for (std::uint64_t flip = 2; flip <= 41; ++flip) {
        generation.store(flip);  // as start_model_load: the new generation before its thread
        start_run(flip);
    }
    // Released only after all forty later runs have started. The first run then finds itself
    // replaced at its next step.
    release_first.set_value();
    for (auto& run : runs) run.join();

    EXPECT_EQ(most_at_once.load(), 1);
    EXPECT_EQ(loads.load(), 2);  // the one that ran, then the newest
    ASSERT_EQ(sent_by.size(), 1u);
    EXPECT_EQ(sent_by[0], 41u);
    EXPECT_EQ(engine.fake->inits.size() - engine.fake->freed.size(), 1u);  // one engine alive
    EXPECT_TRUE(logs->contains("model load replaced by a newer one"));
    EXPECT_TRUE(std::holds_alternative<StatusReady>(ui->statuses().back()));
}

// A proven model that the engine refuses is checked again. A damaged one is downloaded again in
// the same run and loaded from the new file; an intact one, or one that cannot be read, leaves the
// engine's error standing. A file downloaded anew is never checked a second time, so a model that
// the engine refuses whatever its bytes ends in the engine's error after one new download.
TEST(ModelManager, ARefusedProvenModelIsCheckedAgainAndADamagedOneDownloadedAgain) {
    struct Case {
        const char* name;
        std::expected<bool, DownloadError> recheck;
        int fail_loads;  // graphics and processor attempt each count
        std::string status;
        std::size_t model_downloads;
    };
    const std::string refused = "error: The speech model could not be loaded: the speech model could not be loaded: no memory";
    // recheck_model's answer: true means damaged, false means intact, and an error means the file
    // cannot be read. fail_loads counts both attempts of each load. With 2, the first graphics and
    // processor loads fail and the loads after a new download succeed. With 4, those fail as well.
    const Case cases[] = {
        {"damaged: downloaded again and loaded", true, 2, "ready", 2},
        {"damaged, refused again after the new download", true, 4, refused, 2},
        {"intact", false, 2, refused, 1},
        {"cannot be read", std::unexpected(DownloadError::disk("Input/output error")), 2, refused, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine;
        engine.backs.devices = {device(DeviceKind::Cpu, 0, "CPU", "cpu", 1)};
        engine.ready = true;
        engine.fail_loads = c.fail_loads;
        int rechecks = 0;
        EngineSeam seam = engine.seam();
        // Replaces the hook in the copied seam. Setting engine.ready through the reference changes
        // what the seam's model_ready and download_model see for the new download.
        seam.recheck_model = [&](const ModelFile&) {
            ++rechecks;
            if (c.recheck && *c.recheck) engine.ready = false;  // removed with its marker
            return c.recheck;
        };
        RecordingHost host;
        log::ScopedCapture logs;
        model_manager(host, 1, ModelChoices{}, seam);
        EXPECT_EQ(rechecks, 1);
        const auto texts = status_texts(host.recorder->statuses());
        EXPECT_EQ(texts.back(), c.status);
        EXPECT_EQ(host.sent.size(), c.status == "ready" ? 1u : 0u);
        // Only downloads of the compact file are counted. With a processor-only list the compact
        // model is chosen, and detector requests are left out.
        EXPECT_EQ(std::count(engine.downloads.begin(), engine.downloads.end(), std::string(COMPACT_MODEL.file)),
                  static_cast<std::ptrdiff_t>(c.model_downloads));
        if (c.model_downloads == 2) {
            // The new download shows its progress like any other.
            EXPECT_NE(std::find(texts.begin(), texts.end(), "Downloading the speech model (574 MB) @0"), texts.end());
            EXPECT_TRUE(logs->contains("the speech model was damaged; downloading it again"));
        }
    }
    // A file downloaded in this run was just proven: no second check.
    FakeEngine engine;
    engine.backs.devices = {device(DeviceKind::Cpu, 0, "CPU", "cpu", 1)};
    // ready stays false, so the model is downloaded in this run. Both loads fail, and the recheck
    // hook must never be called.
    engine.fail_loads = 2;
    EngineSeam seam = engine.seam();
    int rechecks = 0;
    seam.recheck_model = [&](const ModelFile&) -> std::expected<bool, DownloadError> {
        ++rechecks;
        return true;
    };
    RecordingHost host;
    model_manager(host, 1, ModelChoices{}, seam);
    EXPECT_EQ(rechecks, 0);
}

}  // namespace
