#pragma once
// Cutting a running recording into phrases at pauses, while the user speaks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/vad/energy.h"

namespace murel::core {

// The chunker's tuning, copied from the dictation configuration when a dictation starts.
struct ChunkerTuning {
    double frame_seconds = 0.02;         // analysis frame; also the unit of the speech-frame count
    double min_speech_seconds = 3.0;     // speech needed since the last cut before a pause may cut
    double pause_seconds = 0.35;         // silence that makes a pause
    double force_after_seconds = 25.0;   // time since the last cut after which a cut is forced
    double force_window_seconds = 10.0;  // how far back a forced cut looks for a quiet place
};

// Frames the incoming 16 kHz samples, runs the energy rule on every frame and decides where the
// recording is cut: in the middle of a pause once enough speech has gathered, or at the quietest
// place of the recent past when no pause came for too long. It reports positions only (sample
// counts from the start of the dictation); the dictation cuts the recording itself.
class PhraseChunker {
public:
    explicit PhraseChunker(const ChunkerTuning& tuning = {});

    // Takes the next samples of the recording (exactly those appended to it, in order) and returns
    // the cuts decided while framing them, ascending; at most one per frame.
    std::vector<std::uint64_t> chunk_cuts(std::span<const float> samples);

    // End of the last complete frame (samples framed so far).
    std::uint64_t position() const { return position_; }
    // End of the most recent speech frame (0 before any).
    std::uint64_t last_speech_end() const { return last_speech_end_; }
    // Speech frames since the last cut.
    std::uint64_t speech_frames() const { return speech_frames_; }
    // Position of the last cut (0 before the first).
    std::uint64_t last_cut() const { return last_cut_; }
    double frame_seconds() const { return tuning_.frame_seconds; }
    // Speech heard since the last cut, in seconds: speech_frames() * frame_seconds().
    double speech_seconds() const { return static_cast<double>(speech_frames_) * tuning_.frame_seconds; }
    std::size_t frame_samples() const { return frame_samples_; }
    // Samples waiting for a frame to complete (always fewer than frame_samples()).
    std::size_t pending_samples() const { return pending_.size(); }
    const EnergyVad& vad() const { return vad_; }

private:
    std::optional<std::uint64_t> frame_step(std::span<const float> frame);
    std::uint64_t forced_cut(std::uint64_t end) const;
    void make_cut(std::uint64_t cut);

    ChunkerTuning tuning_;
    std::size_t frame_samples_ = kFrameSamples;
    std::optional<std::uint64_t> silence_start_;
    EnergyVad vad_;
    std::vector<float> pending_;
    std::vector<std::pair<std::uint64_t, float>> history_;  // (frame start, level) since the last cut
    std::uint64_t position_ = 0;
    std::uint64_t last_cut_ = 0;
    std::uint64_t speech_frames_ = 0;
    std::uint64_t last_speech_end_ = 0;
};

}  // namespace murel::core
