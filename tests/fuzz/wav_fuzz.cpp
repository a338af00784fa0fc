// A WAV file handed over in the microphone's place: any bytes are either refused with a clear
// complaint or give audio within the bounds the feeder relies on.
#include "audio/wav.h"
#include "fuzz.h"

#include <span>

using namespace murel;
using namespace murel::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto wav = parse_wav(std::span<const std::uint8_t>(data, size), "fuzz.wav");
    if (!wav) {
        FUZZ_CHECK(!wav.error().display().empty());
        FUZZ_CHECK(fuzz::valid_utf8(wav.error().display()));
        return 0;
    }
    FUZZ_CHECK((wav->format_tag == 1 && wav->bits == 16) || (wav->format_tag == 3 && wav->bits == 32));
    FUZZ_CHECK(wav->sample_rate >= 1 && wav->sample_rate <= kMaxWavRate);
    FUZZ_CHECK(wav->channels <= kMaxWavChannels);
    FUZZ_CHECK(wav->samples.size() * (wav->bits / 8) <= size);
    if (wav->format_tag == 1) {
        for (float v : wav->samples) FUZZ_CHECK(v >= -1.0f && v < 1.0f);
    }
    const std::size_t block = test_block_length(wav->sample_rate, std::max<std::size_t>(wav->channels, 1));
    FUZZ_CHECK(block >= 1 && block <= kMaxWavChannels * (kMaxWavRate / 100));
    return 0;
}
