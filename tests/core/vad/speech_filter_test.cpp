/*
 * Tests fade_edges, which ramps the first and last 240 samples, and speech_filter. speech_filter
 * keeps the stretch of a recording around speech spans given in seconds, zeroes long gaps between
 * them, fades the recording's own edges and shifts the spans onto the kept audio. The ramp input
 * gives each sample a distinct value, so original() can tell which input index a kept sample came
 * from. The expected sizes show a margin of 0.2 s, 3200 samples, on each side of the speech.
 */
#include "core/vad/speech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "frames.h"

namespace murel::core {
namespace {

using testing::kInf;
using testing::kNaN;

// Audio whose sample i holds (i + 1) / 2^20, so every kept sample tells where it came from.
std::vector<float> ramp(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    // (i + 1) / 2^20 is exact in float at these lengths and never zero, so equality checks hold
    // and any zero in the output was written by the filter.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i + 1) / 1048576.0f;
    return out;
}

float original(std::size_t index) { return static_cast<float>(index + 1) / 1048576.0f; }

// Indices of the zero samples in `audio`, as runs [from, to).
std::vector<std::pair<std::size_t, std::size_t>> zero_runs(const std::vector<float>& audio) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        if (audio[i] != 0.0f) continue;
        if (!runs.empty() && runs.back().second == i) runs.back().second = i + 1;
        else runs.emplace_back(i, i + 1);
    }
    return runs;
}

TEST(FadeEdges, LinearRampsOnLongAudioOnly) {
    // Audio of 480 samples or fewer, two ramps' worth, comes back unchanged.
    for (std::size_t n : {0u, 1u, 240u, 480u}) {
        std::vector<float> audio(n, 0.5f);
        EXPECT_EQ(fade_edges(audio), audio) << n;
    }
    std::vector<float> audio(481, 0.5f);
    auto faded = fade_edges(audio);
    ASSERT_EQ(faded.size(), 481u);
    EXPECT_EQ(faded[0], 0.0f);
    EXPECT_EQ(faded[480], 0.0f);
    // The gain is i / 240 from the start and (480 - i) / 240 from the end. So sample 241 gets
    // 239/240, and the middle sample 240 keeps its value.
    EXPECT_FLOAT_EQ(faded[1], 0.5f / 240);
    EXPECT_FLOAT_EQ(faded[239], 0.5f * 239 / 240);
    EXPECT_FLOAT_EQ(faded[241], 0.5f * 239 / 240);
    EXPECT_EQ(faded[240], 0.5f);
    EXPECT_EQ(audio, std::vector<float>(481, 0.5f));
}

TEST(SpeechFilter, NoSpansNoSpeech) {
    auto audio = ramp(3.0);
    EXPECT_FALSE(speech_filter(audio, {}).has_value());
}

TEST(SpeechFilter, EmptyKeptRangeIsNoSpeech) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::vector<SpeechSpan> spans;
    };
    // Even widened by the margins, the span 2.0..1.0 s becomes 1.8 s to 1.2 s, which is still
    // empty.
    const std::vector<Case> cases = {
        {"span after the audio", 16000, {{2.0, 2.5}}},
        {"end far before start", 48000, {{2.0, 1.0}}},
        {"empty audio", 0, {{0.0, 1.0}}},
        {"only NaN ends", 48000, {{1.0, kNaN}}},
    };
    for (const auto& c : cases) {
        std::vector<float> audio(c.samples, 0.25f);
        EXPECT_FALSE(speech_filter(audio, c.spans).has_value()) << c.name;
    }
}

TEST(SpeechFilter, KeepsTheSpeechWithMarginsAndShiftsTheSpans) {
    auto audio = ramp(3.0);
    const std::vector<SpeechSpan> spans = {{1.0, 2.0}};
    auto kept = speech_filter(audio, spans);
    ASSERT_TRUE(kept.has_value());
    // 22400 samples is 0.8 s to 2.2 s, and the spans move back by the 0.8 s cut from the front.
    ASSERT_EQ(kept->audio.size(), 22400u);
    // Samples 12800 .. 35200 of the input, untouched: the fade cannot reach them.
    EXPECT_EQ(kept->audio.front(), original(12800));
    EXPECT_EQ(kept->audio.back(), original(35199));
    EXPECT_TRUE(zero_runs(kept->audio).empty());
    ASSERT_EQ(kept->spans.size(), 1u);
    EXPECT_NEAR(kept->spans[0].first, 0.2, 1e-12);
    EXPECT_NEAR(kept->spans[0].second, 1.2, 1e-12);
}

TEST(SpeechFilter, SpeechAtTheRecordingsEdgesIsFaded) {
    auto audio = ramp(3.0);
    const std::vector<SpeechSpan> spans = {{0.1, 2.9}};
    auto kept = speech_filter(audio, spans);
    ASSERT_TRUE(kept.has_value());
    // Widened by the margins, 0.1..2.9 s reaches both ends of the input. So the whole input is
    // kept, and its first and last 240 samples are ramped.
    ASSERT_EQ(kept->audio.size(), audio.size());
    EXPECT_EQ(kept->audio[0], 0.0f);
    EXPECT_FLOAT_EQ(kept->audio[120], original(120) * 120.0f / 240.0f);
    EXPECT_EQ(kept->audio[240], original(240));
    EXPECT_EQ(kept->audio.back(), 0.0f);
    EXPECT_FLOAT_EQ(kept->audio[audio.size() - 240], original(audio.size() - 240) * 239.0f / 240.0f);
    EXPECT_EQ(kept->spans[0], (SpeechSpan{0.1, 2.9}));  // nothing cut at the start: no shift

    // Kept range starting inside the first 240 samples: the fade reaches into it part of the way.
    const std::vector<SpeechSpan> early = {{0.21, 1.0}};  // starts at sample 160
    auto partly = speech_filter(audio, early);
    ASSERT_TRUE(partly.has_value());
    // The fade follows the position in the recording. Output sample 0 is input sample 160 and gets
    // 160/240, while input 240 (output 80) is untouched.
    EXPECT_FLOAT_EQ(partly->audio[0], original(160) * 160.0f / 240.0f);
    EXPECT_EQ(partly->audio[80], original(240));
    EXPECT_NEAR(partly->spans[0].first, 0.2, 1e-12);
}

TEST(SpeechFilter, SilencesOnlyLongGaps) {
    struct Case {
        const char* name;
        std::vector<SpeechSpan> spans;
        std::size_t kept_from, kept_to;                           // in input samples
        std::vector<std::pair<std::size_t, std::size_t>> zeros;   // in input samples
    };
    // The 1.0 s gap loses 0.2 s of margin on each side and zeroes 1.2 s to 1.8 s; the 0.7 s gap
    // leaves only 0.3 s and is not zeroed. In the enclosing case, the gap runs from 2.0 s, the
    // latest end so far, to 2.9 s, not from 0.9 s.
    const std::vector<Case> cases = {
        {"a 1.0 s gap", {{0.5, 1.0}, {2.0, 2.5}}, 4800, 43200, {{19200, 28800}}},
        {"a 0.7 s gap stays", {{0.5, 1.0}, {1.7, 2.5}}, 4800, 43200, {}},
        {"out of order", {{2.0, 2.5}, {0.5, 1.0}}, 4800, 43200, {{19200, 28800}}},
        {"an enclosing span bridges the gap", {{0.5, 2.0}, {0.6, 0.9}, {2.9, 3.3}}, 4800, 56000, {{35200, 43200}}},
        {"two gaps", {{0.3, 0.5}, {1.5, 1.8}, {3.0, 3.1}}, 1600, 52800, {{11200, 20800}, {32000, 44800}}},
        {"a NaN end is passed over", {{0.5, 1.0}, {0.7, kNaN}, {2.0, 2.5}}, 4800, 43200, {{19200, 28800}}},
    };
    auto audio = ramp(4.0);
    for (const auto& c : cases) {
        auto kept = speech_filter(audio, c.spans);
        ASSERT_TRUE(kept.has_value()) << c.name;
        ASSERT_EQ(kept->audio.size(), c.kept_to - c.kept_from) << c.name;
        std::vector<std::pair<std::size_t, std::size_t>> expected;
        for (auto [a, b] : c.zeros) expected.emplace_back(a - c.kept_from, b - c.kept_from);
        EXPECT_EQ(zero_runs(kept->audio), expected) << c.name;
        // Each sampled nonzero value must be the input sample at the same offset from kept_from:
        // no fade reaches inside, and nothing is moved.
        for (std::size_t i = 0; i < kept->audio.size(); i += 997) {
            if (kept->audio[i] != 0.0f) {
                ASSERT_EQ(kept->audio[i], original(c.kept_from + i)) << c.name << " " << i;
            }
        }
    }
}

TEST(SpeechFilter, SpansAreSortedAndShiftedAllOfThem) {
    auto audio = ramp(3.0);
    const std::vector<SpeechSpan> spans = {{2.0, 2.5}, {0.5, 1.0}, {5.0, 6.0}};
    auto kept = speech_filter(audio, spans);
    ASSERT_TRUE(kept.has_value());
    // The kept audio runs from 0.3 s to the end, so every span, including the one past the end,
    // moves back by 0.3 s.
    EXPECT_EQ(kept->audio.size(), audio.size() - 4800);  // the late span reaches past the end
    ASSERT_EQ(kept->spans.size(), 3u);
    const std::vector<SpeechSpan> expected = {{0.2, 0.7}, {1.7, 2.2}, {4.7, 5.7}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(kept->spans[i].first, expected[i].first, 1e-12) << i;
        EXPECT_NEAR(kept->spans[i].second, expected[i].second, 1e-12) << i;
    }
}

TEST(SpeechFilter, NonFiniteSpanValuesAreAbsorbed) {
    auto audio = ramp(2.0);
    struct Case {
        const char* name;
        std::vector<SpeechSpan> spans;
        std::size_t size;
    };
    // A -inf start keeps audio from sample 0. The NaN start is ignored, but its end of 1.0 s still
    // stretches the kept range to 1.2 s, giving 0.3 s to 1.2 s, or 14400 samples.
    const std::vector<Case> cases = {
        {"start at minus infinity", {{-kInf, 1.0}}, 19200},
        {"end at infinity", {{1.0, kInf}}, 32000 - 12800},
        {"NaN start", {{kNaN, 1.0}, {0.5, 0.8}}, 16000 - 4800 + 3200},
        {"negative start", {{-3.0, 0.5}}, 11200},
    };
    for (const auto& c : cases) {
        auto kept = speech_filter(audio, c.spans);
        ASSERT_TRUE(kept.has_value()) << c.name;
        EXPECT_EQ(kept->audio.size(), c.size) << c.name;
        EXPECT_EQ(kept->spans.size(), c.spans.size()) << c.name;
    }
}

}  // namespace
}  // namespace murel::core
