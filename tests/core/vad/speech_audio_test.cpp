// The energy rules on generated speech laid between stretches of room noise at known places.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/vad/pause_splitter.h"
#include "core/vad/chunker.h"
#include "core/vad/energy.h"
#include "core/vad/trimmer.h"
#include "speech.h"

namespace murel::core {
namespace {

using Range = std::pair<std::size_t, std::size_t>;

constexpr double kRoom = 0.0015;  // uniform room noise, about -62 dB

const std::vector<std::string> kSentences = {
    "The quick brown fox jumps over the lazy dog near the river bank",
    "Please send the quarterly report to the finance team before Friday",
    "We will meet again tomorrow morning to talk about the new design",
    "The weather has been unusually warm for this time of the year",
    "Remember to water the plants while I am away on holiday next week",
    "Every evening the old man walks his dog along the quiet street",
};

// The end of the last frame of `speech` louder than -45 dB, relative to its start.
std::size_t audible_end(const std::vector<float>& speech) {
    auto levels = frame_levels(speech);
    for (std::size_t i = levels.size(); i-- > 0;)
        if (levels[i] > -45.0f) return (i + 1) * 320;
    return 0;
}

bool inside(std::size_t at, const std::vector<Range>& ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return at >= r.first && at <= r.second; });
}

TEST(SpeechAudio, PhraseCutsFallInThePausesBetweenSentences) {
    std::vector<float> audio;
    std::vector<Range> pauses;
    test::append(audio, test::noise(0.5, kRoom, 1));
    for (std::size_t i = 0; i < 4; ++i) {
        auto speech = test::speak(kSentences[i]);
        auto [from, to] = test::append(audio, speech);
        auto pause = test::append(audio, test::noise(0.8, kRoom, 10 + static_cast<std::uint32_t>(i)));
        // The pause as heard: from the end of the audible speech to the start of the next sentence.
        pauses.emplace_back(from + audible_end(speech), pause.second);
    }
    PhraseChunker chunker;
    std::vector<std::uint64_t> cuts;
    for (std::size_t at = 0; at < audio.size(); at += 240) {  // blocks as the microphone delivers them
        auto block = std::span<const float>(audio).subspan(at, std::min<std::size_t>(240, audio.size() - at));
        for (auto cut : chunker.chunk_cuts(block)) cuts.push_back(cut);
    }
    // Every sentence holds more than 3 s of speech, so each pause between them makes a cut.
    ASSERT_EQ(cuts.size(), 4u);
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        EXPECT_TRUE(inside(cuts[i], pauses)) << "cut " << i << " at " << cuts[i] / 16000.0 << " s";
        EXPECT_LT(cuts[i], pauses[i].second) << i;
    }
}

TEST(SpeechAudio, TrimTailKeepsTheSpeechAndDropsTheRoom) {
    for (const auto& sentence : {kSentences[0], kSentences[3]}) {
        auto speech = test::speak(sentence);
        std::vector<float> audio = speech;
        test::append(audio, test::noise(3.0, kRoom, 5));
        auto kept = trim_tail(audio);
        ASSERT_TRUE(kept.has_value()) << sentence;
        std::size_t end = audible_end(speech);
        EXPECT_GE(*kept, end + 4800) << sentence;
        EXPECT_LE(*kept, speech.size() + 4800) << sentence;
        // Room noise alone is not worth recognising.
        EXPECT_FALSE(trim_tail(test::noise(3.0, kRoom, 6)).has_value());
    }
}

TEST(SpeechAudio, SpeechRatioTellsSpeechFromRoomNoise) {
    std::vector<float> audio;
    auto room = test::append(audio, test::noise(2.0, kRoom, 7));
    auto speech = test::append(audio, test::speak(kSentences[1]));
    test::append(audio, test::noise(2.0, kRoom, 8));
    double speech_from = speech.first / 16000.0, speech_to = speech.second / 16000.0;
    EXPECT_GT(speech_ratio(audio, speech_from, speech_to), 0.6);
    EXPECT_LT(speech_ratio(audio, room.first / 16000.0, room.second / 16000.0 - 0.1), 0.05);
}

TEST(SpeechAudio, LongRecordingsSplitBetweenWords) {
    std::vector<float> audio;
    std::vector<Range> gaps;
    for (std::size_t round = 0; audio.size() < 70 * 16000; ++round) {
        auto speech = test::speak(kSentences[round % kSentences.size()]);
        auto [from, to] = test::append(audio, speech);
        auto gap = test::append(audio, test::noise(0.6, kRoom, 20 + static_cast<std::uint32_t>(round)));
        gaps.emplace_back(from + audible_end(speech), gap.second);
    }
    auto cuts = find_pauses(audio, 28.0);
    ASSERT_GE(cuts.size(), 2u);
    for (auto cut : cuts) {
        // The frames on both sides of a cut are quiet: no word is cut in half.
        float before = frame_level(std::span<const float>(audio).subspan(cut - 320, 320));
        float after = frame_level(std::span<const float>(audio).subspan(cut, 320));
        EXPECT_LT(before, -50.0f) << cut / 16000.0;
        EXPECT_LT(after, -50.0f) << cut / 16000.0;
    }
    for (const auto& piece : split_at_pauses(audio, 28.0)) EXPECT_LE(piece.size(), 28u * 16000);
}

}  // namespace
}  // namespace murel::core
