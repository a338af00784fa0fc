#pragma once
// Plays a WAV file in the microphone's place (MUREL_TEST_AUDIO): 16-bit PCM or 32-bit float, fed to
// the conversion pipeline in real time, 10 ms at a time, then silence until the capture is released.
#include "audio/converter.h"
#include "audio/error.h"
#include "audio/capture.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace murel::audio {

// Largest WAV file accepted (the whole file is read and held as f32 samples).
inline constexpr std::uint64_t kMaxWavBytes = 512ull << 20;
// Bounds of the header values accepted.
inline constexpr std::uint32_t kMaxWavRate = 768000;
inline constexpr std::uint32_t kMaxWavChannels = 64;

struct WavAudio {
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;  // as the file says (0 stays 0 here)
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;
    std::vector<float> samples;  // interleaved
};

// Parses a whole file's bytes. Errors are the CannotOpen texts shown to the user.
std::expected<WavAudio, AudioError> parse_wav(std::span<const std::uint8_t> bytes, const std::string& path);

std::vector<float> read_pcm16(std::span<const std::uint8_t> body);
std::vector<float> read_float32(std::span<const std::uint8_t> body);

std::expected<Capture, AudioError> open_test_audio(const std::string& path);

// Samples per feeder block: channels × max(rate / 100, 1).
std::size_t test_block_length(std::uint32_t rate, std::size_t channels);

}  // namespace murel::audio
