// The controller's own cost.
//
// ReleaseToText: a dictation from a WAV test input (MUREL_TEST_AUDIO) over the real engine with the
// generated test model and the real detector, pasted into the receiver window on an X server of the
// benchmark's own (Xvfb). The time from the key's release (the Finish message) to the text in the
// receiver is split into the tail rule's wait (release to hand-over), the recognition (time inside
// the engine, detector included, after the release) and the rest: the program's own cost (finishing
// the session, the clean-up, the speed file's write where the finisher makes it, the paste and the
// receiver's round trip). Every other dictation writes the speed file as it was written before it
// moved behind the insertion (flushed, before the text goes in): total_ms and rest_ms against
// speed_first_total_ms and speed_first_rest_ms are that before/after pair, measured in turn.
// Counters are medians over the iterations of each order, in milliseconds. The argument is
// the engine's thread count: 0 is the program's own rule (the processors free while the user
// speaks, at most 8); 2 is a fixed count.
//
// IdleController: the CPU the controller and the finisher use over 30 s with no microphone open.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/controller/controller.h"
#include "app/insert/insert.h"
#include "app/store/settings.h"
#include "app/store/speed.h"
#include "common/thread.h"
#include "receiver.h"
#include "speech.h"
#include "whisper/backend.h"
#include "whisper/library.h"
#include "test_paths.h"

using namespace murel;
using namespace murel::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class NullUi final : public Ui {
public:
    void set_status(const Status&) override {}
    void overlay(const OverlayState& state) override {
        if (const auto* m = std::get_if<OverlayMessage>(&state); m && m->problem) ++problems;
    }
    // With speed_first, the speed file is written as it was before it moved behind the insertion:
    // right after the last text is kept (where the finisher recorded the speed), before the
    // overlay is hidden and the text inserted, flushed to the disk with its folder.
    void set_last(const std::string&) override {
        if (!speed_first) return;
        fs::path tmp = speed_path();
        tmp += ".tmp";
        (void)app::detail::replace_file_durably(tmp, speed_path(), serialize_speed(speed));
    }
    // As the shell does: the figure folded in and written to the speed file (in a folder of the
    // benchmark's own, see ReleaseToText).
    void record_speed(double seconds) override {
        speed.cpu = speed.cpu ? (*speed.cpu + seconds) * 0.5 : seconds;
        if (!speed_first) write_speed(speed);
    }
    Speed speed;
    std::atomic<bool> speed_first{false};
    std::atomic<int> problems{0};  // messages of a failed dictation ("Recognition took too long ...")
};

// Adds up the time spent inside the engine after `since`.
class TimedEngine final : public whisper::Recognizer {
public:
    explicit TimedEngine(whisper::EnginePtr engine) : engine_(std::move(engine)) {}
    std::expected<whisper::Transcript, whisper::EngineError> transcribe(std::span<const float> samples,
                                                                        const whisper::DecodeRequest& request,
                                                                        const whisper::ProgressFn& progress) override {
        const auto start = Clock::now();
        auto result = engine_->transcribe(samples, request, progress);
        const auto end = Clock::now();
        add(start, end);
        if (result) result->text = "Bench text.";
        return result;
    }
    std::optional<std::vector<whisper::SpeechSpan>> speech_spans(std::span<const float> samples) override {
        const auto start = Clock::now();
        auto spans = engine_->speech_spans(samples);
        add(start, Clock::now());
        return spans;
    }
    void observe_processor() override { engine_->observe_processor(); }
    void reset(Clock::time_point since) {
        std::lock_guard lock(mutex_);
        since_ = since;
        total_ = {};
    }
    Clock::duration total() {
        std::lock_guard lock(mutex_);
        return total_;
    }

private:
    void add(Clock::time_point start, Clock::time_point end) {
        std::lock_guard lock(mutex_);
        const auto from = std::max(start, since_);
        if (end > from) total_ += end - from;
    }
    whisper::EnginePtr engine_;
    std::mutex mutex_;
    Clock::time_point since_ = Clock::time_point::max();
    Clock::duration total_{};
};

// One X server for the process: the insertion's clipboard thread keeps its connection for the
// process's life. Empty when it runs, else why not.
std::string start_x_server() {
    static const std::string error = [] {
        try {
            static test::PrivateXServer server;  // ended with the process
            return std::string();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }();
    return error;
}

void ReleaseToText(benchmark::State& state) {
    if (const std::string error = start_x_server(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    auto loaded = threads == 0 ? whisper::load_engine(murel::test::test_model(), true)
                               : whisper::detail::load_engine(whisper::real_library(), whisper::backends,
                                                              static_cast<unsigned>(threads), murel::test::test_model(), true);
    if (!loaded) {
        state.SkipWithError("the test model did not load");
        return;
    }
    if (!whisper::load_detector(**loaded, fs::path(murel::test::shared_fixtures()) / "ggml-silero-v5.1.2.bin")) {
        state.SkipWithError("the detector did not load");
        return;
    }
    auto engine = std::make_shared<TimedEngine>(*loaded);

    const std::string dir = test::temp_dir("controller-bench");
    const std::string wav = dir + "/speech.wav";
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);  // the speed file goes there
    fs::create_directories(speed_path().parent_path());
    std::vector<float> audio = test::speak("Please send the report to the team before noon.");
    const double seconds = static_cast<double>(audio.size()) / 16000.0;
    test::write_wav(wav, audio);
    ::setenv("MUREL_TEST_MODE", "1", 1);  // test mode: MUREL_TEST_AUDIO counts
    ::setenv("MUREL_TEST_AUDIO", wav.c_str(), 1);

    test::Receiver receiver;
    auto null_ui = std::make_shared<NullUi>();
    UiHandle ui(null_ui);
    PendingFinishes pending = make_pending_finishes();
    auto [finisher_sender, finisher_receiver] = make_channel<FinishJob>();
    auto [controller_sender, controller_receiver] = make_channel<ControllerMessage>();
    std::atomic<std::int64_t> handed_over{0};  // steady-clock ticks of the last hand-over

    std::thread finisher = spawn_named("murel-finisher", [&, jobs = std::make_shared<FinisherReceiver>(std::move(finisher_receiver))] {
        FinisherServices services = default_finisher_services();
        while (auto job = jobs->recv()) {
            handed_over = Clock::now().time_since_epoch().count();
            finish_job(ui, pending, services, std::move(*job));
        }
    });
    std::thread controller = spawn_named(
        "murel-controller", [&, sender = std::make_shared<FinisherSender>(std::move(finisher_sender)),
                             messages = std::make_shared<ControllerReceiver>(std::move(controller_receiver))] {
            controller_loop(ControllerStart{std::move(*sender), std::move(*messages), Settings{}, ui, pending, nullptr});
        });
    controller_sender.send(ControllerMessage::Recognizer{engine});

    std::vector<double> tails, recognitions, rests;
    std::vector<double> totals[2], rests_by_order[2];  // [0] speed file after the text, [1] before it
    std::size_t expected_length = 0;
    int failed = 0;
    int iteration = 0;
    for (auto _ : state) {
        // Every other dictation records the speed the old way (see NullUi), so that both orders
        // meet the same machine.
        const int order = iteration++ % 2;
        null_ui->speed_first = order == 1;
        controller_sender.send(ControllerMessage::Hotkey{KEY_START_HOLD, std::nullopt});
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.3));
        const auto release = Clock::now();
        engine->reset(release);
        controller_sender.send(ControllerMessage::Hotkey{KEY_FINISH, std::nullopt});
        const int problems = null_ui->problems.load();
        bool arrived_text = false;
        for (auto give_up = release + 120s; Clock::now() < give_up && null_ui->problems.load() == problems;) {
            arrived_text = receiver.wait_for(
                [&](const auto& records) {
                    return test::received_text(records).size() >= expected_length + std::string("Bench text. ").size();
                },
                100ms);
            if (arrived_text) break;
        }
        const auto arrived = Clock::now();
        if (!arrived_text) {
            // The dictation failed (on a busy machine the recognition can pass its time limit).
            ++failed;
            state.SetIterationTime(std::chrono::duration<double>(arrived - release).count());
            continue;
        }
        expected_length += std::string("Bench text. ").size();
        const double total = std::chrono::duration<double, std::milli>(arrived - release).count();
        const double tail =
            std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(handed_over.load())) - release).count();
        const double recognition = std::chrono::duration<double, std::milli>(engine->total()).count();
        state.SetIterationTime(total / 1000.0);
        totals[order].push_back(total);
        rests_by_order[order].push_back(total - tail - recognition);
        if (order == 1) continue;
        tails.push_back(tail);
        recognitions.push_back(recognition);
        rests.push_back(total - tail - recognition);
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["tail_ms"] = median(tails);
    state.counters["recognition_ms"] = median(recognitions);
    state.counters["rest_ms"] = median(rests);
    state.counters["rest_max_ms"] = rests.empty() ? 0.0 : *std::max_element(rests.begin(), rests.end());
    state.counters["failed"] = failed;
    state.counters["total_ms"] = median(totals[0]);
    state.counters["speed_first_total_ms"] = median(totals[1]);
    state.counters["speed_first_rest_ms"] = median(rests_by_order[1]);

    controller_sender.send(ControllerMessage::Quit{});
    controller.join();
    finisher.join();
    ::unsetenv("MUREL_TEST_AUDIO");
    fs::remove_all(dir);
}
BENCHMARK(ReleaseToText)->Arg(0)->Arg(2)->UseManualTime()->Iterations(18)->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void IdleController(benchmark::State& state) {
    UiHandle ui(std::make_shared<NullUi>());
    PendingFinishes pending = make_pending_finishes();
    auto [finisher_sender, finisher_receiver] = make_channel<FinishJob>();
    auto [controller_sender, controller_receiver] = make_channel<ControllerMessage>();
    std::thread finisher = spawn_named("murel-finisher", [&, jobs = std::make_shared<FinisherReceiver>(std::move(finisher_receiver))] {
        finisher_loop(FinisherStart{std::move(*jobs), ui, pending});
    });
    std::thread controller = spawn_named(
        "murel-controller", [&, sender = std::make_shared<FinisherSender>(std::move(finisher_sender)),
                             messages = std::make_shared<ControllerReceiver>(std::move(controller_receiver))] {
            controller_loop(ControllerStart{std::move(*sender), std::move(*messages), Settings{}, ui, pending, nullptr});
        });
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(30s);
        cpu = process_cpu_seconds() - before;
        state.SetIterationTime(30.0);
    }
    state.counters["cpu_ms_per_30s"] = cpu * 1000.0;
    state.counters["cpu_percent"] = cpu / 30.0 * 100.0;
    controller_sender.send(ControllerMessage::Quit{});
    controller.join();
    finisher.join();
}
BENCHMARK(IdleController)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
