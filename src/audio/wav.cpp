#include "audio/wav.h"

#include "audio/log_target.h"
#include "common/log.h"
#include "common/thread.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace murel::audio {

namespace {

// Little-endian read. The caller keeps at + 1 inside the span; parse_wav does so by checking each
// chunk header and body against the length first.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Compares exactly four bytes with no bounds check, so the caller must know b[at..at+4) exists.
bool id_at(std::span<const std::uint8_t> b, std::uint64_t at, const char* id) {
    return std::memcmp(b.data() + at, id, 4) == 0;
}

// When file_size fails, the early check is skipped and only the running check in the loop bounds
// the read, which stops at most one 64 KiB buffer past kMaxWavBytes.
std::expected<std::vector<std::uint8_t>, AudioError> read_file(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxWavBytes)
        return std::unexpected(AudioError::cannot_open(
            fmt::format("{} is too large for a test file ({} bytes; at most {} bytes)", path, size, kMaxWavBytes)));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(AudioError::cannot_open(fmt::format("{}: {}", path, std::strerror(errno))));
    std::vector<std::uint8_t> bytes;
    char buffer[1 << 16];
    // The last read() is partial and sets failbit, so the gcount() test is what keeps its bytes.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
        if (bytes.size() > kMaxWavBytes)
            return std::unexpected(AudioError::cannot_open(
                fmt::format("{} is too large for a test file (more than {} bytes)", path, kMaxWavBytes)));
    }
    if (in.bad()) return std::unexpected(AudioError::cannot_open(fmt::format("{}: {}", path, std::strerror(errno))));
    return bytes;
}

// Each deadline is start + 10 ms × n, an absolute schedule, so a late wake shortens the next sleep
// instead of adding drift, and a thread that falls behind sends without sleeping until it catches
// up. Because a block holds 10 ms of frames, the pace matches the file's rate: 48000 Hz stereo
// gives 960 samples every 10 ms, which is 48000 frames per second.
void test_audio_feeder(CaptureSink sink, std::vector<float> samples, std::size_t block, SharedFlag stop) {
    const std::vector<float> silence(block, 0.0f);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t n = 0;
    std::size_t at = 0;
    while (!stop->load()) {
        if (at < samples.size()) {
            // The last block of the file may be short. After that, every block is full-length
            // silence.
            std::size_t take = std::min(block, samples.size() - at);
            on_samples(sink, std::span<const float>(samples.data() + at, take));
            at += take;
        } else {
            on_samples(sink, std::span<const float>(silence));
        }
        ++n;
        auto deadline = start + std::chrono::milliseconds(10) * n;
        if (deadline > std::chrono::steady_clock::now()) std::this_thread::sleep_until(deadline);
    }
}

}  // namespace

// An odd trailing byte is dropped. Scaling by 1/32768 maps -32768 to -1.0 and 32767 to about
// 0.99997.
std::vector<float> read_pcm16(std::span<const std::uint8_t> body) {
    std::vector<float> out(body.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(static_cast<std::int16_t>(u16_at(body, 2 * i))) * (1.0f / 32768.0f);
    return out;
}

// Trailing bytes past a multiple of four are dropped. The bit pattern is reinterpreted from
// little-endian order, not converted.
std::vector<float> read_float32(std::span<const std::uint8_t> body) {
    std::vector<float> out(body.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(u32_at(body, 4 * i));
    return out;
}

std::size_t test_block_length(std::uint32_t rate, std::size_t channels) {
    // Takes rate / 100 frames, which is 10 ms, or at least one frame. For example, 44100 Hz mono
    // gives 441, and a 50 Hz rate gives 1 per channel.
    return channels * std::max<std::size_t>(rate / 100, 1);
}

std::expected<WavAudio, AudioError> parse_wav(std::span<const std::uint8_t> b, const std::string& path) {
    auto fail = [](std::string text) { return std::unexpected(AudioError::cannot_open(std::move(text))); };
    // Positions and sizes are 64-bit: a size field near 4 GiB must not wrap around.
    const std::uint64_t length = b.size();
    if (length < 12 || !id_at(b, 0, "RIFF") || !id_at(b, 8, "WAVE")) return fail(fmt::format("{} is not a WAV file", path));
    // After the 12-byte RIFF header there must be room for at least one 8-byte chunk header.
    if (length < 20) return fail("no data chunk in the WAV file");
    bool have_format = false;
    WavAudio wav;
    std::uint64_t p = 12;
    while (true) {
        // Each chunk is a 4-byte id, a 4-byte size and then the body. The loop keeps p + 8 ≤
        // length, so this header read stays in range.
        std::uint64_t size = u32_at(b, p + 4);
        if (p + 8 + size > length) return fail("truncated WAV chunk");
        // A "fmt " chunk shorter than 16 bytes is skipped like any unknown chunk. A later valid
        // "fmt " chunk overwrites an earlier one.
        if (id_at(b, p, "fmt ") && size >= 16) {
            wav.format_tag = u16_at(b, p + 8);
            wav.channels = u16_at(b, p + 10);
            wav.sample_rate = u32_at(b, p + 12);
            wav.bits = u16_at(b, p + 22);
            have_format = true;
        } else if (id_at(b, p, "data")) {
            if (!have_format) return fail("WAV data before its format");
            // Only the first data chunk is decoded; the loop ends there and any later chunks go
            // unread.
            auto body = b.subspan(p + 8, size);
            if (wav.format_tag == 1 && wav.bits == 16) wav.samples = read_pcm16(body);
            else if (wav.format_tag == 3 && wav.bits == 32) wav.samples = read_float32(body);
            else return fail(fmt::format("unsupported WAV encoding (format {}, {} bits)", wav.format_tag, wav.bits));
            break;
        }
        // Chunk bodies are padded to an even length. For example, a 3-byte chunk at p puts the
        // next header at p + 12.
        p = p + 8 + size + (size % 2);
        if (p + 8 > length) return fail("no data chunk in the WAV file");
    }
    // open_test_audio divides by the rate to get the duration, so zero is refused.
    if (wav.sample_rate == 0) return fail("WAV with a zero sample rate");
    // The header is outside input: a rate or channel count no audio has would make the feeder's
    // blocks absurdly large.
    if (wav.sample_rate > kMaxWavRate)
        return fail(fmt::format("WAV with an unsupported sample rate ({} Hz; at most {} Hz)", wav.sample_rate, kMaxWavRate));
    // A channel count of 0 passes here, and open_test_audio counts it as 1.
    if (wav.channels > kMaxWavChannels)
        return fail(fmt::format("WAV with too many channels ({}; at most {})", wav.channels, kMaxWavChannels));
    return wav;
}

std::expected<Capture, AudioError> open_test_audio(const std::string& path) {
    std::expected<WavAudio, AudioError> wav = [&]() -> std::expected<WavAudio, AudioError> {
        auto bytes = read_file(path);
        if (!bytes) return std::unexpected(bytes.error());
        return parse_wav(*bytes, path);  // the file bytes are released on return
    }();
    if (!wav) return std::unexpected(wav.error());
    // A file that says 0 channels is fed as mono for the block length and the duration.
    const std::size_t channels = std::max<std::size_t>(wav->channels, 1);
    const std::uint32_t rate = wav->sample_rate;
    auto [sender, receiver] = make_channel<SampleList>();
    SharedFlag alive = make_flag(true);
    SharedFlag stop = make_flag(false);
    auto sink = new_sink(rate, channels, std::move(sender));
    if (!sink) return std::unexpected(sink.error());
    const std::size_t block = test_block_length(rate, channels);
    // Computed before the samples are moved into the thread. For example, 96000 samples at 48000
    // Hz and 2 channels gives 1.0 s.
    const double seconds = static_cast<double>(wav->samples.size()) / rate / static_cast<double>(channels);
    // If the thread cannot start, std::thread throws system_error, which is reported as a
    // cannot_open error like the file errors.
    try {
        std::thread feeder([sink = std::move(*sink), samples = std::move(wav->samples), block, stop]() mutable {
            set_current_thread_name("murel-test-audio");
            test_audio_feeder(std::move(sink), std::move(samples), block, std::move(stop));
        });
        feeder.detach();
    } catch (const std::system_error& error) {
        return std::unexpected(AudioError::cannot_open(error.what()));
    }
    std::string name = fmt::format("test file {}", path);
    log::info(kTarget, "microphone replaced by {}: {:.1f} s, {} Hz, {} ch", name, seconds, rate, channels);
    return Capture(std::move(receiver), nullptr, std::move(name), std::move(alive), std::move(stop), rate);
}

}  // namespace murel::audio
