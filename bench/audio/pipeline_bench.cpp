// The conversion pipeline as a capture device drives it: 10 ms blocks of 48 kHz stereo become 16 kHz
// mono. The "realtime" counter is seconds of audio converted per second: the multiple of real time.
#include "audio/converter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

namespace {

using namespace murel::audio;

// Interleaved stereo at 48 kHz: a 220 Hz tone plus a weaker 3100 Hz one, with the second channel
// at 0.8 of the first. `offset` continues the time axis, so consecutive blocks join without a
// jump. Integer samples are scaled by 32767, so the peak of 0.5 becomes about 16383.
template <class T>
std::vector<T> stereo_block(std::size_t frames, std::size_t offset) {
    std::vector<T> block;
    for (std::size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(offset + i) / 48000.0;
        double v = 0.4 * std::sin(2 * std::numbers::pi * 220 * t) + 0.1 * std::sin(2 * std::numbers::pi * 3100 * t);
        for (int c = 0; c < 2; ++c) {
            if constexpr (std::is_floating_point_v<T>) block.push_back(static_cast<T>(c ? v * 0.8 : v));
            else block.push_back(static_cast<T>((c ? v * 0.8 : v) * 32767));
        }
    }
    return block;
}

template <class T>
void Pipeline48kStereo(benchmark::State& state) {
    constexpr std::size_t kFrames = 480;  // 10 ms
    auto [tx, rx] = murel::make_channel<SampleList>();
    auto sink = new_sink(48000, 2, std::move(tx));
    // A failed sink skips the benchmark rather than dereferencing it.
    if (!sink) {
        state.SkipWithError("no converter");
        return;
    }
    std::vector<std::vector<T>> blocks;
    // 100 blocks of 10 ms hold one second of continuous signal; the loop below cycles through
    // them.
    for (std::size_t k = 0; k < 100; ++k) blocks.push_back(stereo_block<T>(kFrames, k * kFrames));
    std::size_t k = 0, produced = 0;
    for (auto _ : state) {
        on_samples(*sink, std::span<const T>(blocks[k++ % blocks.size()]));
        while (auto list = rx.try_recv()) produced += list->size();
    }
    benchmark::DoNotOptimize(produced);
    // Each iteration feeds 10 ms, so iterations × 0.01 is seconds of audio. kIsRate divides that
    // by elapsed time: 5000 iterations in 0.1 s give 500, that is 500 times real time.
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
}

BENCHMARK(Pipeline48kStereo<float>)->Name("pipeline_48k_stereo_f32_to_16k_mono");
BENCHMARK(Pipeline48kStereo<std::int16_t>)->Name("pipeline_48k_stereo_i16_to_16k_mono");

void Pipeline44kMono(benchmark::State& state) {
    auto [tx, rx] = murel::make_channel<SampleList>();
    auto sink = new_sink(44100, 1, std::move(tx));
    // 441 mono frames at 44100 Hz are 10 ms, all at a constant 0.25.
    std::vector<float> block(441, 0.25f);
    for (auto _ : state) {
        on_samples(*sink, std::span<const float>(block));
        while (auto list = rx.try_recv()) benchmark::DoNotOptimize(list->data());
    }
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
}
BENCHMARK(Pipeline44kMono)->Name("pipeline_44k1_mono_f32_to_16k");

}  // namespace

BENCHMARK_MAIN();
