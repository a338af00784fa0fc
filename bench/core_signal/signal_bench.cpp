// Cost of the energy rules per frame and per recording.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/vad/pause_splitter.h"
#include "core/vad/chunker.h"
#include "core/vad/energy.h"
#include "core/vad/speech.h"
#include "core/vad/trimmer.h"

namespace {

using namespace murel::core;

// Noise bursts with pauses, roughly like speech in a room.
std::vector<float> recording(double seconds) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        bool speaking = (i / 8000) % 5 != 4;
        out[i] = dist(rng) * (speaking ? 0.2f : 0.002f);
    }
    return out;
}

// One step of the energy rule with a full ring (the per-frame cost while recording).
void BM_EnergyVadStep(benchmark::State& state) {
    EnergyVad vad;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> level(-70.0f, -10.0f);
    std::vector<float> levels(4096);
    for (auto& l : levels) l = level(rng);
    for (std::size_t i = 0; i < 200; ++i) vad.energy_vad(levels[i]);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(vad.energy_vad(levels[i++ & 4095]));
}
BENCHMARK(BM_EnergyVadStep);

// One feed of 15 ms (240 samples), as the controller delivers them.
void BM_ChunkerFeed15ms(benchmark::State& state) {
    auto audio = recording(60.0);
    PhraseChunker chunker;
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + 240 > audio.size()) at = 0;
        benchmark::DoNotOptimize(chunker.chunk_cuts(std::span<const float>(audio).subspan(at, 240)));
        at += 240;
    }
}
BENCHMARK(BM_ChunkerFeed15ms);

// Whole-recording measures over the longest recording (600 s).
void BM_SpeechFilter600s(benchmark::State& state) {
    auto audio = recording(600.0);
    std::vector<SpeechSpan> spans;
    for (double t = 1.0; t < 599.0; t += 2.5) spans.emplace_back(t, t + 2.0);
    for (auto _ : state) benchmark::DoNotOptimize(speech_filter(audio, spans));
}
BENCHMARK(BM_SpeechFilter600s)->Unit(benchmark::kMillisecond);

void BM_TrimTail600s(benchmark::State& state) {
    auto audio = recording(600.0);
    for (auto _ : state) benchmark::DoNotOptimize(trim_tail(audio));
}
BENCHMARK(BM_TrimTail600s)->Unit(benchmark::kMillisecond);

void BM_SpeechRatio600s(benchmark::State& state) {
    auto audio = recording(600.0);
    for (auto _ : state) benchmark::DoNotOptimize(speech_ratio(audio, 100.0, 110.0));
}
BENCHMARK(BM_SpeechRatio600s)->Unit(benchmark::kMillisecond);

void BM_FindPauses600s(benchmark::State& state) {
    auto audio = recording(600.0);
    for (auto _ : state) benchmark::DoNotOptimize(find_pauses(audio, 28.0));
}
BENCHMARK(BM_FindPauses600s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
