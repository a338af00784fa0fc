#include "core/vad/speech.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/vad/energy.h"

namespace murel::core {

namespace {

constexpr double kMargin = 0.2;    // seconds kept on each side of speech
constexpr double kMaxGap = 0.8;    // longer gaps between speech are silenced
constexpr std::size_t kFade = 240; // samples faded at each edge

// The sample nearest to `seconds` (halves away from zero), negative giving 0, saturating.
std::size_t sample_at(double seconds) {
    double x = std::round(seconds * static_cast<double>(kSampleRate));
    if (!(x > 0.0)) return 0;  // also NaN
    if (x >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Ascending by the IEEE total order of doubles.
bool total_less_double(double a, double b) {
    auto key = [](double v) {
        auto bits = std::bit_cast<std::int64_t>(v);
        return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits - 1 : bits;
    };
    return key(a) < key(b);
}

}  // namespace

std::vector<float> fade_edges(std::span<const float> audio) {
    std::vector<float> out(audio.begin(), audio.end());
    std::size_t n = out.size();
    if (n > 2 * kFade) {
        for (std::size_t j = 0; j < kFade; ++j) {
            float gain = static_cast<float>(j) / static_cast<float>(kFade);
            out[j] *= gain;
            out[n - 1 - j] *= gain;
        }
    }
    return out;
}

std::optional<FilteredSpeech> speech_filter(std::span<const float> audio, std::span<const SpeechSpan> spans) {
    if (spans.empty()) return std::nullopt;
    std::vector<SpeechSpan> sorted(spans.begin(), spans.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SpeechSpan& a, const SpeechSpan& b) { return total_less_double(a.first, b.first); });

    double last_end = std::numeric_limits<double>::lowest();
    for (const auto& span : sorted)
        if (!std::isnan(span.second) && span.second > last_end) last_end = span.second;

    std::size_t n = audio.size();
    std::size_t first = std::min(n, sample_at(sorted.front().first - kMargin));
    std::size_t last = std::min(n, sample_at(last_end + kMargin));
    if (first >= last) return std::nullopt;

    // The kept range, faded as the whole recording would be: the recording's own edges are
    // softened where the kept range reaches into its first or last 240 samples. Only the kept
    // range is copied.
    FilteredSpeech result;
    result.audio.assign(audio.begin() + static_cast<std::ptrdiff_t>(first),
                        audio.begin() + static_cast<std::ptrdiff_t>(last));
    if (n > 2 * kFade) {
        for (std::size_t j = 0; j < kFade; ++j) {
            float gain = static_cast<float>(j) / static_cast<float>(kFade);
            std::size_t head = j, tail = n - 1 - j;
            if (head >= first && head < last) result.audio[head - first] *= gain;
            if (tail >= first && tail < last) result.audio[tail - first] *= gain;
        }
    }

    // Silence long gaps: from 0.2 s after the furthest end so far to 0.2 s before the next start.
    double reach = sorted.front().second;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto& span = sorted[i];
        if (span.first - reach > kMaxGap) {
            std::size_t from = saturating_sub(sample_at(reach + kMargin), first);
            std::size_t to = std::min(last - first, saturating_sub(sample_at(span.first - kMargin), first));
            if (from < to)
                std::fill(result.audio.begin() + static_cast<std::ptrdiff_t>(from),
                          result.audio.begin() + static_cast<std::ptrdiff_t>(to), 0.0f);
        }
        if (!std::isnan(span.second) && (std::isnan(reach) || span.second > reach)) reach = span.second;
    }

    double offset = static_cast<double>(first) / static_cast<double>(kSampleRate);
    result.spans.reserve(sorted.size());
    for (const auto& span : sorted) result.spans.emplace_back(span.first - offset, span.second - offset);
    return result;
}

}  // namespace murel::core
