/*
 * Tests trim_tail and speech_ratio. trim_tail returns how many samples to keep once quiet audio at
 * the end is dropped, or nothing when no frame is loud. speech_ratio gives the share of frames in
 * a time range that are louder than a floor. frames_at gives each 320-sample frame an exact level
 * in dB. The cases fix the rules: trim_tail keeps up to the last frame above a threshold of 15 dB
 * over the quietest frame, held between -55 and -35 dB, plus a 4800-sample tail where the audio
 * has one. speech_ratio counts frames more than 6 dB above the tenth-percentile level, raised to
 * at least -70 dB.
 */
#include "core/vad/trimmer.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "frames.h"

namespace murel::core {
namespace {

using testing::frames_at;
using testing::repeat;

using testing::kInf;
using testing::kNaN;

std::vector<float> with_tail(std::vector<float> audio, std::size_t extra, float value) {
    audio.insert(audio.end(), extra, value);
    return audio;
}

TEST(TrimTail, KeepsSpeechAndAShortTail) {
    struct Case {
        const char* name;
        std::vector<float> audio;
        std::optional<std::size_t> kept;
    };
    std::vector<double> speech_then_room, quiet_room, last_loud, noisy_room, floor_bound, mid, mid_below, tiny_last;
    // The threshold is -70 + 15 = -55, so 32000 samples of speech are kept, plus 4800 samples, 0.3
    // s.
    repeat(speech_then_room, 100, -20.0);
    repeat(speech_then_room, 150, -70.0);
    repeat(quiet_room, 50, -10.0);  // the quietest frame is -30 dB: the threshold is held at -35
    repeat(quiet_room, 100, -30.0);
    // With the last frame loud, nothing is trimmed: the whole 25 frames are kept, and a part-frame
    // remainder after them is kept too.
    repeat(last_loud, 20, -70.0);
    repeat(last_loud, 5, -20.0);
    repeat(noisy_room, 30, -10.0);
    repeat(noisy_room, 30, -36.0);  // quietest -36: threshold min(-21, -35) = -35, -36 stays out
    repeat(floor_bound, 40, -120.0);  // threshold max(-105, -55) = -55
    floor_bound.push_back(-54.0);
    repeat(floor_bound, 40, -56.0);
    repeat(mid, 40, -60.0);  // threshold -45
    mid.push_back(-44.0);
    repeat(mid, 40, -46.0);
    repeat(mid_below, 40, -60.0);
    repeat(mid_below, 40, -46.0);
    repeat(tiny_last, 30, -70.0);
    // -54.9 lies just above the -55 threshold set by the -70 frames, so the final frame counts as
    // loud.
    tiny_last.push_back(-54.9);
    const std::vector<Case> cases = {
        {"shorter than a frame", std::vector<float>(319, 0.5f), std::nullopt},
        {"digital silence", std::vector<float>(5 * 16000, 0.0f), std::nullopt},
        {"2 s speech, 3 s room", frames_at(speech_then_room), 100 * 320 + 4800},
        {"noisy room: upper bound", frames_at(quiet_room), 150 * 320},
        {"noisy room: quieter frames are silence", frames_at(noisy_room), 30 * 320 + 4800},
        {"last frame loud: the whole audio", frames_at(last_loud), 25 * 320},
        {"last frame loud, remainder kept", with_tail(frames_at(last_loud), 100, 0.0f), 25 * 320 + 100},
        {"remainder is never examined", with_tail(frames_at(speech_then_room), 300, 1.0f), 100 * 320 + 4800},
        {"lower bound -55", frames_at(floor_bound), 41 * 320 + 4800},
        {"15 dB over the quietest", frames_at(mid), 41 * 320 + 4800},
        {"nothing reaches 15 dB over the quietest", frames_at(mid_below), std::nullopt},
        {"a loud last frame after room noise", frames_at(tiny_last), 31 * 320},
    };
    // In the remainder case, the 300 samples of 1.0 are not a whole frame, so they leave the
    // speech-then-room result unchanged.
    for (const auto& c : cases) EXPECT_EQ(trim_tail(c.audio), c.kept) << c.name;
}

TEST(SpeechRatio, DegenerateInputsGiveZero) {
    auto audio = frames_at(std::vector<double>(50, -20.0));
    // NaN or infinite ends give 0 rather than a range.
    EXPECT_EQ(speech_ratio(audio, kNaN, 1.0), 0.0);
    EXPECT_EQ(speech_ratio(audio, 0.0, kInf), 0.0);
    EXPECT_EQ(speech_ratio(audio, -kInf, 1.0), 0.0);
    // 319 samples hold no whole frame.
    EXPECT_EQ(speech_ratio(std::vector<float>(319, 0.5f), 0.0, 1.0), 0.0);
    EXPECT_EQ(speech_ratio(audio, 0.8, 0.2), 0.0);    // to before from
    EXPECT_EQ(speech_ratio(audio, 2.0, 3.0), 0.0);    // after the audio
    EXPECT_EQ(speech_ratio(audio, -1.0, -0.01), 0.0); // before the audio
}

TEST(SpeechRatio, ShareOfFramesAboveTheFloor) {
    // 2 s of room noise at -60 dB with loud frames placed per case; the range 0.5 s .. 1.0 s covers
    // frames 25 to 50 inclusive (26 frames).
    struct Case {
        const char* name;
        std::vector<std::size_t> loud;
        double from, to;
        double ratio;
    };
    // 0.5 s is the start of frame 25 and 1.0 s the start of frame 50, and the frame holding the
    // end is counted.
    std::vector<std::size_t> range(26);
    for (std::size_t i = 0; i < 26; ++i) range[i] = 25 + i;
    // 0.03 s and 0.05 s fall inside frames 1 and 2, giving two frames. 1.8 s to 5.0 s is clipped
    // to frames 90 to 99, and -1.0 s to 0.1 s covers frames 0 to 5.
    const std::vector<Case> cases = {
        {"every frame of the range", range, 0.5, 1.0, 1.0},
        {"only the neighbours", {24, 51}, 0.5, 1.0, 0.0},
        {"the frame holding the end", {50}, 0.5, 1.0, 1.0 / 26},
        {"the first frame", {25}, 0.5, 1.0, 1.0 / 26},
        {"mid-frame times", {1, 3}, 0.03, 0.05, 1.0 / 2},
        {"a range past the end is clipped", {90, 99}, 1.8, 5.0, 2.0 / 10},
        {"a range starting before zero", {0}, -1.0, 0.1, 1.0 / 6},
    };
    for (const auto& c : cases) {
        std::vector<double> levels(100, -60.0);
        for (auto i : c.loud) levels[i] = -30.0;
        // The floor here is -60, so the -30 frames count and the -60 frames do not.
        EXPECT_DOUBLE_EQ(speech_ratio(frames_at(levels), c.from, c.to), c.ratio) << c.name;
    }
}

TEST(SpeechRatio, FloorIsTheTenthPercentileRaisedToMinus70) {
    struct Case {
        const char* name;
        std::vector<double> levels;
        double ratio;
    };
    std::vector<double> ten_quiet(90, -40.0), nine_quiet(91, -40.0), near_floor(90, -55.0), very_quiet;
    ten_quiet.insert(ten_quiet.end(), 10, -60.0);   // index 9 of 100 is -60: threshold -54
    nine_quiet.insert(nine_quiet.end(), 9, -60.0);  // index 9 is -40: threshold -34
    near_floor.insert(near_floor.end(), 10, -60.0); // -55 is 5 dB over the floor: not enough
    repeat(very_quiet, 40, -80.0);                  // floor raised to -70: threshold -64
    repeat(very_quiet, 10, -63.0);
    repeat(very_quiet, 10, -65.0);
    // In very_quiet, -63 is just above the -64 threshold and -65 just below it, so 10 of the 60
    // frames count.
    const std::vector<Case> cases = {
        {"ten quiet frames", ten_quiet, 0.9},
        {"nine quiet frames", nine_quiet, 0.0},
        {"5 dB above the floor", near_floor, 0.0},
        {"every frame at -80", std::vector<double>(50, -80.0), 0.0},
        {"floor raised to -70", very_quiet, 10.0 / 60},
    };
    for (const auto& c : cases) {
        auto audio = frames_at(c.levels);
        // 1e6 s reaches past every input here, so the ratio is taken over all frames.
        EXPECT_DOUBLE_EQ(speech_ratio(audio, 0.0, 1e6), c.ratio) << c.name;
    }
}

}  // namespace
}  // namespace murel::core
