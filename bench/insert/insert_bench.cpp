// Inserting a 200-character sentence and a 10,000-character text, pasted and typed, into the
// receiver window: from the call to the last character received by the window. Needs an X display
// with no other program typing (scripts/services start DIR).
#include "app/insert/insert.h"

#include "receiver.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace murel::app;

namespace {

// A text of `chars` characters (code points) made of sentences, with Latin and Cyrillic words.
std::string make_text(std::size_t chars) {
    const std::string sentences[] = {
        "The quick brown fox jumps over the lazy dog, then rests under the old oak tree. ",
        "Съешь же ещё этих мягких французских булок да выпей чаю. ",
        "Numbers like 42, 3.14 and 2026 stay as they are; so do quotes \"like these\". ",
    };
    std::string text;
    std::size_t count = 0;
    for (std::size_t i = 0; count < chars; ++i) {
        const auto& sentence = sentences[i % 3];
        for (std::size_t k = 0; k < sentence.size() && count < chars;) {
            std::size_t len = 1;
            auto lead = static_cast<unsigned char>(sentence[k]);
            if (lead >= 0xF0) len = 4; else if (lead >= 0xE0) len = 3; else if (lead >= 0xC0) len = 2;
            text.append(sentence, k, len);
            k += len;
            ++count;
        }
    }
    return text;
}

void insertion(benchmark::State& state, InsertMethod method) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs an X display (scripts/services start DIR)");
        return;
    }
    std::string text = make_text(static_cast<std::size_t>(state.range(0)));
    murel::test::Receiver receiver;
    std::string received;
    for (auto _ : state) {
        received += text;
        auto start = std::chrono::steady_clock::now();
        std::thread call([&] { insert::insert_text({}, text, method, receiver.window()); });
        bool arrived = receiver.wait_for_text(received, std::chrono::minutes(5));
        auto end = std::chrono::steady_clock::now();
        call.join();
        if (!arrived) {
            state.SkipWithError("the text did not arrive");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Paste(benchmark::State& state) { insertion(state, InsertMethod::Paste); }
void BM_Type(benchmark::State& state) { insertion(state, InsertMethod::Type); }

}  // namespace

BENCHMARK(BM_Paste)->Arg(200)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Type)->Arg(200)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Type)->Arg(10000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
