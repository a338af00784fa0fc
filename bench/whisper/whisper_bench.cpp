// Recognition through the binding (Engine::transcribe) against whisper_full called directly with
// the same model, audio and decoding settings: the difference is the binding's own cost (checks,
// the decode record, the extension call, segment collection).
#include "whisper/backend.h"

#include "speech.h"

#include <benchmark/benchmark.h>
#include <whisper.h>

#include <thread>

namespace {

using namespace murel::whisper;

constexpr int kThreads = 4;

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

void binding(benchmark::State& state) {
    auto engine = detail::load_engine(real_library(), backends, kThreads, MUREL_TEST_MODEL, true);
    if (!engine) {
        state.SkipWithError(engine.error().display().c_str());
        return;
    }
    const DecodeRequest r = request();
    for (auto _ : state) {
        auto t = (*engine)->transcribe(audio(), r, nullptr);
        if (!t) state.SkipWithError(t.error().display().c_str());
        benchmark::DoNotOptimize(t);
    }
}

void raw_whisper_full(benchmark::State& state) {
    backends();  // the same back-ends from the program folder
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    cparams.flash_attn = true;
    whisper_context* ctx = whisper_init_from_file_with_params(MUREL_TEST_MODEL, cparams);
    if (!ctx) {
        state.SkipWithError("the test model did not load");
        return;
    }
    const DecodeRequest r = request();
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = kThreads;
    p.no_context = r.switch_c != 0;
    p.suppress_blank = r.switch_a != 0;
    p.single_segment = r.switch_b != 0;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.temperature = r.temperature;
    p.temperature_inc = r.temperature_step;
    p.entropy_thold = *r.entropy_threshold;
    p.logprob_thold = *r.logprob_threshold;
    p.no_speech_thold = *r.no_speech_threshold;
    p.language = "en";
    const auto& samples = audio();
    for (auto _ : state) {
        int status = whisper_full(ctx, p, samples.data(), static_cast<int>(samples.size()));
        if (status != 0) state.SkipWithError("whisper_full failed");
        std::string text;
        for (int i = 0; i < whisper_full_n_segments(ctx); ++i) text += whisper_full_get_segment_text(ctx, i);
        benchmark::DoNotOptimize(text);
    }
    whisper_free(ctx);
}

}  // namespace

BENCHMARK(binding)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(raw_whisper_full)->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
