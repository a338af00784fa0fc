/*
 * Tests how 16 kHz audio is cut into pieces no longer than a limit given in seconds. find_pauses
 * returns ascending sample offsets on 320-sample frame boundaries, and split_at_pauses returns
 * pieces that point into the input between those offsets. Each test carves silence or a quieter
 * stretch into noise or a steady wave at a known place. It then checks where the cut lands, that
 * unusable limits give no cut, and that the pieces cover the audio in order.
 */
#include "core/vad/pause_splitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace murel::core {
namespace {

using Cuts = std::vector<std::size_t>;

std::vector<float> noise(double seconds, float amplitude, std::uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // llround keeps lengths such as 95.55 s exact; truncating the product could lose a sample to
    // rounding.
    std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * 16000)));
    for (auto& v : out) v = amplitude * dist(rng);
    return out;
}

// Every frame the same: an alternating square wave.
std::vector<float> steady(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * 16000)));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (i % 2) ? 0.1f : -0.1f;
    return out;
}

TEST(FindPauses, CutsAtTheLatestQuietestPlaceBeforeTheLimit) {
    // 40 s of speech-like noise with digital silence from 25.0 s to 26.0 s: the smoothed energy
    // is 0 for frames 1257 to 1292 and the tie goes to the latest.
    auto audio = noise(40.0, 0.3f);
    std::fill(audio.begin() + 25 * 16000, audio.begin() + 26 * 16000, 0.0f);
    // The zeros fill frames 1250 to 1299. The cut at 413760 samples, 25.86 s, lies inside them,
    // and the 14.14 s after it fits the limit, so no second cut comes.
    EXPECT_EQ(find_pauses(audio, 28.0), (Cuts{1293 * 320}));
}

TEST(FindPauses, EvenEnergyCutsAtTheLimit) {
    auto audio = steady(60.0);
    // With no quieter place, the cuts fall at 28 s and 56 s, leaving 64000 samples, 4 s, for the
    // last piece.
    EXPECT_EQ(find_pauses(audio, 28.0), (Cuts{448000, 896000}));
    auto pieces = split_at_pauses(audio, 28.0);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 448000u);
    EXPECT_EQ(pieces[1].size(), 448000u);
    EXPECT_EQ(pieces[2].size(), 64000u);
    // The first piece starts at the input's own first sample and the last ends at its end, so the
    // pieces point into the input itself.
    EXPECT_EQ(pieces[0].data(), audio.data());
    EXPECT_EQ(pieces[2].data() + pieces[2].size(), audio.data() + audio.size());
}

TEST(FindPauses, SearchesOnlyTheLastEightSecondsBeforeTheLimit) {
    // A silence at 5 s lies outside the window (20 s .. 28 s); a quieter stretch at 21 s inside it
    // wins over louder audio.
    auto audio = noise(40.0, 0.3f);
    std::fill(audio.begin() + 5 * 16000, audio.begin() + 6 * 16000, 0.0f);
    // Scaled by 0.01, the second from 21 s is 40 dB quieter but not silent.
    for (std::size_t i = 21 * 16000; i < 22 * 16000; ++i) audio[i] *= 0.01f;
    auto cuts = find_pauses(audio, 28.0);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_GT(cuts[0], 21u * 16000);
    EXPECT_LE(cuts[0], 22u * 16000);
}

TEST(FindPauses, NoCutWhenTheLimitIsUnusable) {
    struct Case {
        const char* name;
        double audio_seconds;
        double limit;
    };
    // 0.03 s is 480 samples, under two frames; audio exactly as long as the limit already fits
    // without a cut.
    const std::vector<Case> cases = {
        {"exactly the limit", 28.0, 28.0},
        {"shorter than the limit", 10.0, 28.0},
        {"limit under 640 samples", 10.0, 0.03},
        {"zero limit", 10.0, 0.0},
        {"negative limit", 10.0, -28.0},
        {"NaN limit", 10.0, std::numeric_limits<double>::quiet_NaN()},
        {"infinite limit", 10.0, std::numeric_limits<double>::infinity()},
        {"empty audio", 0.0, 28.0},
    };
    for (const auto& c : cases) {
        auto audio = noise(c.audio_seconds, 0.2f);
        EXPECT_TRUE(find_pauses(audio, c.limit).empty()) << c.name;
        auto pieces = split_at_pauses(audio, c.limit);
        ASSERT_EQ(pieces.size(), 1u) << c.name;
        EXPECT_EQ(pieces[0].size(), audio.size()) << c.name;
    }
}

TEST(FindPauses, SmallestLimitCutsEveryTwoFrames) {
    auto audio = noise(0.2, 0.2f);  // 3200 samples
    audio.resize(3300, 0.0f);
    // The 3300 samples are ten frames and a 100-sample remainder. Cuts every 640 samples up to
    // 3200 leave a last piece of 100 samples, so no sixth cut comes.
    EXPECT_EQ(find_pauses(audio, 0.04), (Cuts{640, 1280, 1920, 2560, 3200}));
}

TEST(SplitAtPauses, PiecesCoverTheAudioWithinTheLimit) {
    struct Case {
        double seconds;
        double limit;
    };
    const std::vector<Case> cases = {{30.1, 28.0}, {57.3, 28.0}, {600.0, 28.0}, {95.55, 7.5}, {3.0, 0.5}, {28.0 + 1.0 / 16000, 28.0}};
    std::uint32_t seed = 11;
    for (const auto& c : cases) {
        // Noise with random louder and quieter stretches, plus a remainder that is not a whole frame.
        auto audio = noise(c.seconds, 0.2f, seed++);
        std::mt19937 rng(seed);
        for (std::size_t at = 0; at < audio.size(); at += 4000) {
            float gain = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
            for (std::size_t i = at; i < std::min(audio.size(), at + 4000); ++i) audio[i] *= gain;
        }
        const auto limit = static_cast<std::size_t>(c.limit * 16000);
        auto cuts = find_pauses(audio, c.limit);
        EXPECT_FALSE(cuts.empty()) << c.seconds;
        std::size_t previous = 0;
        for (auto cut : cuts) {
            EXPECT_EQ(cut % 320, 0u) << c.seconds;
            EXPECT_GT(cut, previous) << c.seconds;
            EXPECT_LT(cut, audio.size()) << c.seconds;
            previous = cut;
        }
        auto pieces = split_at_pauses(audio, c.limit);
        ASSERT_EQ(pieces.size(), cuts.size() + 1) << c.seconds;
        const float* expect_at = audio.data();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].data(), expect_at) << c.seconds << " piece " << i;
            EXPECT_LE(pieces[i].size(), limit) << c.seconds << " piece " << i;
            EXPECT_FALSE(pieces[i].empty()) << c.seconds << " piece " << i;
            // The window reaches back at most 400 frames from the limit.
            if (i + 1 < pieces.size() && limit > 400 * 320 + 640) {
                // 400 frames plus two is 128640 samples, so only the 28 s limits reach this check.
                // There each piece before the last holds at least 448000 - 128320 = 319680
                // samples.
                EXPECT_GE(pieces[i].size(), limit - 401 * 320) << c.seconds << " piece " << i;
            }
            expect_at += pieces[i].size();
        }
        EXPECT_EQ(expect_at, audio.data() + audio.size()) << c.seconds;
    }
}

TEST(FindPauses, NonFiniteSamplesCountAsSilence) {
    auto audio = noise(40.0, 0.3f);
    std::fill(audio.begin() + 25 * 16000, audio.begin() + 26 * 16000, std::numeric_limits<float>::quiet_NaN());
    audio[25 * 16000 + 7] = std::numeric_limits<float>::infinity();
    // The result is the same cut as with zeros in that second.
    EXPECT_EQ(find_pauses(audio, 28.0), (Cuts{1293 * 320}));
}

}  // namespace
}  // namespace murel::core
