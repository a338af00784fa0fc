/*
 * Splits a stream of samples into phrases. Samples are buffered into fixed frames, and each
 * frame's level goes to the energy detector. A cut is reported in the middle of a long enough
 * pause after enough speech, or it is forced at a quiet spot of a recent window when too long has
 * passed since the last cut. Positions are absolute sample counts since construction. The history
 * of frame starts and levels since the last cut is what a forced cut searches.
 */
#include "core/vad/chunker.h"

#include <cmath>
#include <limits>

namespace murel::core {

namespace {

// seconds * 16000 as a sample count, saturating; absent when the product is not a positive
// finite number.
std::optional<std::uint64_t> seconds_to_samples(double seconds) {
    double product = seconds * static_cast<double>(kSampleRate);
    if (!std::isfinite(product) || product <= 0.0) return std::nullopt;
    // 2^64 is the first double beyond the uint64 range; converting it or more would be undefined,
    // so it saturates.
    if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

double samples_to_seconds(std::uint64_t samples) {
    return static_cast<double>(samples) / static_cast<double>(kSampleRate);
}

}  // namespace

PhraseChunker::PhraseChunker(const ChunkerTuning& tuning) : tuning_(tuning) {
    auto samples = seconds_to_samples(tuning.frame_seconds);
    // The frame is at least one sample (a zero or non-finite frame_seconds gives 1) and fits
    // size_t, so the loop in chunk_cuts always advances.
    std::uint64_t frame = samples.value_or(1);
    if (frame < 1) frame = 1;
    if (frame > std::numeric_limits<std::size_t>::max()) frame = std::numeric_limits<std::size_t>::max();
    frame_samples_ = static_cast<std::size_t>(frame);
}

std::vector<std::uint64_t> PhraseChunker::chunk_cuts(std::span<const float> samples) {
    std::vector<std::uint64_t> cuts;
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::size_t consumed = 0;
    // Samples short of a whole frame stay in pending_ for the next call: with 480-sample frames,
    // 1000 samples run two frames and keep 40.
    while (pending_.size() - consumed >= frame_samples_) {
        std::span<const float> frame(pending_.data() + consumed, frame_samples_);
        if (auto cut = frame_step(frame)) cuts.push_back(*cut);
        consumed += frame_samples_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return cuts;
}

std::optional<std::uint64_t> PhraseChunker::frame_step(std::span<const float> frame) {
    float level = frame_level(frame);
    std::uint64_t start = position_;
    position_ += frame.size();
    std::uint64_t end = position_;
    bool speech = vad_.energy_vad(level);
    history_.emplace_back(start, level);

    if (speech) {
        ++speech_frames_;
        last_speech_end_ = end;
        silence_start_.reset();
    } else {
        // silence_start_ marks the first quiet frame of the current run; speech and every cut
        // reset it.
        if (!silence_start_) silence_start_ = start;
        std::uint64_t s = *silence_start_;
        // Both conditions are needed, so silence before any speech, or after too little, never
        // cuts.
        if (samples_to_seconds(end - s) >= tuning_.pause_seconds && speech_seconds() >= tuning_.min_speech_seconds) {
            // The middle of the pause: with silence from 16000 and end at 24000, the cut falls at
            // 20000.
            std::uint64_t cut = s + (end - s) / 2;
            make_cut(cut);
            return cut;
        }
    }

    // Reached by speech frames and by quiet ones that made no cut, so a long stretch of speech is
    // still split.
    if (samples_to_seconds(end - last_cut_) < tuning_.force_after_seconds) return std::nullopt;
    std::uint64_t cut = forced_cut(end);
    make_cut(cut);
    return cut;
}

std::uint64_t PhraseChunker::forced_cut(std::uint64_t end) const {
    std::uint64_t window_start = end;
    // A window longer than the elapsed stream starts at 0; an unusable window length searches from
    // `end` and so cuts there.
    if (auto back = seconds_to_samples(tuning_.force_window_seconds)) window_start = *back >= end ? 0 : end - *back;

    std::size_t first = 0;
    while (first < history_.size() && history_[first].first < window_start) ++first;
    if (first == history_.size()) return end;

    float floor = vad_.floor().value_or(-60.0f);
    // Below this level a frame counts as quiet: the floor plus margin, never under min_level, with
    // -60 when no floor is known.
    float quiet = std::max(floor + vad_.margin_after_speech(), vad_.min_level());

    // The longest run of quiet frames (the earliest among equals); its middle frame's start.
    std::size_t best_start = 0, best_length = 0, run_start = 0, run_length = 0;
    for (std::size_t i = first; i < history_.size(); ++i) {
        if (history_[i].second < quiet) {
            if (run_length == 0) run_start = i;
            ++run_length;
            if (run_length > best_length) {
                best_length = run_length;
                best_start = run_start;
            }
        } else {
            run_length = 0;
        }
    }
    // For a run starting at index 3 with length 5, the cut is the start of frame 5.
    if (best_length > 0) return history_[best_start + best_length / 2].first;

    // Nothing quiet: the quietest frame (the earliest among equals).
    std::size_t lowest = first;
    for (std::size_t i = first + 1; i < history_.size(); ++i)
        if (total_less(history_[i].second, history_[lowest].second)) lowest = i;
    return history_[lowest].first;
}

void PhraseChunker::make_cut(std::uint64_t cut) {
    last_cut_ = cut;
    std::size_t keep = 0;
    while (keep < history_.size() && history_[keep].first < cut) ++keep;
    // Frames before the cut are dropped, so the next forced cut looks only after this one.
    // speech_frames_ is reset so that min_speech_seconds applies anew.
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(keep));
    silence_start_.reset();
    speech_frames_ = 0;
}

}  // namespace murel::core
