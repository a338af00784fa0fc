#pragma once
// The sample conversion pipeline: every source block (any format, channel count and rate) becomes
// 32-bit float mono samples at 16 kHz, sent as one list per block on the samples channel.
#include "audio/error.h"
#include "audio/host.h"
#include "common/channel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace murel::audio {

inline constexpr std::uint32_t kTargetRate = 16000;

using SampleList = std::vector<float>;

// A synchronous sample-rate converter with a fixed input block, one channel.
class RateConverter {
public:
    virtual ~RateConverter() = default;
    // The most samples one call can write.
    virtual std::size_t max_output() const = 0;
    // Converts exactly one input block; writes at most out.size() samples and reports how many.
    virtual std::expected<std::size_t, std::string> process(std::span<const float> in, std::span<float> out) = 0;
};

struct ConverterSettings {
    std::uint32_t input_rate = 0;
    std::uint32_t output_rate = kTargetRate;
    std::size_t input_block = 0;  // frames per call
    std::size_t sub_blocks = 1;
};

// The settings for a source rate: block = max(rate / 100, 1) frames, sub-blocks = max(block / 256, 1).
ConverterSettings converter_settings(std::uint32_t source_rate);

using ConverterFactory =
    std::function<std::expected<std::unique_ptr<RateConverter>, std::string>(const ConverterSettings&)>;

// The FFT-based converter (libsoxr underneath). Refuses a zero rate with
// "Input and output sample rates must both be > 0. Provided input: {}, provided output: {}".
std::expected<std::unique_ptr<RateConverter>, std::string> make_fft_converter(const ConverterSettings& settings);

// The per-stream state, owned by the one thread that runs the data callback.
struct CaptureSink {
    Sender<SampleList> sender;
    SampleList pending;             // mono samples at the source rate not yet converted
    SampleList scratch;             // one converter call's output
    std::vector<double> energies;   // per-channel energy of the current block
    std::unique_ptr<RateConverter> resampler;  // none at 16 kHz
    std::size_t channels = 1;
    std::size_t chunk = 1;          // source frames per converter call (10 ms)
    std::size_t fade_remaining = 0;
    std::size_t fade_total = 0;
    std::uint64_t failures = 0;     // converter failures so far (the warning is thinned out)
    // Samples sent on the channel so far, when someone counts them (the capture, to find where the
    // audio recorded before the release of the dictation key ends).
    std::shared_ptr<std::atomic<std::uint64_t>> sent;
};

// Builds the sink for a source of `sample_rate` Hz with `channels` (at least 1) interleaved channels.
std::expected<CaptureSink, AudioError> new_sink(std::uint32_t sample_rate, std::size_t channels, Sender<SampleList> sender,
                                                const ConverterFactory& factory = make_fft_converter);

// One member per accepted sample format: convert, downmix, fade in, convert the rate, send.
void on_samples(CaptureSink& sink, std::span<const float> block);
void on_samples(CaptureSink& sink, std::span<const double> block);
void on_samples(CaptureSink& sink, std::span<const std::int8_t> block);
void on_samples(CaptureSink& sink, std::span<const std::uint8_t> block);
void on_samples(CaptureSink& sink, std::span<const std::int16_t> block);
void on_samples(CaptureSink& sink, std::span<const std::uint16_t> block);
void on_samples(CaptureSink& sink, std::span<const std::int32_t> block);

// Calls the member for `format` on a block of raw bytes (whole samples; a trailing partial sample is
// ignored). Refused formats are ignored: the opener never builds a stream for them.
void on_sample_bytes(CaptureSink& sink, SampleFormat format, std::span<const std::byte> bytes);

// Appends the mono form of an interleaved f32 block to `pending`: the mean of each frame, or the
// strongest channel alone when the mean keeps less than 30 % of its energy.
void downmix(CaptureSink& sink, std::span<const float> block);

}  // namespace murel::audio
