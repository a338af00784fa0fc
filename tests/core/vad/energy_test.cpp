/*
 * Checks the frame level measure and the EnergyVad rule, which turns one level per call into a
 * speech answer. frame_level gives the mean power of a whole frame in dB: non-finite samples add
 * nothing but still count in the length, and the result never goes below -120 dB. EnergyVad keeps
 * up to 150 recent levels and takes a noise floor from them. It calls a level speech when the
 * level clears that floor by a margin that depends on the previous answer and also reaches a fixed
 * minimum.
 */
#include "core/vad/energy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "frames.h"

namespace murel::core {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// Steps a fresh rule through `levels` and returns its answers.
std::vector<bool> run(EnergyVad& vad, const std::vector<float>& levels) {
    std::vector<bool> out;
    for (float l : levels) out.push_back(vad.energy_vad(l));
    return out;
}

std::vector<float> repeated(std::size_t n, float db) { return std::vector<float>(n, db); }

TEST(FrameLevel, MeasuresFiniteSamplesOverTheWholeFrame) {
    struct Case {
        const char* name;
        std::vector<float> frame;
        float expected;
    };
    // Three of the 320 samples are non-finite. The other 317 give 3.17 of summed power, which is
    // divided by all 320, giving about -20.04 dB.
    std::vector<float> with_bad(320, 0.1f);
    with_bad[3] = kNaNf;
    with_bad[200] = kInff;
    with_bad[201] = -kInff;
    // 1e-7 squared is 1e-14, below the 1e-12 floor, so the level reads -120 dB.
    std::vector<float> tiny(320, 1e-7f);
    // 1e20 squared is 1e40, beyond the largest float, yet the case expects the finite
    // 10·log10(1e40) = 400 dB.
    const std::vector<Case> cases = {
        {"digital silence", std::vector<float>(320, 0.0f), -120.0f},
        {"constant 0.1", std::vector<float>(320, 0.1f), -20.0f},
        {"square 0.5", testing::frame_at(-6.0206), -6.0206f},
        {"non-finite samples add nothing", with_bad, static_cast<float>(10 * std::log10(317 * 0.01 / 320))},
        {"below 1e-12 is floored", tiny, -120.0f},
        {"only NaN", std::vector<float>(320, kNaNf), -120.0f},
        {"full scale", std::vector<float>(320, 1.0f), 0.0f},
        {"huge finite samples stay finite", std::vector<float>(320, 1e20f), 400.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(frame_level(c.frame), c.expected, 1e-3) << c.name;
}

// Two whole frames and a 319-sample tail: the tail yields no level and no energy, and a 0.5 sample
// gives energy 0.25.
TEST(FrameLevel, WholeFramesOnly) {
    std::vector<float> audio(2 * 320 + 319, 0.5f);
    EXPECT_EQ(frame_levels(audio).size(), 2u);
    EXPECT_EQ(frame_energies(audio).size(), 2u);
    EXPECT_TRUE(frame_levels(std::vector<float>(319, 0.5f)).empty());
    EXPECT_NEAR(frame_energies(audio)[1], 0.25f, 1e-6);
}

// The cases put -NaN, -inf, finite values, +inf and NaN in that order, with -0 before +0.
TEST(TotalOrder, OrdersSignedZerosAndInfinities) {
    EXPECT_TRUE(total_less(-0.0f, 0.0f));
    EXPECT_FALSE(total_less(0.0f, -0.0f));
    EXPECT_TRUE(total_less(-kInff, -120.0f));
    EXPECT_TRUE(total_less(-120.0f, -55.0f));
    EXPECT_TRUE(total_less(3.0f, kInff));
    EXPECT_TRUE(total_less(kInff, kNaNf));
    EXPECT_TRUE(total_less(-kNaNf, -kInff));
    EXPECT_FALSE(total_less(-55.0f, -55.0f));
}

TEST(EnergyVad, FirstFrameIsAlwaysSilence) {
    for (float level : {-120.0f, -50.0f, 0.0f, 20.0f, 400.0f, -kInff, kNaNf}) {
        EnergyVad vad;
        EXPECT_FALSE(vad.energy_vad(level)) << level;
        ASSERT_TRUE(vad.floor().has_value());
    }
}

// NaN levels must give the same answers and the same floor as -120 dB levels in the same places.
TEST(EnergyVad, NaNIsTreatedAsDigitalSilence) {
    EnergyVad with_nan, with_silence;
    std::vector<float> a = repeated(30, -60.0f), b = a;
    a.insert(a.end(), {-30.0f, kNaNf, -30.0f, kNaNf, kNaNf, -20.0f});
    b.insert(b.end(), {-30.0f, -120.0f, -30.0f, -120.0f, -120.0f, -20.0f});
    EXPECT_EQ(run(with_nan, a), run(with_silence, b));
    EXPECT_EQ(with_nan.floor(), with_silence.floor());

    EnergyVad first;
    first.energy_vad(kNaNf);
    EXPECT_EQ(first.floor(), -120.0f);
}

// A floor is laid with 20 frames at `floor_db`; then the previous frame is set (speech or not) and
// the answer for `level` is checked.
TEST(EnergyVad, MarginsAndMinimumLevel) {
    struct Case {
        const char* name;
        float floor_db;
        bool after_speech;
        float level;
        bool speech;
    };
    const std::vector<Case> cases = {
        {"20 dB above a -70 floor", -70, false, -50, true},
        {"24 dB above a -80 floor but below -55", -80, false, -56, false},
        {"exactly the -55 minimum", -80, false, -55, true},
        {"exactly 12 dB above after silence", -60, false, -48, true},
        {"9 dB above after silence", -60, false, -51, false},
        {"9 dB above after speech", -60, true, -51, true},
        {"exactly 8 dB above after speech", -60, true, -52, true},
        {"7 dB above after speech", -60, true, -53, false},
        {"after speech the minimum still holds", -70, true, -56, false},
    };
    for (const auto& c : cases) {
        EnergyVad vad;
        run(vad, repeated(20, c.floor_db));
        if (c.after_speech) {
            // This -20 dB frame starts speech. The ring then holds 21 levels, and index
            // floor(20/10) = 2 still gives a floor of floor_db.
            ASSERT_TRUE(vad.energy_vad(-20.0f)) << c.name;
        }
        ASSERT_EQ(vad.speaking(), c.after_speech) << c.name;
        ASSERT_NEAR(*vad.floor(), c.floor_db, 1e-6) << c.name;
        // For -56 over a -80 floor, the 24 dB clears the 12 dB margin but not the -55 minimum, so
        // it is not speech.
        EXPECT_EQ(vad.energy_vad(c.level), c.speech) << c.name;
        EXPECT_EQ(vad.speaking(), c.speech) << c.name;
    }
}

TEST(EnergyVad, FloorIsTheTenthPercentileWhileTheRingFills) {
    EnergyVad vad;
    run(vad, repeated(5, -70.0f));
    // With n levels the floor is sorted[floor((n - 1) / 10)]: five low levels hold it until the
    // ring holds 51 levels.
    run(vad, repeated(44, -60.0f));
    EXPECT_EQ(vad.size(), 49u);
    EXPECT_EQ(*vad.floor(), -70.0f);
    vad.energy_vad(-60.0f);
    EXPECT_EQ(*vad.floor(), -70.0f);  // 50 levels: index 4
    vad.energy_vad(-60.0f);
    EXPECT_EQ(*vad.floor(), -60.0f);  // 51 levels: index 5, a 10 dB rise taken at once
}

TEST(EnergyVad, FullRingFloorCreepsUpButFallsAtOnce) {
    EnergyVad vad;
    run(vad, repeated(150, -70.0f));
    EXPECT_EQ(vad.size(), 150u);
    // 135 newer levels leave 15 old ones: index 14 is still -70.
    run(vad, repeated(135, -60.0f));
    EXPECT_EQ(*vad.floor(), -70.0f);
    // Only 14 old -70 levels remain, so index 14 is now -60, yet the floor steps only 0.06 dB per
    // frame here.
    vad.energy_vad(-60.0f);
    EXPECT_NEAR(*vad.floor(), -69.94f, 1e-4);
    vad.energy_vad(-60.0f);
    EXPECT_NEAR(*vad.floor(), -69.88f, 1e-4);
    EXPECT_EQ(vad.size(), 150u);

    EnergyVad falling;
    run(falling, repeated(150, -60.0f));
    run(falling, repeated(14, -70.0f));
    EXPECT_EQ(*falling.floor(), -60.0f);
    // The fifteenth -70 level puts -70 at index 14, and the floor drops the full 10 dB at once.
    falling.energy_vad(-70.0f);
    EXPECT_EQ(*falling.floor(), -70.0f);
}

TEST(EnergyVad, LongSpeechDoesNotLiftTheFloorIntoIt) {
    EnergyVad vad;
    run(vad, repeated(150, -60.0f));
    auto answers = run(vad, repeated(400, -30.0f));  // 8 s of continuous loud sound
    for (std::size_t i = 0; i < answers.size(); ++i) ASSERT_TRUE(answers[i]) << "frame " << i;
    // -38 is 8 dB below -30. A floor below it leaves every loud frame clear of the after-speech
    // margin.
    EXPECT_LT(*vad.floor(), -38.0f);
}

TEST(EnergyVad, ThresholdsReadByTheChunker) {
    EnergyVad vad;
    EXPECT_FALSE(vad.floor().has_value());
    EXPECT_EQ(vad.margin_after_silence(), 12.0f);
    EXPECT_EQ(vad.margin_after_speech(), 8.0f);
    EXPECT_EQ(vad.min_level(), -55.0f);
}

}  // namespace
}  // namespace murel::core
