/*
 * Measures frame levels in dB to find where trailing silence begins and how much of a time range
 * is clearly louder than the noise floor. trim_tail sets a threshold from the quietest frame and
 * scans backwards for the last frame that reaches it. speech_ratio takes the 10th-percentile level
 * as the floor and counts the frames in the range that reach 6 dB above it.
 */
#include "core/vad/trimmer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/vad/energy.h"

namespace murel::core {

namespace {

constexpr float kTrimMargin = 15.0f;
constexpr float kTrimLowest = -55.0f;
constexpr float kTrimHighest = -35.0f;
constexpr std::size_t kTrimTail = 4800;  // 0.3 s kept after the last loud frame
constexpr float kLowestFloor = -70.0f;
constexpr float kRatioMargin = 6.0f;

// A finite product truncated to a signed 64-bit integer with saturation.
std::int64_t saturate_i64(double x) {
    // ±2^63 bounds the int64 range; converting a double beyond it is undefined, so it saturates
    // first.
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Rounds towards negative infinity: -1 / 320 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::optional<std::size_t> trim_tail(std::span<const float> audio) {
    std::size_t n = audio.size();
    if (n < kFrameSamples) return std::nullopt;
    std::vector<float> levels = frame_levels(audio);
    float lowest = *std::min_element(levels.begin(), levels.end(), total_less);
    // A quietest frame at -80 dB gives -65, raised to -55; one at -45 gives -30, lowered to -35.
    float threshold = std::min(std::max(lowest + kTrimMargin, kTrimLowest), kTrimHighest);
    for (std::size_t i = levels.size(); i-- > 0;) {
        // Frame 9 ends at sample 3200, so the kept length is 8000, capped at the audio length.
        if (levels[i] >= threshold) return std::min(n, (i + 1) * kFrameSamples + kTrimTail);
    }
    return std::nullopt;
}

double speech_ratio(std::span<const float> audio, double from, double to) {
    if (!std::isfinite(from) || !std::isfinite(to) || audio.size() < kFrameSamples) return 0.0;
    std::vector<float> levels = frame_levels(audio);
    std::vector<float> sorted = levels;
    std::sort(sorted.begin(), sorted.end(), total_less);
    // With 21 frames the index is 2, the third lowest level.
    float floor = sorted[(sorted.size() - 1) / 10];
    float threshold = std::max(floor, kLowestFloor) + kRatioMargin;

    const auto frame = static_cast<std::int64_t>(kFrameSamples);
    const auto frames = static_cast<std::int64_t>(levels.size());
    std::int64_t a = std::max<std::int64_t>(0, floor_div(saturate_i64(from * kSampleRate), frame));
    // Times 0.5 to 1.0 s give frames 25 through 50: the frame starting at sample 16000 is counted.
    std::int64_t b = std::min(frames, floor_div(saturate_i64(std::ceil(to * kSampleRate)), frame) + 1);
    if (b <= a) return 0.0;
    std::int64_t loud = 0;
    for (std::int64_t k = a; k < b; ++k)
        if (levels[static_cast<std::size_t>(k)] >= threshold) ++loud;
    return static_cast<double>(loud) / static_cast<double>(b - a);
}

}  // namespace murel::core
