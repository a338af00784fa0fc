#pragma once
// Frame energy of 16 kHz audio and the adaptive energy voice-activity rule.
//
// Every energy measure of the dictation core works on frames of 320 samples (20 ms). A frame's
// mean square counts only finite samples (NaN and infinities add nothing) but divides by the full
// frame length; its level in dB is floored at 1e-12, so digital silence reads -120 dB.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace murel::core {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kFrameSamples = 320;
inline constexpr float kSilenceLevel = -120.0f;

// Sum of the squares of the finite samples divided by the frame's length (0 for an empty frame).
float frame_mean_square(std::span<const float> frame);

// 10 * log10(max(mean square, 1e-12)) in dB.
float frame_level(std::span<const float> frame);

// The mean square of every whole 320-sample frame of the audio, in order; a trailing remainder
// shorter than a frame is left out.
std::vector<float> frame_energies(std::span<const float> audio);

// The level in dB of every whole 320-sample frame of the audio, in order.
std::vector<float> frame_levels(std::span<const float> audio);

// Ascending order of floats by the IEEE total order (-0 before +0; negative NaN first, positive NaN
// last). Used wherever levels are sorted or a lowest level is picked.
bool total_less(float a, float b);

// Adaptive energy voice-activity rule over frame levels in dB: a running noise floor (a low
// percentile of the last `window` levels) with hysteresis margins and an absolute minimum level.
// One instance per dictation, stepped once per frame in recording order from one thread.
class EnergyVad {
public:
    EnergyVad();

    // Takes the level of the next frame (dB) and answers whether that frame is speech.
    bool energy_vad(float level);

    // The current noise floor; absent until the first step.
    std::optional<float> floor() const { return floor_; }
    // dB above the floor needed for speech after a silent frame (first) and after speech (second).
    float margin_after_silence() const { return margins_[0]; }
    float margin_after_speech() const { return margins_[1]; }
    // No frame below this level (dB) is speech.
    float min_level() const { return min_level_; }
    bool speaking() const { return speaking_; }
    // How many levels the ring holds now.
    std::size_t size() const { return count_; }

private:
    std::vector<float> ring_;    // circular buffer of the most recent levels
    std::size_t head_ = 0;       // index of the oldest level
    std::size_t count_ = 0;
    std::vector<float> sorted_;  // scratch for the percentile, reused on every step
    std::optional<float> floor_;
    std::size_t window_ = 150;
    double percentile_ = 0.1;
    float margins_[2] = {12.0f, 8.0f};
    float min_level_ = -55.0f;
    float max_rise_ = 0.06f;
    bool speaking_ = false;
};

}  // namespace murel::core
