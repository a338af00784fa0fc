// Recognition speed when other programs use the processor, and what is left of a recognition that
// was given up on.
//
// RecognitionUnderLoad/<load>: beside a load on this program's affinity set (run it under
// `taskset -c <list>` to measure a smaller set), the same 4 s and 10 s of speech (MUREL_BENCH_AUDIO,
// a comma list of seconds, picks others) are recognised through the binding (Engine::transcribe, as
// a dictation calls it) with a speech model of a real model's sizes, once per round for each fixed
// thread count and for the program's own rule. The threads wait as the program's do (asleep) unless
// the environment sets the OpenMP runtime's policy (OMP_WAIT_POLICY=active: spinning). Loads
// (MUREL_BENCH_LOADS, a comma list, picks some): "moving:<n>", n busy processes that the system
// moves between the set's processors as it does a browser's or a compiler's, from none to one and a
// half times the set's size; "build:<n>", a real parallel build, `ninja -j<n>` of a C++ tree
// (MUREL_BENCH_BUILD_SOURCE, by default the whisper.cpp source this tree builds; configured once
// into bench-build/ of the build tree, no compiler cache) started again as it ends, for n half,
// once and twice the set's size; and, only when asked for, "pinned:<n>", busy processes pinned to
// one processor each. Every process of a load is bounded by `timeout`. Every recognition follows a
// second of meter readings, as the user speaks before it (only the program's own choice, "the rule",
// reads them; it takes the cap and logs them). The order of the counts is rotated from round to round
// so that changes in the load hit every count alike. Fixed counts (MUREL_BENCH_COUNTS, a comma
// list, replaces them), within 1 and the cap: every count from one to one more than the processors
// a moving or pinned load leaves free, and at least to four; with none free, and beside a build, to
// the cap.
// Counters: the median seconds per count and audio (t<count>_<audio>s, "rule" for the rule), the
// best fixed count's median and count (best_<audio>s, best_threads_<audio>s), the rule's median
// over it (rule_vs_best_<audio>s), the rule's thread choices (median, least, most), the median of
// the free processors it measured (rule_free), the set's size, and the machine's load average
// (one minute) before and after. The label lists each of the rule's recognitions in order as
// <audio>:<meter's free processors>><threads taken>=<seconds>. A recognition still running after kCap is
// stopped and counted as kCap.
//
// StopLatency: how long a recognition goes on once its caller gave up.
//
// AbandonedRecognitions/busy:<n>: twenty dictations whose recognition passes a short time limit
// (through the dictation core's job runner, eight threads, <n> busy processes); counts the
// recognition threads still running 2 s after the last one was given up.
//
// SpeedRecordWrite: the speed file written as it was before (flushed to the disk, folder too) and
// as it is now (renamed into place without waiting for the disk).
//
// The model is generated at the first run into the build tree (bench-models/), never kept with the
// sources. MUREL_BENCH_SHAPE picks its sizes ("base" by default; "tiny", "turbo-encoder"),
// MUREL_BENCH_ROUNDS the rounds per load (default 5). table.sh runs RecognitionUnderLoad on
// several affinity sets and table.py turns its output into one table; quiet.sh measures the sets
// of six and eight processors, which need the whole machine quiet; idle.sh sets short utterances
// with sleeping waits against spinning ones on idle sets.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/store/settings.h"
#include "app/store/speed.h"
#include "core/dictation/jobs.h"
#include "speech.h"
#include "whisper/affinity_linux.h"
#include "whisper/backend.h"
#include "whisper/processor.h"
#include "whisper/system.h"
#include "test_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace murel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCap = 30s;

std::string env_or(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

// The benchmark model, generated on first use.
const fs::path& model() {
    static const fs::path path = [] {
        const std::string shape = env_or("MUREL_BENCH_SHAPE", "base");
        fs::path p = fs::path(murel::test::binary_dir()) / "bench-models" / (shape + "-random.bin");
        if (!fs::exists(p)) {
            // Written beside it and renamed into place: benchmarks started together each write their own.
            fs::create_directories(p.parent_path());
            fs::path written = p;
            written += fmt::format(".{}", getpid());
            const std::string command =
                fmt::format("'{}' '{}' 1234 {}", murel::test::modelgen(), written.string(), shape);
            const bool made = std::system(command.c_str()) == 0;
            std::error_code ec;
            if (made) fs::rename(written, p, ec);
            fs::remove(written, ec);
            if (!fs::exists(p)) return fs::path();
        }
        return p;
    }();
    return path;
}

// Speech of about `seconds`: sentences end to end, cut or padded with silence.
std::vector<float> speech(double seconds) {
    static const char* sentences[] = {
        "Please send the quarterly report to the whole team by Friday.",
        "The weather today is sunny and warm, with a light breeze from the sea.",
        "We will deploy the new version after all of the tests have passed.",
    };
    std::vector<float> audio = test::silence(0.2);
    for (int i = 0; audio.size() < seconds * 16000; ++i) test::append(audio, test::speak(sentences[i % 3]));
    audio.resize(static_cast<std::size_t>(seconds * 16000));
    return audio;
}

// The processors of this program's affinity set, ascending (the first `n` when the system does not say).
std::vector<unsigned> processor_set() {
    if (auto set = whisper::sys::affinity_set(); set && !set->empty()) return *set;
    std::vector<unsigned> all(std::max(1u, whisper::sys::logical_processors()));
    for (unsigned i = 0; i < all.size(); ++i) all[i] = i;
    return all;
}

// A comma list of whole numbers from the environment; empty when unset.
std::vector<int> env_numbers(const char* name) {
    std::vector<int> numbers;
    std::istringstream in(env_or(name, ""));
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) numbers.push_back(std::atoi(item.c_str()));
    return numbers;
}

// The lengths of speech recognised, in seconds: MUREL_BENCH_AUDIO's, else 4 and 10.
std::vector<int> audio_seconds() {
    std::vector<int> seconds;
    for (int n : env_numbers("MUREL_BENCH_AUDIO"))
        if (n > 0) seconds.push_back(n);
    return seconds.empty() ? std::vector<int>{4, 10} : seconds;
}

// The machine's load average over the last minute.
double load_average() {
    double load = 0.0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// What runs beside the recognitions: `count` busy processes that the system moves between the
// processors of the set as it likes ("moving", as a browser's or a build's do), `count` busy
// processes each pinned to one processor of the set in turn ("pinned"), or a real parallel build
// ("build", `ninja -j<count>` of a C++ tree, started again as it ends).
struct LoadKind {
    std::string kind;  // "moving", "pinned" or "build"
    int count = 0;
    std::string name() const { return fmt::format("{}:{}", kind, count); }
};

// The loads of MUREL_BENCH_LOADS ("moving:3,build:8,pinned:4"); by default moving busy processes
// from none to one and a half times the set's size, and builds of half, once and twice its size.
std::vector<LoadKind> loads_wanted(int processors) {
    std::vector<LoadKind> loads;
    std::istringstream in(env_or("MUREL_BENCH_LOADS", ""));
    for (std::string item; std::getline(in, item, ',');) {
        const auto colon = item.find(':');
        if (colon == std::string::npos) continue;
        LoadKind load{item.substr(0, colon), std::atoi(item.c_str() + colon + 1)};
        if ((load.kind == "moving" || load.kind == "pinned" || load.kind == "build") && load.count >= 0)
            loads.push_back(load);
    }
    if (!loads.empty()) return loads;
    for (int busy = 0; busy <= processors * 3 / 2; ++busy) loads.push_back({"moving", busy});
    for (int jobs : {std::max(1, processors / 2), processors, processors * 2}) loads.push_back({"build", jobs});
    return loads;
}

std::string joined(const std::vector<unsigned>& set) {
    std::string list;
    for (unsigned p : set) list += fmt::format("{}{}", list.empty() ? "" : ",", p);
    return list;
}

// The build tree of the build load: the C++ tree of MUREL_BENCH_BUILD_SOURCE (by default the
// whisper.cpp source this tree builds from) configured once per process into a scratch folder of
// the build tree, without a compiler cache; removed when the benchmark ends. Empty when it could
// not be configured.
class BuildTree {
public:
    static const fs::path& path() {
        static BuildTree tree;
        return tree.dir_;
    }
    ~BuildTree() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

private:
    BuildTree() {
        const fs::path source = env_or("MUREL_BENCH_BUILD_SOURCE", (fs::path(test::source_dir()) / ".cache" / "whisper.cpp").string());
        const fs::path dir = fs::path(test::binary_dir()) / "bench-build" / std::to_string(getpid());
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir, ec);
        std::string command = "env -u CCACHE_DIR cmake -S '";
        command += source.string();
        command += "' -B '";
        command += dir.string();
        command += "' -G Ninja -DCMAKE_BUILD_TYPE=Release -DGGML_CCACHE=OFF -DWHISPER_BUILD_TESTS=OFF "
                   "-DWHISPER_BUILD_EXAMPLES=OFF >'";
        command += (dir / "configure.log").string();
        command += "' 2>&1";
        if (std::system(command.c_str()) == 0) dir_ = dir;
        else std::fprintf(stderr, "the build load could not be configured: see %s\n", (dir / "configure.log").c_str());
    }
    fs::path dir_;
};

// The load of `kind` on the processors of `set`, each process bounded by `timeout` so that none
// outlives a benchmark that dies, and in a process group of its own (`timeout` makes one) so that
// the build's compilers end with it.
class Load {
public:
    Load(const LoadKind& kind, const std::vector<unsigned>& set = processor_set()) {
        const std::string whole = joined(set);
        if (kind.kind == "build") {
            if (kind.count > 0) {
                const fs::path& tree = BuildTree::path();
                if (tree.empty()) return;
                const std::string jobs = std::to_string(kind.count);
                const std::string loop = "while :; do ninja -C '" + tree.string() + "' -j" + jobs +
                                         " >/dev/null 2>&1; ninja -C '" + tree.string() + "' -t clean >/dev/null 2>&1; done";
                spawn(whole, loop);
                complete_ = pids_.size() == 1;
            }
        } else {
            for (int i = 0; i < kind.count; ++i)
                spawn(kind.kind == "pinned" ? std::to_string(set[static_cast<std::size_t>(i) % set.size()]) : whole,
                      "while :; do :; done");
            complete_ = static_cast<int>(pids_.size()) == kind.count;
        }
        if (kind.count == 0) complete_ = true;
        std::this_thread::sleep_for(kind.kind == "build" && kind.count > 0 ? 3s : 1s);  // let them start
    }
    ~Load() {
        for (pid_t pid : pids_) kill(pid, SIGTERM);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    bool complete() const { return complete_; }

private:
    void spawn(const std::string& processors, const std::string& script) {
        const char* argv[] = {"taskset", "-c", processors.c_str(), "timeout", "3600", "sh", "-c", script.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "taskset", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) pids_.push_back(pid);
    }
    std::vector<pid_t> pids_;
    bool complete_ = false;
};

whisper::DecodeRequest request_until(Clock::time_point deadline) {
    whisper::DecodeRequest request;
    request.language = "en";
    request.stop = [deadline] { return Clock::now() >= deadline; };
    return request;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct Engines {
    std::map<int, whisper::EnginePtr> fixed;  // by thread count, loaded as they are asked for
    whisper::EnginePtr rule;
    std::string error;

    // The engine of `count` threads, without the meter; null (with `error`) when it does not load.
    whisper::Engine* with(int count) {
        if (auto it = fixed.find(count); it != fixed.end()) return it->second.get();
        auto loaded = whisper::detail::load_engine(whisper::real_library(), whisper::backends,
                                                   static_cast<unsigned>(count), model(), true);
        if (!loaded) {
            error = loaded.error().display();
            return nullptr;
        }
        return (fixed[count] = *loaded).get();
    }
};

// The program's own engine (cap and meter); engines of fixed thread counts are loaded as they are
// needed, each with the whole model.
Engines& engines() {
    static Engines e;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (model().empty()) {
            e.error = "the benchmark model could not be generated";
        } else if (auto rule = whisper::load_engine(model(), true)) {
            e.rule = *rule;
        } else {
            e.error = rule.error().display();
        }
    }
    return e;
}

// The fixed counts measured beside the rule with `free` processors left free of `cap`: every count
// from one to one more than the free processors (at least four), within the cap; with none free,
// every count to the cap. Counts further above the free ones only share more processors with busy
// programs (each many times slower).
std::vector<int> fixed_counts(int free, int cap) {
    std::vector<int> wanted = env_numbers("MUREL_BENCH_COUNTS");
    if (wanted.empty())
        for (int count = 1; count <= (free > 0 ? std::max(free + 1, 4) : cap); ++count) wanted.push_back(count);
    std::set<int> counts;
    for (int count : wanted)
        if (count >= 1 && count <= cap) counts.insert(count);
    return {counts.begin(), counts.end()};
}

void RecognitionUnderLoad(benchmark::State& state, const LoadKind& kind) {
    Engines& e = engines();
    if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
    const std::vector<unsigned> set = processor_set();
    const int cap = e.rule->threads();
    const int rounds = std::max(1, std::atoi(env_or("MUREL_BENCH_ROUNDS", "5").c_str()));
    std::vector<std::pair<std::string, std::vector<float>>> audios;
    for (int seconds : audio_seconds()) audios.emplace_back(std::to_string(seconds), speech(seconds));

    // Keys: "t<count>" and "rule"; each run is (key, audio).
    std::vector<std::string> keys;
    // A build's share of the processors is not known beforehand: every count to the cap.
    const int left = kind.kind == "build" ? 0 : static_cast<int>(set.size()) - kind.count;
    const std::vector<int> counts = fixed_counts(left, cap);
    for (int count : counts) {
        if (!e.with(count)) return state.SkipWithError(e.error.c_str());
        keys.push_back(fmt::format("t{}", count));
    }
    keys.push_back("rule");
    std::map<std::string, std::vector<double>> seconds;
    std::vector<double> chosen, measured;
    std::string choices;  // each of the rule's recognitions: audio, the meter's reading, the count taken
    int capped = 0;

    const double load_before = load_average();
    Load load(kind, set);
    if (!load.complete()) return state.SkipWithError("the load could not be started");
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t k = 0; k < keys.size(); ++k) {
                const std::string& key = keys[(k + static_cast<std::size_t>(round)) % keys.size()];
                const bool rule = key == "rule";
                for (const auto& [name, audio] : audios) {
                    whisper::Engine* engine = rule ? e.rule.get() : e.with(std::stoi(key.substr(1)));
                    // The user speaks for a second before every recognition, whatever its thread
                    // count: the recording loop lets the engine sample. (A fixed count after a
                    // quarter-second pause instead, with nothing else changed, took 8-9% less time
                    // than the rule at the same count on an idle set.)
                    for (auto until = Clock::now() + 1s; Clock::now() < until;) {
                        e.rule->observe_processor();
                        std::this_thread::sleep_for(15ms);
                    }
                    const auto start = Clock::now();
                    whisper::DecodeRequest request = request_until(start + kCap);
                    if (rule) {
                        // The choice the recognition is about to make, from the same readings.
                        std::optional<double> free;
                        chosen.push_back(engine->threads_now(&free));
                        if (free) measured.push_back(*free);
                        choices += fmt::format("{}{}s:{}>{}", choices.empty() ? "" : " ", name,
                                               free ? fmt::format("{:.2f}", *free) : std::string("-"), chosen.back());
                    }
                    auto result = engine->transcribe(audio, request, nullptr);
                    const double took = std::chrono::duration<double>(Clock::now() - start).count();
                    if (rule) choices += fmt::format("={:.2f}", took);
                    if (!result) ++capped;
                    seconds[key + "_" + name + "s"].push_back(took);
                }
            }
        }
        state.SetIterationTime(1.0);
    }
    for (const auto& [key, values] : seconds) state.counters[key] = median(values);
    for (const auto& [name, audio] : audios) {
        const std::string suffix = fmt::format("_{}s", name);
        double best = 0.0;
        int best_count = 0;
        for (int count : counts) {
            const double m = median(seconds[fmt::format("t{}{}", count, suffix)]);
            if (best_count == 0 || m < best) best = m, best_count = count;
        }
        state.counters["best" + suffix] = best;
        state.counters["best_threads" + suffix] = best_count;
        state.counters["rule_vs_best" + suffix] = best > 0.0 ? median(seconds["rule" + suffix]) / best : 0.0;
    }
    state.counters["rule_threads"] = median(chosen);
    state.counters["rule_threads_min"] = chosen.empty() ? 0.0 : *std::min_element(chosen.begin(), chosen.end());
    state.counters["rule_threads_max"] = chosen.empty() ? 0.0 : *std::max_element(chosen.begin(), chosen.end());
    state.counters["rule_free"] = median(measured);
    state.counters["processors"] = static_cast<double>(set.size());
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
    state.counters["capped"] = capped;
    state.SetLabel(choices);
}

// Recognition threads of this process: the job threads and the engine's workers, which carry the
// name of the thread that started them.
std::size_t recognition_threads() {
    std::size_t n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "murel-decode";
    }
    return n;
}

void AbandonedRecognitions(benchmark::State& state) {
    Engines& e = engines();
    whisper::Engine* eight = e.error.empty() ? e.with(8) : nullptr;
    if (!eight) return state.SkipWithError(e.error.c_str());
    Load load({"pinned", static_cast<int>(state.range(0))});
    const auto audio = std::make_shared<const std::vector<float>>(speech(10.0));
    std::size_t left = 0;
    int timed_out = 0;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            core::SharedState shared = core::make_dictation_shared(e.fixed[8], core::dictation_config({"en"}));
            auto result = core::spawn_recognizer(*shared, audio, shared->settings, {}, 300ms);
            if (!result && result.error() == core::RecognitionError::timed_out()) ++timed_out;
        }
        std::this_thread::sleep_for(2s);
        left = recognition_threads();
        state.SetIterationTime(1.0);
    }
    state.counters["timed_out"] = timed_out;
    state.counters["threads_left_after_2s"] = static_cast<double>(left);
}
BENCHMARK(AbandonedRecognitions)->ArgName("busy")->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// How long a recognition goes on after its caller gave up: the stop is set at a varying moment of
// the recognition (four busy processes, the program's own thread rule) and the time until the
// engine returned is measured. The engine asks after every step of a pass's computation, so the
// worst case is one such step (with MUREL_BENCH_SHAPE=turbo-encoder, a step of the default model's
// encoder).
void StopLatency(benchmark::State& state) {
    Engines& e = engines();
    if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
    Load load({"pinned", 4});
    const std::vector<float> audio = speech(10.0);
    std::vector<double> latencies;
    int round = 0;
    for (auto _ : state) {
        for (auto until = Clock::now() + 1s; Clock::now() < until;) {
            e.rule->observe_processor();
            std::this_thread::sleep_for(15ms);
        }
        auto given_up = std::make_shared<std::atomic<bool>>(false);
        whisper::DecodeRequest request;
        request.language = "en";
        request.stop = [given_up] { return given_up->load(); };
        Clock::time_point ended;
        std::thread job([&] {
            (void)e.rule->transcribe(audio, request, nullptr);
            ended = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 150 * (round++ % 8)));
        const auto set = Clock::now();
        given_up->store(true);
        job.join();
        const double latency = std::chrono::duration<double>(std::max(ended, set) - set).count();
        latencies.push_back(latency);
        state.SetIterationTime(latency);
    }
    state.counters["median_ms"] = median(latencies) * 1000.0;
    state.counters["max_ms"] = latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()) * 1000.0;
}
BENCHMARK(StopLatency)->Iterations(16)->UseManualTime()->Unit(benchmark::kMillisecond);

void SpeedRecordWrite(benchmark::State& state) {
    const bool flushed = state.range(0) == 1;
    const fs::path dir = test::temp_dir("speed-bench");
    const fs::path target = dir / "speed.json";
    const std::string bytes = app::serialize_speed({std::nullopt, 1.25});
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    fs::create_directories(app::speed_path().parent_path());
    for (auto _ : state) {
        if (flushed) {
            auto tmp = target;
            tmp += ".tmp";
            benchmark::DoNotOptimize(app::detail::replace_file_durably(tmp, target, bytes).has_value());
        } else {
            benchmark::DoNotOptimize(app::write_speed({std::nullopt, 1.25}));
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(SpeedRecordWrite)->ArgName("flushed")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

// RecognitionUnderLoad for each load: MUREL_BENCH_LOADS's, or those of loads_wanted.
int main(int argc, char** argv) {
    for (const LoadKind& kind : loads_wanted(static_cast<int>(processor_set().size()))) {
        auto* run = benchmark::RegisterBenchmark(("RecognitionUnderLoad/" + kind.name()).c_str(),
                                                 [kind](benchmark::State& state) { RecognitionUnderLoad(state, kind); });
        run->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
