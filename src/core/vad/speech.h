#pragma once
// Turning audio and the speech detector's spans into the audio that is recognised.
#include <optional>
#include <span>
#include <vector>

#include "whisper/recognizer.h"

namespace murel::core {

using whisper::SpeechSpan;

struct FilteredSpeech {
    // The kept stretch of the audio (0.2 s before the first speech to 0.2 s after the last), with
    // gaps of more than 0.8 s between speech silenced.
    std::vector<float> audio;
    // Every input span, sorted by start, in the kept audio's time base (0 s = first kept sample).
    std::vector<SpeechSpan> spans;
};

// Keeps the speech of the audio as the detector found it. Absent means no speech: no spans, or a
// kept range that is empty. The input is not changed.
std::optional<FilteredSpeech> speech_filter(std::span<const float> audio, std::span<const SpeechSpan> spans);

// A copy of the audio with a linear fade-in over its first 240 samples and a fade-out over its
// last 240 samples, when it is longer than 480 samples; an unchanged copy otherwise.
std::vector<float> fade_edges(std::span<const float> audio);

}  // namespace murel::core
