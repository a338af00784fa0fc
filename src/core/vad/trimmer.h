#pragma once
// Energy measures used where the speech detector cannot help: the trailing-silence trim of a
// recording's last part and the share of clearly audible frames in a stretch of audio.
#include <cstddef>
#include <optional>
#include <span>

namespace murel::core {

// Length of the prefix worth recognising: it ends 0.3 s after the latest 20 ms frame whose level
// reaches the quietest frame's level + 15 dB (the threshold held between -55 and -35 dB). Absent
// when nothing is loud enough or the audio is shorter than one frame.
std::optional<std::size_t> trim_tail(std::span<const float> audio);

// Share (0..1) of the frames between `from` and `to` seconds (the frame holding `to` included)
// whose level is at least 6 dB above the audio's noise floor (its 10th-percentile frame level,
// raised to at least -70 dB). 0 for non-finite times, an empty range or audio under one frame.
double speech_ratio(std::span<const float> audio, double from, double to);

}  // namespace murel::core
