#include "core/vad/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "frames.h"

namespace murel::core {
namespace {

using testing::frames_at;
using testing::repeat;
using Cuts = std::vector<std::uint64_t>;

constexpr double kQuiet = -70.0;  // room noise
constexpr double kLoud = -20.0;   // speech
constexpr double kZero = -120.0;  // digital silence

Cuts feed_all(PhraseChunker& chunker, const std::vector<float>& audio) { return chunker.chunk_cuts(audio); }

// Feeds frame by frame; returns the index of the frame whose call returned each cut.
std::vector<std::pair<std::size_t, std::uint64_t>> feed_frames(PhraseChunker& chunker, const std::vector<float>& audio) {
    std::vector<std::pair<std::size_t, std::uint64_t>> out;
    for (std::size_t f = 0; f * 320 < audio.size(); ++f) {
        std::span<const float> frame(audio.data() + f * 320, std::min<std::size_t>(320, audio.size() - f * 320));
        for (auto cut : chunker.chunk_cuts(frame)) out.emplace_back(f, cut);
    }
    return out;
}

TEST(PhraseChunker, FrameLengthFromTheTuning) {
    struct Case {
        double seconds;
        std::size_t samples;
    };
    const std::vector<Case> cases = {
        {0.02, 320},
        {0.001, 16},
        {0.0, 1},
        {-0.02, 1},
        {1e-9, 1},
        {std::numeric_limits<double>::quiet_NaN(), 1},
        {std::numeric_limits<double>::infinity(), 1},
    };
    for (const auto& c : cases) {
        ChunkerTuning tuning;
        tuning.frame_seconds = c.seconds;
        EXPECT_EQ(PhraseChunker(tuning).frame_samples(), c.samples) << c.seconds;
    }
}

TEST(PhraseChunker, PauseCutInTheMiddleOfTheSilence) {
    // Room noise, exactly 3.0 s of speech (150 frames), then digital silence.
    std::vector<double> levels;
    repeat(levels, 25, kQuiet);
    repeat(levels, 150, kLoud);
    repeat(levels, 30, kZero);
    PhraseChunker chunker;
    auto cuts = feed_frames(chunker, frames_at(levels));
    const std::uint64_t silence = 175 * 320;
    ASSERT_EQ(cuts.size(), 1u);
    // The 17th silent frame makes 0.34 s of silence, the 18th 0.36 s: the cut comes with it.
    EXPECT_EQ(cuts[0].first, 175u + 17u);
    EXPECT_EQ(cuts[0].second, silence + 5760 / 2);
    EXPECT_EQ(chunker.last_cut(), silence + 2880);
    EXPECT_EQ(chunker.speech_frames(), 0u);
    EXPECT_EQ(chunker.last_speech_end(), silence);
    EXPECT_EQ(chunker.position(), levels.size() * 320);
}

TEST(PhraseChunker, NotEnoughSpeechCarriesOverToTheNextPause) {
    // 2.5 s of speech, a 1 s pause (no cut: too little speech), 0.5 s more speech, a pause.
    std::vector<double> levels;
    repeat(levels, 25, kQuiet);
    repeat(levels, 125, kLoud);
    repeat(levels, 50, kQuiet);
    PhraseChunker chunker;
    EXPECT_TRUE(feed_all(chunker, frames_at(levels)).empty());
    EXPECT_EQ(chunker.speech_frames(), 125u);
    EXPECT_EQ(chunker.last_speech_end(), 150u * 320);

    std::vector<double> more;
    repeat(more, 25, kLoud);
    repeat(more, 20, kQuiet);
    auto cuts = feed_all(chunker, frames_at(more));
    const std::uint64_t silence = (200 + 25) * 320;
    EXPECT_EQ(cuts, (Cuts{silence + 2880}));
}

TEST(PhraseChunker, SpeechJustShortOfTheMinimumIsNotCut) {
    std::vector<double> levels;
    repeat(levels, 25, kQuiet);
    repeat(levels, 149, kLoud);
    repeat(levels, 60, kZero);
    PhraseChunker chunker;
    EXPECT_TRUE(feed_all(chunker, frames_at(levels)).empty());
    EXPECT_EQ(chunker.speech_frames(), 149u);
}

// Continuous speech with 40 ms dips (never a pause): 10 loud frames, 2 quiet ones, repeated. The
// dips keep the noise floor at the quiet level.
std::vector<double> dipped_speech(std::size_t frames) {
    std::vector<double> levels;
    for (std::size_t i = 0; i < frames; ++i) levels.push_back(i % 12 >= 10 ? kQuiet : kLoud);
    return levels;
}

TEST(PhraseChunker, ForcedCutAtTheLongestQuietRunOfTheLastTenSeconds) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> quiet_runs;  // (first frame, length) overrides
        std::uint64_t cut;
    };
    // The forced cut comes on frame 1249 (25 s); its window starts at frame 750.
    const std::vector<Case> cases = {
        {"equal runs: the earliest in the window, its second frame", {}, 755u * 320},
        {"a longer run wins", {{1000, 3}}, 1001u * 320},
        {"the middle of an even run", {{1000, 4}}, 1002u * 320},
        {"two equal longest runs: the earlier", {{1105, 4}, {901, 4}}, 903u * 320},
        {"a run before the window does not count", {{740, 6}, {1105, 3}}, 1106u * 320},
    };
    for (const auto& c : cases) {
        auto levels = dipped_speech(1300);  // 26 s
        for (auto [first, length] : c.quiet_runs)
            for (std::size_t i = first; i < first + length; ++i) levels[i] = kQuiet;
        PhraseChunker chunker;
        auto cuts = feed_frames(chunker, frames_at(levels));
        ASSERT_EQ(cuts.size(), 1u) << c.name;
        EXPECT_EQ(cuts[0].first, 1249u) << c.name;
        EXPECT_EQ(cuts[0].second, c.cut) << c.name;
        // The frames after the cut stay for the next phrase; speech counting starts again.
        EXPECT_EQ(chunker.speech_frames(), static_cast<std::uint64_t>(
                                               std::count(levels.begin() + 1250, levels.end(), kLoud)))
            << c.name;
    }
}

TEST(PhraseChunker, ForcedCutAtTheQuietestFrameWhenNothingIsQuiet) {
    // One second of digital silence, then 25 s of loud sound: the floor is still creeping up from
    // -120 dB when the cut is forced, so no frame of the window is below the quiet threshold.
    std::vector<double> levels;
    repeat(levels, 50, kZero);
    repeat(levels, 1250, -10.0);
    levels[800] = -18.0;
    levels[1100] = -18.0;
    levels[900] = -15.0;
    PhraseChunker chunker;
    auto cuts = feed_frames(chunker, frames_at(levels));
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].first, 1249u);
    EXPECT_EQ(cuts[0].second, 800u * 320);
}

TEST(PhraseChunker, ForcedCutWithAnEmptyWindowFallsAtTheCurrentPosition) {
    for (double window : {0.001, 0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        ChunkerTuning tuning;
        tuning.force_after_seconds = 2.0;
        tuning.force_window_seconds = window;
        PhraseChunker chunker(tuning);
        auto cuts = feed_all(chunker, frames_at(dipped_speech(250)));
        EXPECT_EQ(cuts, (Cuts{100u * 320, 200u * 320})) << window;
    }
}

TEST(PhraseChunker, PartialFrameOnlyWaits) {
    PhraseChunker chunker;
    std::vector<float> loud(319, 0.5f);
    EXPECT_TRUE(chunker.chunk_cuts(loud).empty());
    EXPECT_EQ(chunker.pending_samples(), 319u);
    EXPECT_EQ(chunker.position(), 0u);
    EXPECT_EQ(chunker.speech_frames(), 0u);
    EXPECT_FALSE(chunker.vad().floor().has_value());
    EXPECT_TRUE(chunker.chunk_cuts(std::vector<float>(2, 0.5f)).empty());
    EXPECT_EQ(chunker.pending_samples(), 1u);
    EXPECT_EQ(chunker.position(), 320u);
}

TEST(PhraseChunker, NonFiniteSamplesCountAsSilence) {
    // Speech whose frames are each half NaN/infinite still reads as speech at a level 3 dB lower,
    // and frames made only of non-finite samples are digital silence.
    std::vector<double> levels;
    repeat(levels, 25, kQuiet);
    repeat(levels, 150, kLoud);
    repeat(levels, 30, kZero);
    auto audio = frames_at(levels);
    for (std::size_t f = 25; f < 175; ++f)
        for (std::size_t i = 0; i < 160; ++i) audio[f * 320 + i * 2] = (i % 2) ? std::numeric_limits<float>::infinity()
                                                                                 : std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 175 * 320; i < audio.size(); ++i) audio[i] = std::numeric_limits<float>::quiet_NaN();
    PhraseChunker chunker;
    EXPECT_EQ(feed_all(chunker, audio), (Cuts{175u * 320 + 2880}));
}

// Speech-like audio of 60 s: loud noise bursts, short and long pauses, a long unbroken stretch.
std::vector<float> varied_recording() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> audio;
    auto add = [&](double seconds, float amplitude) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * 16000); ++i) audio.push_back(amplitude * dist(rng));
    };
    add(0.5, 0.0005f);
    for (int i = 0; i < 6; ++i) {
        add(1.3 + 0.2 * i, 0.2f);
        add(0.12, 0.0005f);
        add(2.1, 0.3f);
        add(0.6, 0.0005f);
    }
    for (int i = 0; i < 120; ++i) {
        add(0.23, 0.25f);
        add(0.05, 0.001f);
    }
    add(1.0, 0.0005f);
    return audio;
}

TEST(PhraseChunker, CutsDoNotDependOnHowSamplesAreDelivered) {
    const auto audio = varied_recording();
    PhraseChunker whole;
    const Cuts expected = whole.chunk_cuts(audio);
    ASSERT_GE(expected.size(), 4u);  // pause cuts and a forced cut
    for (std::size_t block : {1u, 7u, 240u, 320u, 333u, 4800u}) {
        PhraseChunker chunker;
        Cuts cuts;
        for (std::size_t at = 0; at < audio.size(); at += block) {
            auto part = std::span<const float>(audio).subspan(at, std::min(block, audio.size() - at));
            for (auto c : chunker.chunk_cuts(part)) cuts.push_back(c);
        }
        EXPECT_EQ(cuts, expected) << block;
        EXPECT_EQ(chunker.position(), whole.position()) << block;
        EXPECT_EQ(chunker.last_speech_end(), whole.last_speech_end()) << block;
        EXPECT_EQ(chunker.speech_frames(), whole.speech_frames()) << block;
        EXPECT_EQ(chunker.pending_samples(), whole.pending_samples()) << block;
    }
    EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()));
}

TEST(PhraseChunker, SpeechSecondsFollowTheFrameLength) {
    ChunkerTuning tuning;
    tuning.frame_seconds = 0.01;  // 160-sample frames
    PhraseChunker chunker(tuning);
    std::vector<float> audio(160 * 10, 0.0f);
    auto loud = std::vector<float>(160 * 40, 0.3f);
    audio.insert(audio.end(), loud.begin(), loud.end());
    chunker.chunk_cuts(audio);
    EXPECT_EQ(chunker.speech_frames(), 40u);
    EXPECT_DOUBLE_EQ(chunker.speech_seconds(), 0.4);
    EXPECT_EQ(chunker.last_speech_end(), 50u * 160);
}

}  // namespace
}  // namespace murel::core
