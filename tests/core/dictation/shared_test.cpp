/*
 * Tests the shared dictation state without a session: how progress is published, how the state is
 * built from a config, and the text clean-up in post_process. Each test builds its state through
 * make_shared_state, with a scripted recognizer and a fake clock that these tests never call.
 */
#include "core/dictation/shared.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scripted.h"

namespace murel::core {
namespace {

using namespace testing;

SharedState make_shared_state(std::optional<std::vector<std::string>> languages = std::nullopt,
                              std::vector<VocabularyEntry> vocabulary = {}) {
    // Starts from default_config and overrides only the languages and the vocabulary.
    DictationConfig config = default_config();
    config.languages = std::move(languages);
    config.vocabulary = std::move(vocabulary);
    return make_dictation_shared(std::make_shared<ScriptedRecognizer>(), std::move(config), std::make_shared<FakeClock>());
}

TEST(PublishProgress, OnlyRisesAndStaysWithin0And1) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> published;
        float expected;
    };
    // Progress only rises and is clamped. A lower value, NaN or infinity keeps the previous one,
    // 1.7 becomes 1, and −3 or −0.0 never make it negative.
    const Case cases[] = {
        {{0.4, 0.3}, 0.4f},
        {{1.7}, 1.0f},
        {{nan}, 0.0f},
        {{0.2, nan}, 0.2f},
        {{0.2, inf}, 0.2f},
        {{0.5, -0.0}, 0.5f},
        {{-3.0}, 0.0f},
        {{0.1, 0.6, 0.5, 0.9}, 0.9f},
    };
    for (const auto& c : cases) {
        auto shared = make_shared_state();
        // finishing is set first because nothing is published while recording.
        shared->finishing = true;
        for (double x : c.published) publish_progress(*shared, x);
        EXPECT_EQ(shared->progress->load(), c.expected) << c.published.size();
        EXPECT_FALSE(std::signbit(shared->progress->load()));
    }
}

TEST(PublishProgress, NothingBeforeFinishingOrAfterACancel) {
    auto shared = make_shared_state();
    publish_progress(*shared, 0.5);
    EXPECT_EQ(shared->progress->load(), 0.0f);  // still recording
    shared->finishing = true;
    publish_progress(*shared, 0.5);
    shared->cancelled = true;
    publish_progress(*shared, 0.9);
    EXPECT_EQ(shared->progress->load(), 0.5f);
}

TEST(DictationShared, BuiltFromTheConfig) {
    // Languages are trimmed, lower-cased and deduplicated in first-seen order. With two languages
    // no single one is fixed, and the prompt is the built-in one.
    auto shared = make_shared_state(std::vector<std::string>{" RU ", "ru", "En"});
    EXPECT_EQ(shared->settings.languages, (std::vector<std::string>{"ru", "en"}));
    EXPECT_EQ(shared->settings.language, std::nullopt);
    EXPECT_EQ(shared->prompt, std::string(BUILTIN_PROMPT));
    EXPECT_EQ(shared->catalogue, load_catalogue());
    EXPECT_EQ(shared->progress->load(), 0.0f);
    EXPECT_FALSE(shared->cancelled);
    EXPECT_FALSE(shared->finishing);
    EXPECT_TRUE(shared->results.lock()->texts.empty());
}

TEST(PostProcess, RunsEveryCleanUpStepInOrder) {
    // The vocabulary entry maps "github" to "GitHub", and Russian is included so the catalogue
    // phrases apply.
    auto shared = make_shared_state(std::vector<std::string>{"ru", "en"}, {VocabularyEntry{"github", "GitHub"}});
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"— Залей на github [музыка] .", "Залей на GitHub."},                       // dash, note, spacing, vocabulary
        {"Pull request. Залей на github.", "Залей на GitHub."},                       // prompt echo
        {"Готово. Спасибо за внимание.", "Готово."},                                 // trailing catalogue phrase
        {"«Привет».", "Привет."},                                                    // wrapping quotes
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(post_process(*shared, c.in), c.out) << c.in;
}

}  // namespace
}  // namespace murel::core
