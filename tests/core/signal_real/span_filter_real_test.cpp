// The speech span filter with the spans of the real voice detector, on generated speech laid
// between stretches of room noise at known places.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/vad/speech.h"
#include "speech.h"
#include "whisper/backend.h"
#include "test_paths.h"

namespace murel::core {
namespace {

using Range = std::pair<std::size_t, std::size_t>;

constexpr double kRoom = 0.0015;  // uniform room noise, about -62 dB
const std::string kFirst = "The quick brown fox jumps over the lazy dog";
const std::string kSecond = "Then it ran away into the forest";

class SpanFilterReal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto engine = whisper::load_engine(murel::test::test_model(), true);
        ASSERT_TRUE(engine.has_value()) << engine.error().display();
        auto detector = whisper::load_detector(**engine,
                                               std::filesystem::path(murel::test::shared_fixtures()) / "ggml-silero-v5.1.2.bin");
        ASSERT_TRUE(detector.has_value()) << detector.error().display();
        engine_ = *engine;
    }
    static void TearDownTestSuite() { engine_.reset(); }

    static std::vector<SpeechSpan> spans_of(const std::vector<float>& audio) {
        auto spans = engine_->speech_spans(audio);
        EXPECT_TRUE(spans.has_value());
        return spans.value_or(std::vector<SpeechSpan>{});
    }

    static inline whisper::EnginePtr engine_;
};

std::size_t at(double seconds) { return static_cast<std::size_t>(std::llround(seconds * 16000)); }

// Where the kept audio starts in the input: the shift of the first sorted span.
std::size_t kept_offset(const std::vector<SpeechSpan>& input, const FilteredSpeech& kept) {
    double first = std::min_element(input.begin(), input.end())->first;
    return at(first - kept.spans.front().first);
}

// Zero runs of at least 0.1 s in the audio, in its own positions.
std::vector<Range> silenced(const std::vector<float>& audio) {
    std::vector<Range> runs;
    std::size_t start = 0;
    bool in_run = false;
    for (std::size_t i = 0; i <= audio.size(); ++i) {
        bool zero = i < audio.size() && audio[i] == 0.0f;
        if (zero && !in_run) start = i;
        if (!zero && in_run && i - start >= 1600) runs.emplace_back(start, i);
        in_run = zero;
    }
    return runs;
}

TEST_F(SpanFilterReal, KeepsBothSentencesAndSilencesTheLongPause) {
    std::vector<float> audio;
    test::append(audio, test::noise(1.0, kRoom, 1));
    auto first = test::append(audio, test::speak(kFirst));
    auto pause = test::append(audio, test::noise(2.0, kRoom, 2));
    auto second = test::append(audio, test::speak(kSecond));
    test::append(audio, test::noise(1.0, kRoom, 3));

    auto spans = spans_of(audio);
    ASSERT_GE(spans.size(), 2u);
    auto kept = speech_filter(audio, spans);
    ASSERT_TRUE(kept.has_value());
    const std::size_t offset = kept_offset(spans, *kept);
    const std::size_t end = offset + kept->audio.size();

    // The kept stretch starts shortly before the first sentence and ends shortly after the second.
    EXPECT_LE(offset, first.first);
    EXPECT_GE(offset + at(0.5), first.first);
    EXPECT_GE(end, second.second - at(0.4));
    EXPECT_LE(end, second.second + at(0.5));

    // The speech itself is kept as it was.
    for (auto [from, to] : {first, second}) {
        for (std::size_t i = from + at(0.1); i + at(0.4) < to; i += 37)
            ASSERT_EQ(kept->audio[i - offset], audio[i]) << i / 16000.0 << " s";
    }

    // One silenced stretch, inside the pause and covering most of it.
    auto runs = silenced(kept->audio);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(runs[0].first + offset, first.second - at(0.4));
    EXPECT_LE(runs[0].second + offset, pause.second);
    EXPECT_GE(runs[0].second - runs[0].first, at(1.2));

    // The shifted spans are where the detector finds the speech in the kept audio.
    auto again = spans_of(kept->audio);
    ASSERT_FALSE(again.empty());
    EXPECT_NEAR(again.front().first, kept->spans.front().first, 0.15);
    EXPECT_NEAR(again.back().second, kept->spans.back().second, 0.3);
}

TEST_F(SpanFilterReal, ShortPauseBetweenWordsIsNotSilenced) {
    std::vector<float> audio;
    test::append(audio, test::noise(0.6, kRoom, 4));
    test::append(audio, test::speak("Open the window"));
    test::append(audio, test::noise(0.15, kRoom, 5));
    test::append(audio, test::speak("and close the door"));
    test::append(audio, test::noise(0.6, kRoom, 6));

    auto spans = spans_of(audio);
    ASSERT_FALSE(spans.empty());
    // Precondition on the detector: it hears no gap longer than 0.8 s here.
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i].first - spans[i - 1].second, 0.8);
    auto kept = speech_filter(audio, spans);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(silenced(kept->audio).empty());
}

TEST_F(SpanFilterReal, RoomNoiseAloneIsNoSpeech) {
    for (const auto& audio : {test::noise(3.0, kRoom, 7), test::silence(2.0)}) {
        auto spans = spans_of(audio);
        EXPECT_TRUE(spans.empty());
        EXPECT_FALSE(speech_filter(audio, spans).has_value());
    }
}

TEST_F(SpanFilterReal, SpeechAtTheVeryStartIsFadedIn) {
    std::vector<float> audio = test::speak(kSecond);
    test::append(audio, test::noise(1.0, kRoom, 8));
    // espeak starts speaking within a few milliseconds.
    auto spans = spans_of(audio);
    ASSERT_FALSE(spans.empty());
    ASSERT_LT(std::min_element(spans.begin(), spans.end())->first, 0.2);
    auto kept = speech_filter(audio, spans);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->spans.front(), *std::min_element(spans.begin(), spans.end()));  // no shift
    EXPECT_EQ(kept->audio[0], 0.0f);
    for (std::size_t i = 1; i < 240; i += 7) EXPECT_FLOAT_EQ(kept->audio[i], audio[i] * (static_cast<float>(i) / 240.0f)) << i;
    EXPECT_EQ(kept->audio[240], audio[240]);
}

}  // namespace
}  // namespace murel::core
