// Digest checks of model files, log lines and the settings reader.
#include "app/store/logger.h"
#include "app/store/models.h"
#include "app/store/settings.h"
#include "test_paths.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using namespace murel;
using namespace murel::app;

namespace {

// Builds the scratch folder under the build's binary directory and creates it, with any missing
// parents, on every call, so each benchmark can write there whatever order they run in.
fs::path bench_dir() {
    auto dir = fs::path(murel::test::binary_dir()) / "bench-tmp" / "app";
    fs::create_directories(dir);
    return dir;
}

void BM_Sha256File(benchmark::State& state) {
    auto path = bench_dir() / "digest.bin";
    // state.range(0) is in MiB: shifting left by 20 multiplies by 1048576, so Arg(64) gives a
    // 67108864-byte file.
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    {
        // The fixed seed gives the same bytes on every run; each char keeps the low 8 bits of a
        // 32-bit draw.
        std::mt19937 gen(1);
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(gen());
        // The temporary stream is flushed and closed at the end of this statement, before timing
        // starts.
        std::ofstream(path, std::ios::binary) << data;
    }
    for (auto _ : state) benchmark::DoNotOptimize(sha256_file(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    fs::remove(path);
}
BENCHMARK(BM_Sha256File)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_LogLineWritten(benchmark::State& state) {
    auto folder = bench_dir() / "logs";
    // Clearing the folder first makes every run start from an empty log folder.
    fs::remove_all(folder);
    auto logger = FileLogger::open(folder);
    for (auto _ : state)
        logger->write(log::Level::Info, "murel::controller", "dictation finished: 42 characters in 0.8 s");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineWritten);

void BM_LogLineRejected(benchmark::State& state) {
    auto folder = bench_dir() / "logs-rejected";
    auto logger = FileLogger::open(folder);
    // Only the time per call is reported here; no item count is set.
    for (auto _ : state) logger->write(log::Level::Debug, "whisper_cpp", "a line nobody keeps");
}
BENCHMARK(BM_LogLineRejected);

void BM_ParseSettings(benchmark::State& state) {
    Settings s;
    s.languages = {"de", "en", "ru"};
    s.microphone = "Microphone (USB Audio Device)";
    auto text = pretty_settings(s);
    for (auto _ : state) benchmark::DoNotOptimize(parse_settings(text));
}
BENCHMARK(BM_ParseSettings);

// A settings.json swollen with unknown keys (about `bytes` bytes): reading it should grow
// linearly with its size.
void BM_ParseSettingsManyKeys(benchmark::State& state) {
    std::string text = "{\"setup_done\": true";
    // Appends entries like `, "unknown0": 0` until the text reaches state.range(0) bytes, so it
    // ends slightly past the argument, plus the closing brace.
    for (std::size_t i = 0; text.size() < static_cast<std::size_t>(state.range(0)); ++i)
        text += ", \"unknown" + std::to_string(i) + "\": 0";
    text += "}";
    for (auto _ : state) {
        auto settings = parse_settings(text);
        // A parse failure stops the run with its message instead of timing the failing path.
        if (!settings) state.SkipWithError(settings.error().message.c_str());
        benchmark::DoNotOptimize(settings);
    }
    // Throughput uses the requested size, not text.size(), which is a few bytes larger.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseSettingsManyKeys)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
