/*
 * Cuts long audio into pieces no longer than a limit, each cut placed at a quiet spot. find_pauses
 * computes the frame energies once and smooths them with a moving mean over up to 15 frames. From
 * each piece start it searches a stretch ending just before the length limit for the quietest
 * smoothed frame, cuts at that frame's end, and repeats until the rest fits. split_at_pauses turns
 * those cuts into consecutive slices.
 */
#include "core/vad/pause_splitter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/vad/energy.h"

namespace murel::core {

namespace {

constexpr std::size_t kSearchFrames = 400;  // 8 s searched back from each limit
constexpr std::size_t kHalfWidth = 7;       // smoothing over 15 frames
constexpr std::size_t kSmallestLimit = 640;

// Non-finite, zero or negative limits give 0, which the caller's 640-sample minimum then rejects,
// so no cut is made.
std::size_t limit_samples(double max_seconds) {
    double product = max_seconds * static_cast<double>(kSampleRate);
    if (!std::isfinite(product) || product <= 0.0) return 0;
    if (product >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(product);
}

}  // namespace

std::vector<std::size_t> find_pauses(std::span<const float> audio, double max_seconds) {
    std::vector<std::size_t> cuts;
    const std::size_t n = audio.size();
    const std::size_t limit = limit_samples(max_seconds);
    // 640 samples is two frames; a limit at or above the audio length already fits.
    if (limit < kSmallestLimit || limit >= n) return cuts;

    const std::vector<float> energy = frame_energies(audio);
    const std::size_t frames = energy.size();  // at least 2: n > limit >= 640
    const std::size_t last = frames - 1;
    auto smoothed = [&](std::size_t k) {
        // Near the ends the window is clipped and the mean covers fewer frames.
        std::size_t lo = k > kHalfWidth ? k - kHalfWidth : 0;
        std::size_t hi = std::min(last, k + kHalfWidth);
        double sum = 0.0;
        for (std::size_t j = lo; j <= hi; ++j) sum += static_cast<double>(energy[j]);
        return sum / static_cast<double>(hi - lo + 1);
    };

    std::size_t b = 0;
    while (n - b > limit) {
        // With a 10 s limit (160000 samples) and b = 0: limit_frame 500, end 499, back 99, start
        // 99; any chosen frame ends by sample 160000 = b + limit.
        std::size_t limit_frame = (b + limit) / kFrameSamples;
        std::size_t end = std::min(last, limit_frame > 0 ? limit_frame - 1 : 0);
        std::size_t back = end > kSearchFrames ? end - kSearchFrames : 0;
        // Starting one frame past b's frame keeps the cut strictly after b whenever start is not
        // clamped down to end.
        std::size_t start = std::min(end, std::max(back, b / kFrameSamples + 1));
        std::size_t chosen = start;
        double best = smoothed(start);
        for (std::size_t k = start + 1; k <= end; ++k) {
            double s = smoothed(k);
            if (s <= best) {  // ties go to the later frame
                best = s;
                chosen = k;
            }
        }
        std::size_t cut = (chosen + 1) * kFrameSamples;
        // Stops the loop if a cut would not move forward.
        if (cut <= b) break;
        cuts.push_back(cut);
        b = cut;
    }
    return cuts;
}

std::vector<std::span<const float>> split_at_pauses(std::span<const float> audio, double max_seconds) {
    std::vector<std::span<const float>> pieces;
    std::size_t from = 0;
    for (std::size_t cut : find_pauses(audio, max_seconds)) {
        pieces.push_back(audio.subspan(from, cut - from));
        from = cut;
    }
    pieces.push_back(audio.subspan(from));
    return pieces;
}

}  // namespace murel::core
