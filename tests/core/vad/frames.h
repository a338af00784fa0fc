#pragma once
// Synthetic audio built frame by frame at chosen levels, for the energy rules.
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace murel::core::testing {

inline constexpr std::size_t kFrame = 320;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// One 320-sample frame whose mean square gives `db` (a +/-a square wave, so every sample has the
// same energy); -120 dB or lower gives digital silence.
inline std::vector<float> frame_at(double db, std::size_t samples = kFrame) {
    std::vector<float> out(samples, 0.0f);
    if (db <= -120.0) return out;
    float a = static_cast<float>(std::pow(10.0, db / 20.0));
    for (std::size_t i = 0; i < samples; ++i) out[i] = (i % 2 == 0) ? a : -a;
    return out;
}

// Audio with one frame per entry of `levels`.
inline std::vector<float> frames_at(const std::vector<double>& levels) {
    std::vector<float> out;
    out.reserve(levels.size() * kFrame);
    for (double db : levels) {
        auto f = frame_at(db);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// `count` copies of `db` appended to `levels`.
inline void repeat(std::vector<double>& levels, std::size_t count, double db) { levels.insert(levels.end(), count, db); }

}  // namespace murel::core::testing
