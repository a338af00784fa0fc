#include "core/vad/energy.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace murel::core {

namespace {

// Mean square of the finite samples over the whole frame, kept in double so that loud but finite
// samples cannot overflow into an infinite level.
double mean_square(std::span<const float> frame) {
    if (frame.empty()) return 0.0;
    double sum = 0.0;
    for (float s : frame) {
        if (std::isfinite(s)) sum += static_cast<double>(s) * static_cast<double>(s);
    }
    return sum / static_cast<double>(frame.size());
}

// `measure` of each whole frame of the audio, in order; a last partial frame is left out.
template <typename Measure>
std::vector<float> per_frame(std::span<const float> audio, Measure measure) {
    std::vector<float> out;
    out.reserve(audio.size() / kFrameSamples);
    for (std::size_t at = 0; at + kFrameSamples <= audio.size(); at += kFrameSamples)
        out.push_back(measure(audio.subspan(at, kFrameSamples)));
    return out;
}

}  // namespace

float frame_mean_square(std::span<const float> frame) { return static_cast<float>(mean_square(frame)); }

float frame_level(std::span<const float> frame) {
    return static_cast<float>(10.0 * std::log10(std::max(mean_square(frame), 1e-12)));
}

// A lambda each, so that the measure is called directly (and may be inlined), not through a pointer.
std::vector<float> frame_energies(std::span<const float> audio) {
    return per_frame(audio, [](std::span<const float> frame) { return frame_mean_square(frame); });
}

std::vector<float> frame_levels(std::span<const float> audio) {
    return per_frame(audio, [](std::span<const float> frame) { return frame_level(frame); });
}

bool total_less(float a, float b) {
    // Map the bit pattern to a signed key that orders like the IEEE total order.
    auto key = [](float v) {
        auto bits = std::bit_cast<std::int32_t>(v);
        return bits < 0 ? std::numeric_limits<std::int32_t>::min() - bits - 1 : bits;
    };
    return key(a) < key(b);
}

EnergyVad::EnergyVad() {
    std::size_t capacity = std::max<std::size_t>(1, window_);
    ring_.assign(capacity, 0.0f);
    sorted_.reserve(capacity);
}

bool EnergyVad::energy_vad(float level) {
    float x = std::isnan(level) ? kSilenceLevel : level;

    // Ring of the most recent levels, oldest first; the oldest is overwritten once it is full.
    std::size_t capacity = ring_.size();
    if (count_ < capacity) {
        ring_[(head_ + count_) % capacity] = x;
        ++count_;
    } else {
        ring_[head_] = x;
        head_ = (head_ + 1) % capacity;
    }

    sorted_.clear();
    for (std::size_t i = 0; i < count_; ++i) sorted_.push_back(ring_[(head_ + i) % capacity]);
    std::sort(sorted_.begin(), sorted_.end(), total_less);

    std::size_t n = count_;
    double index = static_cast<double>(n - 1) * percentile_;
    std::size_t k = 0;
    if (index > 0.0) {
        k = index >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                ? std::numeric_limits<std::size_t>::max()
                : static_cast<std::size_t>(index);
    }
    k = std::min(n - 1, k);
    float p = sorted_[k];

    // Once the ring is full the floor may only creep up; it falls at once.
    if (floor_ && count_ >= window_ && !(p < *floor_)) {
        float f = *floor_;
        p = f + std::min(p - f, max_rise_);
    }
    floor_ = p;

    float threshold = p + margins_[speaking_ ? 1 : 0];
    bool speech = x >= std::max(threshold, min_level_);
    speaking_ = speech;
    return speech;
}

}  // namespace murel::core
