// The text side of a dictation as the session runs it: every phrase through the clean-up chain,
// the rest collapsed and checked for a suspect tail, and all pieces joined. The figure that
// matters is the time per sentence ("per_sentence"; goal: well under 1 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/dictation/config.h"
#include "core/dictation/jobs.h"
#include "core/postprocessing/cleanup.h"
#include "core/postprocessing/hallucinations.h"
#include "core/postprocessing/joining.h"

namespace {

using namespace murel::core;

// A 20-sentence dictation in five phrases, as the recogniser returns them: Russian speech with
// English terms, a dialogue dash, a sound note, a trailing ellipsis, a prompt echo and a
// catalogue farewell.
const std::vector<std::string> PHRASES = {
    "— Итак, сегодня мы обсуждаем deploy нового сервиса. Сначала собираем образ в CI. "
    "Потом прогоняем тесты на staging. Если всё зелёное, делаем pull request в main...",
    " Ревьюер смотрит diff и оставляет комментарии. После approve мержим ветку. "
    "Pull request. Пайплайн сам выкатывает сборку в production [музыка] . Следим за метриками в grafana.",
    "Если latency растёт, откатываемся на предыдущую версию. Rollback занимает пару минут. "
    "Then we notify the team in the channel. «Инцидент закрыт».",
    "Шаг 1. Проверить логи в kibana. Шаг 2. Найти причину ошибки. Шаг 3. Написать postmortem. "
    "The document goes to the wiki.",
    "Next week we migrate the database to Postgres 16. Миграцию запускаем ночью, когда нагрузка "
    "минимальная. Спасибо за внимание.",
};
constexpr int SENTENCES = 20;

struct Dictation {
    RecognitionSettings settings;
    std::optional<std::string> prompt;
    CatalogueSets catalogue;
    std::vector<VocabularyRule> rules;
};

Dictation make_dictation() {
    DictationConfig config = dictation_config({"ru", "en"});
    config.glossary = {"Kubernetes", "Grafana", "Kibana"};
    config.vocabulary = {{"grafana", "Grafana"}, {"kibana", "Kibana"}, {"postgres", "PostgreSQL"},
                         {"ci", "CI"}, {"пайплайн", "pipeline"}};
    Dictation d;
    d.settings = recognition_settings(config);
    d.prompt = build_prompt(d.settings);
    d.catalogue = config.catalogue;
    d.rules = compile_vocabulary(config.vocabulary);
    return d;
}

void BM_DictationText(benchmark::State& state) {
    const Dictation d = make_dictation();
    const murel::whisper::Transcript transcript{PHRASES.back(), {{PHRASES.back(), 0.0, 6.0, 0.05f, -0.3f}}, "ru", 0.5};
    for (auto _ : state) {
        std::vector<std::string> texts;
        for (std::size_t i = 0; i + 1 < PHRASES.size(); ++i) {
            std::string text = clean_up_chain(PHRASES[i], d.prompt, d.catalogue, d.rules);
            if (!text.empty()) texts.push_back(std::move(text));
        }
        const std::string joined = join_texts(texts, true);
        std::string rest = collapse_repeats(clean_up_chain(PHRASES.back(), d.prompt, d.catalogue, d.rules));
        auto suspect = suspect_tail(rest, joined, transcript, d.catalogue);
        benchmark::DoNotOptimize(suspect);
        texts.push_back(std::move(rest));
        std::string final_text = join_texts(texts, false);
        benchmark::DoNotOptimize(final_text);
    }
    state.counters["per_sentence"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * SENTENCES,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DictationText)->Unit(benchmark::kMicrosecond);

void BM_CleanUpChainOnePhrase(benchmark::State& state) {
    const Dictation d = make_dictation();
    for (auto _ : state) {
        std::string text = clean_up_chain(PHRASES[1], d.prompt, d.catalogue, d.rules);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_CleanUpChainOnePhrase)->Unit(benchmark::kMicrosecond);

// Text of about `bytes` bytes in phrases of about 1 KB, full of ellipses (a hesitant speaker).
std::vector<std::string> hesitant_phrases(std::size_t bytes) {
    const std::string unit = "Итак… ну… Deploy... then wait… ";  // 48 bytes, three ellipses
    std::vector<std::string> phrases;
    std::size_t total = 0;
    while (total < bytes) {
        std::string phrase;
        while (phrase.size() < 1024) phrase += unit;
        total += phrase.size();
        phrases.push_back(std::move(phrase));
    }
    return phrases;
}

// Joining a dictation's pieces (ellipses resolved): should grow linearly with the text.
void BM_JoinTexts(benchmark::State& state) {
    const auto phrases = hesitant_phrases(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string joined = join_texts(phrases, false);
        benchmark::DoNotOptimize(joined);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_JoinTexts)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A whole dictation's phrase contexts: each phrase recorded, then the next phrase's settings
// (the whole text so far as its context). The resolution work should grow linearly with the
// text; what remains per phrase is handing over a copy of the context.
void BM_PhraseContexts(benchmark::State& state) {
    const auto phrases = hesitant_phrases(static_cast<std::size_t>(state.range(0)));
    const RecognitionSettings base = recognition_settings(dictation_config({"ru", "en"}));
    for (auto _ : state) {
        PhraseResults results;
        std::size_t context_bytes = 0;
        for (const std::string& phrase : phrases) {
            results.add_text(phrase);
            const RecognitionSettings settings = phrase_settings(results, base, std::nullopt);
            context_bytes += settings.context->size();
        }
        benchmark::DoNotOptimize(context_bytes);
    }
    state.counters["phrases"] = static_cast<double>(phrases.size());
}
BENCHMARK(BM_PhraseContexts)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
