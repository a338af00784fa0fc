// Recognition through the binding (Engine::transcribe) against whisper_full called directly with
// the same model, audio and decoding settings: the difference is the binding's own cost (checks,
// the decode record, the extension call, segment collection).
#include "whisper/backend.h"

#include "speech.h"
#include "test_paths.h"

#include <benchmark/benchmark.h>
#include <whisper.h>

#include <chrono>
#include <memory>

namespace {

using namespace murel::whisper;

constexpr int kThreads = 2;

const std::vector<float>& audio() {
    static const std::vector<float> samples = [] {
        std::vector<float> s = murel::test::silence(0.3);
        murel::test::append(s, murel::test::speak("Please send the quarterly report to the whole team by Friday."));
        murel::test::append(s, murel::test::silence(0.3));
        return s;
    }();
    return samples;
}

DecodeRequest request() {
    DecodeRequest r;
    r.language = "en";
    return r;
}

// The same model twice: once behind the binding, once as a bare whisper.cpp context.
struct Setup {
    EnginePtr engine;
    whisper_context* raw = nullptr;
    whisper_full_params params{};
    std::string error;

    Setup() {
        auto loaded = detail::load_engine(real_library(), backends, kThreads, murel::test::test_model(), true);
        if (!loaded) {
            error = loaded.error().display();
            return;
        }
        engine = *loaded;
        whisper_context_params cparams = whisper_context_default_params();
        cparams.use_gpu = false;
        cparams.flash_attn = true;  // as the engine library loads it
        raw = whisper_init_from_file_with_params(murel::test::test_model(), cparams);
        if (!raw) error = "the test model did not load";
        // The settings the engine library derives from the binding's decode record.
        const DecodeRequest r = request();
        params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.n_threads = kThreads;
        params.no_context = r.switch_c != 0;
        params.suppress_blank = r.switch_a != 0;
        params.single_segment = r.switch_b != 0;
        params.print_progress = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        params.temperature = r.temperature;
        params.temperature_inc = r.temperature_step;
        params.entropy_thold = *r.entropy_threshold;
        params.logprob_thold = *r.logprob_threshold;
        params.no_speech_thold = *r.no_speech_threshold;
        params.language = "en";
    }
    ~Setup() {
        if (raw) whisper_free(raw);
    }

    bool run_binding() { return engine->transcribe(audio(), request(), nullptr).has_value(); }

    bool run_raw() {
        const auto& samples = audio();
        if (whisper_full(raw, params, samples.data(), static_cast<int>(samples.size())) != 0) return false;
        std::string text;
        for (int i = 0; i < whisper_full_n_segments(raw); ++i) text += whisper_full_get_segment_text(raw, i);
        benchmark::DoNotOptimize(text);
        return true;
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void binding(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state)
        if (!s.run_binding()) state.SkipWithError("transcription failed");
}

void raw_whisper_full(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state)
        if (!s.run_raw()) state.SkipWithError("whisper_full failed");
}

// Both in turn within each iteration, so that changes in the machine's load hit both alike; the
// counter "overhead" is binding time / raw time - 1 over all iterations.
void binding_vs_raw(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    using clock = std::chrono::steady_clock;
    clock::duration with_binding{}, bare{};
    for (auto _ : state) {
        auto t0 = clock::now();
        if (!s.run_binding()) state.SkipWithError("transcription failed");
        auto t1 = clock::now();
        if (!s.run_raw()) state.SkipWithError("whisper_full failed");
        auto t2 = clock::now();
        with_binding += t1 - t0;
        bare += t2 - t1;
    }
    state.counters["overhead_pct"] =
        100.0 * (std::chrono::duration<double>(with_binding).count() / std::chrono::duration<double>(bare).count() - 1.0);
}

}  // namespace

BENCHMARK(binding)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(raw_whisper_full)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(binding_vs_raw)->Unit(benchmark::kMillisecond)->MinTime(10.0);

BENCHMARK_MAIN();
