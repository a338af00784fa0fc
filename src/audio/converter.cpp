/*
 * Converts the raw bytes of a capture stream into mono float lists at the target rate and sends
 * them on the sink's channel. The path is `on_sample_bytes`, then `typed_bytes` (which aligns the
 * bytes), then the typed `on_samples`, then `convert_block` (scaling to [-1, 1) and downmixing),
 * then `finish_block`. `finish_block` applies the start-of-stream fade, resamples in whole input
 * blocks when the rate differs, and adds what it sends to the shared `sent` counter before
 * sending. `SoxrConverter` is the resampler that `make_fft_converter` builds, using libsoxr loaded
 * on first use.
 */
#include "audio/converter.h"

#include "audio/log_target.h"
#include "audio/soxr_library.h"
#include "common/log.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>

namespace murel::audio {

namespace {

// libsoxr behind a fixed-in, fixed-out schedule. soxr releases its output in lumps (whole DFT
// blocks), so by itself a 10 ms input block yields nothing, then several blocks at once. Here each
// call hands out exactly what the input so far is worth at the output rate (160 samples per 10 ms
// block for the usual rates), taken from a queue that starts with the few zeros soxr's lumps need to
// never run dry. The lead is measured once on a silent copy of the same converter, since soxr's
// block schedule depends only on sample counts, not on their values.
class SoxrConverter final : public RateConverter {
public:
    // Opens two converters: the kept one here, and a silent probe inside `measure_lead` that is
    // destroyed after measuring.
    static std::expected<std::unique_ptr<RateConverter>, std::string> create(const ConverterSettings& s) {
        auto library = soxr_library();
        if (!library) return std::unexpected(library.error());
        const SoxrLibrary& lib = **library;
        auto first = open(lib, s);
        if (!first) return std::unexpected(first.error());
        std::size_t lead = measure_lead(lib, s);
        return std::unique_ptr<RateConverter>(new SoxrConverter(lib, s, *first, lead));
    }

    ~SoxrConverter() override { lib_.destroy(soxr_); }

    // The queue never holds more than this per call. For example, with 48000 Hz in and 16000 Hz
    // out the ceiling is 160, so with a lead of 40 the bound is 201.
    std::size_t max_output() const override { return per_block_ceiling(settings_) + lead_ + 1; }

    // Feeds the whole input, then hands out only what the schedule owes. At 48000 to 16000 Hz,
    // after three 480-sample blocks `consumed_` is 1440 and `due` is 480, so with 320 already
    // handed out up to 160 more leave the queue. Because `n` never exceeds `due - handed_`,
    // `handed_` never passes `due`, and the subtraction cannot wrap.
    std::expected<std::size_t, std::string> process(std::span<const float> in, std::span<float> out) override {
        buffer_.resize(std::max<std::size_t>(buffer_.size(), 2 * max_output() + 4096));
        std::size_t taken = 0;
        do {
            std::size_t idone = 0, odone = 0;
            soxr_error_t error =
                lib_.process(soxr_, in.data() + taken, in.size() - taken, &idone, buffer_.data(), buffer_.size(), &odone);
            if (error) return std::unexpected(std::string(error));
            queue_.insert(queue_.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(odone));
            taken += idone;
            // Without this, a converter that neither takes input nor yields output would loop
            // forever.
            if (idone == 0 && odone == 0) break;  // nothing moves: do not spin
        } while (taken < in.size());
        consumed_ += in.size();
        std::uint64_t due = consumed_ * settings_.output_rate / settings_.input_rate;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(due - handed_, queue_.size()));
        n = std::min(n, out.size());
        std::copy_n(queue_.begin(), n, out.begin());
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        handed_ += n;
        return n;
    }

    std::size_t lead() const { return lead_; }

private:
    // The queue starts with `lead` zeros, so the output trails the input by that many samples of
    // silence and never runs short of the schedule.
    SoxrConverter(const SoxrLibrary& lib, const ConverterSettings& s, soxr_t soxr, std::size_t lead)
        : lib_(lib), settings_(s), soxr_(soxr), lead_(lead), queue_(lead, 0.0f) {}

    // Ceiling division: 220 input samples at 22050 Hz with a 16000 Hz output give (3,520,000 +
    // 22049) / 22050 = 160.
    static std::size_t per_block_ceiling(const ConverterSettings& s) {
        return static_cast<std::size_t>((std::uint64_t(s.input_block) * s.output_rate + s.input_rate - 1) / s.input_rate);
    }

    // Float32 interleaved on both sides, HQ quality, one thread.
    static std::expected<soxr_t, std::string> open(const SoxrLibrary& lib, const ConverterSettings& s) {
        soxr_error_t error = nullptr;
        soxr_io_spec_t io = lib.io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = lib.quality_spec(SOXR_HQ, 0);
        soxr_runtime_spec_t runtime = lib.runtime_spec(1);
        // Small DFT blocks keep soxr's lumps (and so the lead) short; more sub-blocks for long input
        // blocks let it work on a block in pieces.
        unsigned log2_block = std::bit_width(std::max<std::size_t>(s.input_block / s.sub_blocks, 64)) - 1;
        runtime.log2_min_dft_size = std::min(log2_block, 8u);
        runtime.log2_large_dft_size = std::max(runtime.log2_min_dft_size + 2, 10u);
        soxr_t soxr = lib.create(s.input_rate, s.output_rate, 1, &error, &io, &quality, &runtime);
        if (error || !soxr) return std::unexpected(std::string(error ? error : "the converter could not be created"));
        return soxr;
    }

    // The largest shortfall of soxr's output against the schedule over two seconds of blocks.
    static std::size_t measure_lead(const SoxrLibrary& lib, const ConverterSettings& s) {
        auto probe = open(lib, s);
        if (!probe) return 0;
        std::vector<float> zeros(s.input_block, 0.0f);
        std::vector<float> out(64 * per_block_ceiling(s) + 8192);
        std::uint64_t in_total = 0, out_total = 0, shortfall = 0;
        // Two seconds of 10 ms blocks, which is 200 for the usual rates (2 × 48000 / 480); never
        // fewer than 200.
        std::size_t blocks = std::max<std::size_t>(200, 2 * s.input_rate / std::max<std::size_t>(s.input_block, 1));
        for (std::size_t k = 0; k < blocks; ++k) {
            std::size_t idone = 0, odone = 0;
            if (lib.process(*probe, zeros.data(), zeros.size(), &idone, out.data(), out.size(), &odone)) break;
            in_total += zeros.size();
            out_total += odone;
            std::uint64_t due = in_total * s.output_rate / s.input_rate;
            // The greatest gap between what the schedule owes and what soxr has released so far
            // becomes the lead.
            if (due > out_total) shortfall = std::max(shortfall, due - out_total);
        }
        lib.destroy(*probe);
        return static_cast<std::size_t>(shortfall);
    }

    const SoxrLibrary& lib_;
    ConverterSettings settings_;
    soxr_t soxr_;
    std::size_t lead_;
    std::deque<float> queue_;
    std::vector<float> buffer_;
    std::uint64_t consumed_ = 0;
    std::uint64_t handed_ = 0;
};

bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

template <class T, class Convert>
void convert_block(CaptureSink& sink, std::span<const T> block, Convert convert);

void finish_block(CaptureSink& sink, std::size_t start);

}  // namespace

// Each input block is 10 ms of the source, at least 1 frame, with one sub-block per 256 samples:
// 44100 Hz gives 441 and 1, and 192000 Hz gives 1920 and 7.
ConverterSettings converter_settings(std::uint32_t source_rate) {
    ConverterSettings s;
    s.input_rate = source_rate;
    s.output_rate = kTargetRate;
    s.input_block = std::max<std::size_t>(source_rate / 100, 1);
    s.sub_blocks = std::max<std::size_t>(s.input_block / 256, 1);
    return s;
}

// The settings are checked before libsoxr is loaded, so bad settings never load the library.
std::expected<std::unique_ptr<RateConverter>, std::string> make_fft_converter(const ConverterSettings& settings) {
    if (settings.input_rate == 0 || settings.output_rate == 0)
        return std::unexpected(fmt::format("Input and output sample rates must both be > 0. Provided input: {}, provided output: {}",
                                           settings.input_rate, settings.output_rate));
    if (settings.input_block == 0) return std::unexpected(std::string("the input block must hold at least one frame"));
    return SoxrConverter::create(settings);
}

// At the target rate there is no resampler, and every call sends whatever is pending. `scratch`
// holds `max_output` samples, the most one `process` call hands out.
std::expected<CaptureSink, AudioError> new_sink(std::uint32_t sample_rate, std::size_t channels, Sender<SampleList> sender,
                                                const ConverterFactory& factory) {
    CaptureSink sink;
    ConverterSettings settings = converter_settings(sample_rate);
    sink.channels = std::max<std::size_t>(channels, 1);
    sink.chunk = settings.input_block;
    if (sample_rate != kTargetRate) {
        auto converter = factory(settings);
        if (!converter) return std::unexpected(AudioError::unsupported_format(converter.error()));
        sink.resampler = std::move(*converter);
        sink.scratch.assign(sink.resampler->max_output(), 0.0f);
    }
    sink.sender = std::move(sender);
    sink.pending.reserve(4 * sink.chunk);
    sink.energies.assign(sink.channels, 0.0);
    return sink;
}

// Energy is summed per channel and for the plain mean. When the mean's energy falls below 30% of
// the strongest channel's, only that channel is kept. A stereo pair with one silent channel gives
// a mean energy of E/4 = 0.25E, which picks the live channel. Equal channels give E, so they are
// averaged. Any trailing partial frame is dropped.
void downmix(CaptureSink& sink, std::span<const float> block) {
    const std::size_t channels = sink.channels;
    if (channels <= 1) {
        sink.pending.insert(sink.pending.end(), block.begin(), block.end());
        return;
    }
    // Reset per block, so the choice between one channel and the mean is made again for each
    // block.
    std::fill(sink.energies.begin(), sink.energies.end(), 0.0);
    const std::size_t frames = block.size() / channels;
    const float scale = 1.0f / static_cast<float>(channels);
    double mix_energy = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = block.data() + f * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            double v = frame[c];
            sink.energies[c] += v * v;
            sum += frame[c];
        }
        double mean = sum * scale;
        mix_energy += mean * mean;
    }
    std::size_t strongest = 0;
    double max_energy = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
        if (sink.energies[c] > max_energy) {
            max_energy = sink.energies[c];
            strongest = c;
        }
    }
    if (max_energy > 0.0 && 0.3 * max_energy > mix_energy) {
        for (std::size_t f = 0; f < frames; ++f) sink.pending.push_back(block[f * channels + strongest]);
        return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = block.data() + f * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
        sink.pending.push_back(sum * scale);
    }
}

namespace {

template <class T, class Convert>
void convert_block(CaptureSink& sink, std::span<const T> block, Convert convert) {
    // `start` marks where this block's samples begin in `pending`, so the fade touches only
    // samples not faded before.
    std::size_t start = sink.pending.size();
    if (sink.channels <= 1) {
        sink.pending.reserve(start + block.size());
        for (T x : block) sink.pending.push_back(convert(x));
    } else {
        std::vector<float> floats(block.size());
        for (std::size_t i = 0; i < block.size(); ++i) floats[i] = convert(block[i]);
        downmix(sink, floats);
    }
    finish_block(sink, start);
}

// With `fade_total` 960, the first sample is scaled by 1 − 960/960 = 0, the next by 1/960, and the
// last faded one by 959/960.
void finish_block(CaptureSink& sink, std::size_t start) {
    // Fade-in over the first samples of the stream, across blocks.
    for (std::size_t i = start; sink.fade_remaining > 0 && i < sink.pending.size(); ++i) {
        float factor = 1.0f - static_cast<float>(sink.fade_remaining) / static_cast<float>(sink.fade_total);
        sink.pending[i] *= factor;
        --sink.fade_remaining;
    }
    if (!sink.resampler) {
        SampleList out;
        out.swap(sink.pending);
        sink.pending.reserve(4 * sink.chunk);
        if (sink.sent) sink.sent->fetch_add(out.size());
        (void)sink.sender.send(std::move(out));
        return;
    }
    SampleList out;
    std::size_t consumed = 0;
    // Only whole chunks go through the converter; a remainder waits. For example, 512-frame device
    // blocks at 48000 Hz leave 32 samples, then 64, and so on.
    while (sink.pending.size() - consumed >= sink.chunk) {
        std::span<const float> in(sink.pending.data() + consumed, sink.chunk);
        auto produced = sink.resampler->process(in, sink.scratch);
        if (!produced) {
            ++sink.failures;
            // A failing converter fails on every block: keep the first warning and then powers of two.
            if (is_power_of_two(sink.failures)) {
                if (sink.failures == 1) log::warn(kTarget, "resampling failed: {}", produced.error());
                else log::warn(kTarget, "resampling failed: {} ({} times so far)", produced.error(), sink.failures);
            }
            // The failed chunk and any after it stay in `pending` and are tried again on the next
            // call.
            break;
        }
        out.insert(out.end(), sink.scratch.begin(), sink.scratch.begin() + static_cast<std::ptrdiff_t>(*produced));
        consumed += sink.chunk;
    }
    if (consumed > 0) sink.pending.erase(sink.pending.begin(), sink.pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (out.empty()) return;
    // Counted before sending, so a release callback that reads `sent` never counts fewer samples
    // than have already been sent.
    if (sink.sent) sink.sent->fetch_add(out.size());
    (void)sink.sender.send(std::move(out));
}

}  // namespace

void on_samples(CaptureSink& sink, std::span<const float> block) {
    convert_block(sink, block, [](float x) { return x; });
}
void on_samples(CaptureSink& sink, std::span<const double> block) {
    convert_block(sink, block, [](double x) { return static_cast<float>(x); });
}
void on_samples(CaptureSink& sink, std::span<const std::int8_t> block) {
    // Dividing by 128 maps -128 to -1.0 and 127 to about 0.992.
    convert_block(sink, block, [](std::int8_t x) { return static_cast<float>(x) * (1.0f / 128.0f); });
}
// Subtracting 128 with wraparound recentres the value: 0 becomes -128 (-1.0), 128 becomes 0, and
// 255 becomes 127.
void on_samples(CaptureSink& sink, std::span<const std::uint8_t> block) {
    convert_block(sink, block, [](std::uint8_t x) {
        return static_cast<float>(static_cast<std::int8_t>(static_cast<std::uint8_t>(x - 128u))) * (1.0f / 128.0f);
    });
}
void on_samples(CaptureSink& sink, std::span<const std::int16_t> block) {
    convert_block(sink, block, [](std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); });
}
void on_samples(CaptureSink& sink, std::span<const std::uint16_t> block) {
    convert_block(sink, block, [](std::uint16_t x) {
        // Same recentring as the 8-bit case, with 32768 as the midpoint.
        return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(x - 32768u))) * (1.0f / 32768.0f);
    });
}
void on_samples(CaptureSink& sink, std::span<const std::int32_t> block) {
    convert_block(sink, block, [](std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; });
}

namespace {
// Trailing bytes that do not fill a whole sample are dropped. A misaligned buffer is copied into
// an aligned vector, because it cannot be read through a `T*` in place.
template <class T>
void typed_bytes(CaptureSink& sink, std::span<const std::byte> bytes) {
    std::size_t count = bytes.size() / sizeof(T);
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0) {
        on_samples(sink, std::span<const T>(reinterpret_cast<const T*>(bytes.data()), count));
        return;
    }
    std::vector<T> aligned(count);
    std::memcpy(aligned.data(), bytes.data(), count * sizeof(T));
    on_samples(sink, std::span<const T>(aligned));
}
}  // namespace

// Other formats are ignored here; `open_microphone` refuses them through `format_accepted` before
// any stream is built.
void on_sample_bytes(CaptureSink& sink, SampleFormat format, std::span<const std::byte> bytes) {
    switch (format) {
        case SampleFormat::F32: return typed_bytes<float>(sink, bytes);
        case SampleFormat::F64: return typed_bytes<double>(sink, bytes);
        case SampleFormat::I8: return typed_bytes<std::int8_t>(sink, bytes);
        case SampleFormat::U8: return typed_bytes<std::uint8_t>(sink, bytes);
        case SampleFormat::I16: return typed_bytes<std::int16_t>(sink, bytes);
        case SampleFormat::U16: return typed_bytes<std::uint16_t>(sink, bytes);
        case SampleFormat::I32: return typed_bytes<std::int32_t>(sink, bytes);
        default: return;
    }
}

}  // namespace murel::audio
