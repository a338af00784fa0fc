// Time from the release of the dictation key to the final text for a 20 s dictation with pauses:
// with phrases recognised while the user speaks (the dictation as it runs), against recognising
// the whole recording only after the release. Both run the real engine with the generated test
// model and the real voice detector on the processor.
//
// Only the time from the release to the final text is counted: the blocks before it are fed at
// once and, for the phrase runs, the phrase worker is given the time it has while the user speaks
// (it catches up before the release). After the release the tail is fed as the controller would
// until the dictation stops.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "core/dictation/session.h"
#include "speech.h"
#include "whisper/backend.h"
#include "test_paths.h"

namespace {

using namespace murel;
namespace fs = std::filesystem;

constexpr std::size_t kBlock = 533;

struct Rig {
    whisper::RecognizerPtr engine;
    std::vector<float> speech;  // about 20 s: four sentences with pauses
    std::vector<float> tail;    // what the microphone hears after the release
};

const Rig& rig() {
    static const Rig built = [] {
        Rig r;
        auto engine = whisper::load_engine(murel::test::test_model(), true);
        if (!engine) throw std::runtime_error(engine.error().display());
        const fs::path detector = fs::path(murel::test::shared_fixtures()) / "ggml-silero-v5.1.2.bin";
        if (auto loaded = whisper::load_detector(**engine, detector); !loaded) {
            throw std::runtime_error(loaded.error().display());
        }
        r.engine = *engine;
        const char* sentences[] = {
            "The weather today is sunny and warm, with a light breeze from the sea.",
            "Please send the quarterly report to the finance team before Friday.",
            "We will deploy the new version to production after the tests pass.",
            "Remember to water the plants and to feed the cat while I am away.",
        };
        r.speech = test::silence(0.4);
        for (const char* s : sentences) {
            test::append(r.speech, test::speak(s));
            test::append(r.speech, test::silence(0.7));
        }
        // The key is released right after the last audible sound.
        const auto last = std::find_if(r.speech.rbegin(), r.speech.rend(), [](float x) { return std::fabs(x) > 0.01f; });
        r.speech.resize(static_cast<std::size_t>(r.speech.rend() - last));
        r.tail = test::silence(1.5);
        return r;
    }();
    return built;
}

void feed(core::DictationSession& session, std::span<const float> audio) {
    for (std::size_t at = 0; at < audio.size() && !session.stopped(); at += kBlock) {
        session.feed(audio.subspan(at, std::min(kBlock, audio.size() - at)));
    }
}

void wait_for_phrases(const core::DictationSession& session) {
    const double sent = static_cast<double>(session.sent_until()) / 16000.0;
    while (true) {
        {
            auto results = session.shared()->results.lock();
            if (results->failures > 0 || results->done_seconds >= sent - 1e-6) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void run(benchmark::State& state, core::DictationConfig config) {
    const Rig& r = rig();
    for (auto _ : state) {
        auto session = core::start_session(r.engine, config);
        feed(session, r.speech);
        wait_for_phrases(session);
        const auto released = std::chrono::steady_clock::now();
        session.should_stop();  // the key is released
        feed(session, r.tail);
        auto result = core::finish(std::move(session));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count());
        benchmark::DoNotOptimize(result);
        if (!result && result.error().kind != core::DictationError::Kind::NotRecognized) {
            state.SkipWithError(result.error().display().c_str());
            break;
        }
    }
    state.counters["audio_s"] = static_cast<double>(r.speech.size()) / 16000.0;
}

core::DictationConfig config() {
    core::DictationConfig c = core::dictation_config({"en"});
    c.min_recognition_wait = std::chrono::minutes(5);  // measure the work, not the time limit of a busy machine
    return c;
}

// The dictation as it runs: phrases cut at pauses are recognised while the user speaks.
void BM_ReleaseToText_Phrases(benchmark::State& state) { run(state, config()); }

// Nothing is cut while speaking: the whole recording is recognised after the release.
void BM_ReleaseToText_WholeRecording(benchmark::State& state) {
    core::DictationConfig whole = config();
    whole.min_speech_seconds = 1e9;
    whole.force_after_seconds = 1e9;
    run(state, std::move(whole));
}

BENCHMARK(BM_ReleaseToText_Phrases)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ReleaseToText_WholeRecording)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
