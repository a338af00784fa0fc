#pragma once
// Splitting long audio into pieces of bounded length at its quietest places.
#include <cstddef>
#include <span>
#include <vector>

namespace murel::core {

// Cut positions (ascending sample indices strictly inside the audio) such that no piece is longer
// than `max_seconds`. Each cut lies at the end of the 20 ms frame with the lowest smoothed energy
// within the 8 s before the length limit. No cut when the limit is under 0.04 s or not below the
// audio's length.
std::vector<std::size_t> find_pauses(std::span<const float> audio, double max_seconds);

// The audio cut at find_pauses(): slices of the input, in order, covering it without gap.
std::vector<std::span<const float>> split_at_pauses(std::span<const float> audio, double max_seconds);

}  // namespace murel::core
