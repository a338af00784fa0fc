/*
 * Tests the audio sink that takes microphone blocks of any sample format, channel count and rate
 * and sends them over a channel as mono float lists at 16 kHz. make_rig builds a sink together
 * with the receiving end of its channel. received drains whatever lists have arrived. mono_of runs
 * one block through a fresh sink and expects exactly one list back. The tests cover converter
 * settings per source rate, sample scaling, the downmix rule, the start-up fade, chunked rate
 * conversion with its delay and spectrum, a failing converter and a closed receiver, and several
 * of them set or read sink fields such as pending, chunk and fade_remaining directly.
 */
#include "audio/converter.h"
#include "common/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace murel::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keeps the sink next to the receiver of its channel, so a test can feed one and read the other.
struct Rig {
    CaptureSink sink;
    Receiver<SampleList> rx;
};

// The factory defaults to make_fft_converter. A refused sink fails the test through EXPECT_TRUE.
Rig make_rig(std::uint32_t rate, std::size_t channels, const ConverterFactory& factory = make_fft_converter) {
    auto [tx, rx] = make_channel<SampleList>();
    auto sink = new_sink(rate, channels, std::move(tx), factory);
    EXPECT_TRUE(sink.has_value());
    return {std::move(*sink), std::move(rx)};
}

// Uses non-blocking receives, stops at the first try_recv that yields nothing, and keeps the lists
// in arrival order.
std::vector<SampleList> received(Receiver<SampleList>& rx) {
    std::vector<SampleList> lists;
    while (auto got = rx.try_recv()) lists.push_back(std::move(*got));
    return lists;
}

// An empty list is returned when nothing arrived, after the count check has already failed.
SampleList mono_of(std::uint32_t rate, std::size_t channels, const std::vector<float>& interleaved) {
    auto rig = make_rig(rate, channels);
    on_samples(rig.sink, std::span<const float>(interleaved));
    auto lists = received(rig.rx);
    EXPECT_EQ(lists.size(), 1u);
    return lists.empty() ? SampleList{} : lists.front();
}

TEST(ConverterSettings, ChunkAndSubBlocksFollowTheSourceRate) {
    struct Case {
        std::uint32_t rate;
        std::size_t chunk, sub_blocks;
    } cases[] = {{8000, 80, 1}, {16000, 160, 1}, {44100, 441, 1}, {48000, 480, 1}, {96000, 960, 3}, {50, 1, 1}, {0, 1, 1}};
    // The expected input block is 10 ms of frames, so 44100 gives 441 and 8000 gives 80. Rates 50
    // and 0 still get a block of one frame, 96 kHz is the only case with three sub-blocks, and the
    // output rate is always 16 kHz.
    for (const auto& c : cases) {
        auto s = converter_settings(c.rate);
        EXPECT_EQ(s.input_block, c.chunk) << c.rate;
        EXPECT_EQ(s.sub_blocks, c.sub_blocks) << c.rate;
        EXPECT_EQ(s.output_rate, 16000u);
    }
}

TEST(NewSink, SixteenKilohertzNeedsNoConverterOtherRatesDo) {
    EXPECT_EQ(make_rig(16000, 1).sink.resampler, nullptr);
    // At 16 kHz no resampler exists. Every other rate must have one, with scratch holding a full
    // converter output, one energy slot per channel, no fade by default, and pending room for four
    // chunks.
    for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
        auto rig = make_rig(rate, 2);
        ASSERT_NE(rig.sink.resampler, nullptr) << rate;
        EXPECT_GE(rig.sink.scratch.size(), rig.sink.resampler->max_output());
        EXPECT_EQ(rig.sink.energies.size(), 2u);
        EXPECT_EQ(rig.sink.fade_total, 0u);
        EXPECT_GE(rig.sink.pending.capacity(), 4 * rig.sink.chunk);
    }
}

TEST(NewSink, ZeroRateIsRefusedWithTheConvertersText) {
    auto [tx, rx] = make_channel<SampleList>();
    auto sink = new_sink(0, 1, std::move(tx));
    ASSERT_FALSE(sink.has_value());
    // The sink's own prefix comes first, then the converter's message, which names both rates.
    EXPECT_EQ(sink.error().display(),
              "the microphone's format is not supported: Input and output sample rates must both be > 0. Provided input: 0, "
              "provided output: 16000");
    // The sender went with the refused sink.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(OnSamples, ExtremeSamplesOfEveryFormat) {
    // Sends one sample of the argument's type through a 16 kHz mono sink, where only scaling
    // applies, and returns the first sample of the first list.
    auto one = [](auto value) {
        auto rig = make_rig(16000, 1);
        using T = decltype(value);
        T block[] = {value};
        on_samples(rig.sink, std::span<const T>(block));
        auto lists = received(rig.rx);
        return lists.at(0).at(0);
    };
    // Unsigned formats are offset by their midpoint, so u8 128 and u16 32768 become 0. Integers
    // are divided by 2^(bits-1), so the positive limit lands one step below 1, as in 127/128.
    EXPECT_EQ(one(std::uint8_t{128}), 0.0f);
    EXPECT_EQ(one(std::uint8_t{0}), -1.0f);
    EXPECT_EQ(one(std::uint8_t{255}), 127.0f / 128.0f);
    EXPECT_EQ(one(std::int8_t{-128}), -1.0f);
    EXPECT_EQ(one(std::int8_t{127}), 127.0f / 128.0f);
    EXPECT_EQ(one(std::int16_t{32767}), 32767.0f / 32768.0f);
    EXPECT_EQ(one(std::int16_t{-32768}), -1.0f);
    EXPECT_EQ(one(std::uint16_t{32768}), 0.0f);
    EXPECT_EQ(one(std::uint16_t{0}), -1.0f);
    EXPECT_EQ(one(std::uint16_t{65535}), 32767.0f / 32768.0f);
    EXPECT_EQ(one(std::numeric_limits<std::int32_t>::min()), -1.0f);
    EXPECT_EQ(one(std::numeric_limits<std::int32_t>::max()), 1.0f);  // rounds up in f32 first
    // 2^30 / 2^31 = 0.5.
    EXPECT_EQ(one(std::int32_t{1 << 30}), 0.5f);
    // Floating samples are only narrowed to float: 1e300 overflows to infinity and NaN passes
    // through.
    EXPECT_EQ(one(0.1), 0.1f);
    EXPECT_EQ(one(1e300), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(one(std::numeric_limits<float>::quiet_NaN())));
}

TEST(OnSamples, RawBytesReachTheMemberOfTheirFormat) {
    auto rig = make_rig(16000, 1);
    std::int16_t values[] = {16384, -32768};
    // 16384/32768 = 0.5 and -32768/32768 = -1.
    on_sample_bytes(rig.sink, SampleFormat::I16, std::as_bytes(std::span<const std::int16_t>(values)));
    // A misaligned block reads the same values.
    std::vector<std::byte> shifted(1 + sizeof values);
    // The values start one byte past the vector's data, so the subspan below begins at an odd
    // offset.
    std::memcpy(shifted.data() + 1, values, sizeof values);
    on_sample_bytes(rig.sink, SampleFormat::I16, std::span<const std::byte>(shifted).subspan(1));
    auto lists = received(rig.rx);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_THAT(lists[0], ElementsAre(0.5f, -1.0f));
    EXPECT_THAT(lists[1], ElementsAre(0.5f, -1.0f));
}

TEST(OnSamples, SixteenKilohertzMonoPassesThroughOneListPerBlock) {
    auto rig = make_rig(16000, 1);
    std::vector<float> a = {0.1f, -0.2f, 0.3f}, empty, b = {0.5f};
    on_samples(rig.sink, std::span<const float>(a));
    // An empty block still produces a list, which is empty, so each call makes exactly one send.
    on_samples(rig.sink, std::span<const float>(empty));
    on_samples(rig.sink, std::span<const float>(b));
    auto lists = received(rig.rx);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0], a);
    EXPECT_TRUE(lists[1].empty());
    EXPECT_EQ(lists[2], b);
    // Without a converter nothing waits in pending.
    EXPECT_TRUE(rig.sink.pending.empty());
}

TEST(Downmix, StrongestChannelRuleAndFrameMeans) {
    struct Case {
        const char* what;
        std::size_t channels;
        std::vector<float> block;
        std::vector<float> mono;
    } cases[] = {
        {"trailing partial frame dropped", 2, {0.2f, 0.2f, 0.4f, 0.4f, 0.6f, 0.6f, 0.9f}, {0.2f, 0.4f, 0.6f}},
        {"silent right channel gives the left exactly", 2, {0.5f, 0.0f, -0.25f, 0.0f}, {0.5f, -0.25f}},
        {"identical channels give the mean", 2, {0.3f, 0.3f, -0.7f, -0.7f}, {0.3f, -0.7f}},
        {"silence gives zeros", 2, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f}},
        {"opposite phase, equal energy: the first channel", 2, {0.5f, -0.5f, -0.25f, 0.25f}, {0.5f, -0.25f}},
        {"strongest of three when the mean cancels", 3, {0.1f, 0.8f, -0.8f, 0.1f, -0.8f, 0.8f}, {0.8f, -0.8f}},
        {"correlated channels of unequal level mix", 2, {0.4f, 0.2f, 0.8f, 0.4f}, {0.3f, 0.6f}},
        {"fewer samples than one frame", 2, {0.4f}, {}},
    };
    // The expectations keep the frame mean when channels agree, even at unequal levels (0.4 and
    // 0.2 give 0.3). A silent or cancelling channel makes the block take its most energetic
    // channel, the first one on a tie. A trailing partial frame is dropped.
    for (const auto& c : cases) {
        SampleList got = mono_of(16000, c.channels, c.block);
        ASSERT_EQ(got.size(), c.mono.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.mono[i]) << c.what << " at " << i;
    }
}

TEST(Downmix, DecisionIsTakenAfreshForEveryBlock) {
    auto rig = make_rig(16000, 2);
    std::vector<float> left_only = {0.5f, 0.0f, 0.5f, 0.0f};
    std::vector<float> both = {0.5f, 0.5f, 0.5f, 0.5f};
    on_samples(rig.sink, std::span<const float>(left_only));
    on_samples(rig.sink, std::span<const float>(both));
    auto lists = received(rig.rx);
    ASSERT_EQ(lists.size(), 2u);
    // The left-only block takes the left channel, 0.5, not the mean 0.25. The next block is judged
    // afresh and uses the mean.
    EXPECT_THAT(lists[0], ElementsAre(0.5f, 0.5f));
    EXPECT_THAT(lists[1], ElementsAre(0.5f, 0.5f));
}

TEST(Fade, RisesLinearlyFromZeroAcrossBlocks) {
    auto rig = make_rig(16000, 1);
    // Arms a 960-sample fade by hand. The blocks below total 100+0+500+1+599 = 1200 samples, so
    // the ramp runs across block boundaries, including the empty one, and the last 240 samples are
    // at full level.
    rig.sink.fade_total = rig.sink.fade_remaining = 960;
    SampleList out;
    for (std::size_t size : {100u, 0u, 500u, 1u, 599u}) {
        std::vector<float> ones(size, 1.0f);
        on_samples(rig.sink, std::span<const float>(ones));
    }
    for (auto& list : received(rig.rx)) out.insert(out.end(), list.begin(), list.end());
    ASSERT_EQ(out.size(), 1200u);
    for (std::size_t k = 0; k < 960; ++k)
        ASSERT_FLOAT_EQ(out[k], 1.0f - static_cast<float>(960 - k) / 960.0f) << k;
    EXPECT_EQ(out[0], 0.0f);
    for (std::size_t k = 960; k < out.size(); ++k) ASSERT_EQ(out[k], 1.0f) << k;
    EXPECT_EQ(rig.sink.fade_remaining, 0u);
}

TEST(Fade, AppliesToMonoSamplesAfterTheDownmix) {
    auto rig = make_rig(16000, 2);
    rig.sink.fade_total = rig.sink.fade_remaining = 4;
    std::vector<float> block = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    on_samples(rig.sink, std::span<const float>(block));
    auto lists = received(rig.rx);
    ASSERT_EQ(lists.size(), 1u);
    // Ten stereo floats are five mono frames. The 4-sample fade gives gains 0, 1/4, 2/4 and 3/4,
    // and the fifth frame is at full level.
    EXPECT_THAT(lists[0], ElementsAre(0.0f, 0.25f, 0.5f, 0.75f, 1.0f));
}

TEST(RateConversion, BlocksOf441FramesAt48kConvertInWholeChunks) {
    auto rig = make_rig(48000, 1);
    std::vector<float> block(441, 0.25f);
    on_samples(rig.sink, std::span<const float>(block));
    // At 48 kHz a chunk is 480 frames. 441 frames are not enough, so nothing is sent and they wait
    // in pending.
    EXPECT_EQ(rig.rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(rig.sink.pending.size(), 441u);
    on_samples(rig.sink, std::span<const float>(block));
    auto lists = received(rig.rx);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].size(), 160u);
    // 882 frames hold one chunk of 480, which becomes 480 × 16000 / 48000 = 160 samples, and 402
    // frames are left waiting.
    EXPECT_EQ(rig.sink.pending.size(), 402u);
}

// Every 10 ms block of a common rate yields one list worth exactly what went in, so samples arrive
// evenly instead of in lumps.
TEST(RateConversion, EveryBlockYieldsItsShareAtCommonRates) {
    for (std::uint32_t rate : {8000u, 11025u, 22050u, 32000u, 44100u, 48000u, 88200u, 96000u, 192000u}) {
        auto rig = make_rig(rate, 1);
        std::size_t chunk = rig.sink.chunk;
        std::vector<float> block(chunk, 0.1f);
        std::uint64_t in = 0, out = 0;
        for (int k = 0; k < 300; ++k) {
            on_samples(rig.sink, std::span<const float>(block));
            in += chunk;
            auto lists = received(rig.rx);
            ASSERT_EQ(lists.size(), 1u) << rate << " block " << k;
            out += lists[0].size();
            // The running output must equal the rounded-down share of all input after every block.
            // At 44100 each 441-frame block gives exactly 160. At any rate where a block's share
            // is fractional, list sizes must vary so that the total never drifts by even one
            // sample.
            ASSERT_EQ(out, in * 16000 / rate) << rate << " block " << k;
        }
    }
}

// Runs the Goertzel recurrence over n samples starting at from. The final expression is the
// squared magnitude at hz divided by n²/4, so a sine of amplitude A scores about A², and the
// callers take square roots to compare amplitudes.
double goertzel_power(const SampleList& x, std::size_t from, std::size_t n, double hz, double rate) {
    double w = 2 * std::numbers::pi * hz / rate, coeff = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        double s0 = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (static_cast<double>(n) * n / 4);
}

// 48 kHz stereo becomes a clean 16 kHz mono signal: the tone keeps its pitch and level, and a tone
// above the new Nyquist frequency is filtered out instead of folding back.
TEST(RateConversion, KeepsInBandTonesAndRemovesOutOfBandOnes) {
    for (std::uint32_t rate : {44100u, 48000u}) {
        auto rig = make_rig(rate, 2);
        std::size_t frames = rate * 2;
        std::vector<float> block;
        for (std::size_t i = 0; i < frames; ++i) {
            double t = static_cast<double>(i) / rate;
            // A 1 kHz tone at 0.5 plus an 11 kHz tone at 0.3, identical in both channels, over two
            // seconds.
            float v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t) + 0.3 * std::sin(2 * std::numbers::pi * 11000 * t));
            block.push_back(v);
            block.push_back(v);
        }
        // Feeds 480-frame blocks at either rate, so at 44.1 kHz blocks and chunks do not line up.
        for (std::size_t at = 0; at < block.size(); at += 2 * 480)
            on_samples(rig.sink, std::span<const float>(block).subspan(at, std::min<std::size_t>(2 * 480, block.size() - at)));
        SampleList out;
        for (auto& list : received(rig.rx)) out.insert(out.end(), list.begin(), list.end());
        // Two seconds at 16 kHz is 32000 samples, less the converter's delay.
        ASSERT_GT(out.size(), 31000u) << rate;
        // Analyses one second starting half a second in, past the start-up.
        double in_band = goertzel_power(out, 8000, 16000, 1000, 16000);
        // An 11 kHz tone is above the 8 kHz Nyquist frequency of the output, so any leak would
        // alias to 16000 - 11000 = 5000 Hz.
        double folded = goertzel_power(out, 8000, 16000, 16000 - 11000, 16000);
        EXPECT_NEAR(std::sqrt(in_band), 0.5, 0.02) << rate;
        EXPECT_LT(std::sqrt(folded), 0.005) << rate;
    }
}

// The converter delays the signal only by its filter and the few samples that smooth its output:
// an impulse comes out a little later, never earlier, and well within a dictation's tolerance.
TEST(RateConversion, AddsOnlyAShortDelay) {
    struct Case {
        std::uint32_t rate;
        double max_ms;
    } cases[] = {{8000, 60}, {22050, 30}, {44100, 25}, {48000, 25}, {96000, 40}};
    for (const auto& c : cases) {
        auto rig = make_rig(c.rate, 1);
        std::vector<float> in(c.rate, 0.0f);
        in[c.rate / 10] = 1.0f;  // at 100 ms
        for (std::size_t at = 0; at < in.size(); at += rig.sink.chunk)
            on_samples(rig.sink, std::span<const float>(in).subspan(at, std::min(rig.sink.chunk, in.size() - at)));
        SampleList out;
        for (auto& list : received(rig.rx)) out.insert(out.end(), list.begin(), list.end());
        std::size_t peak = 0;
        for (std::size_t i = 0; i < out.size(); ++i)
            if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
        // An impulse at 100 ms belongs at output sample 1600, at 16 samples per ms. A peak at
        // 1840, for example, means a delay of 15 ms.
        double delay_ms = (static_cast<double>(peak) - 1600.0) / 16.0;
        EXPECT_GE(delay_ms, 0.0) << c.rate;
        EXPECT_LE(delay_ms, c.max_ms) << c.rate;
    }
}

// Fails while the counter it points to is above zero, counting it down each time. After that,
// every call outputs one sample, the first input sample, whatever the input length.
class FailingConverter : public RateConverter {
public:
    explicit FailingConverter(int* failures_left) : failures_left_(failures_left) {}
    std::size_t max_output() const override { return 200; }
    std::expected<std::size_t, std::string> process(std::span<const float> in, std::span<float> out) override {
        if (*failures_left_ > 0) {
            --*failures_left_;
            return std::unexpected(std::string("converter jammed"));
        }
        out[0] = in[0];
        return 1;
    }

private:
    // Points at a counter owned by the test, so the test sets how many calls fail.
    int* failures_left_;
};

TEST(RateConversion, AFailingConverterKeepsSamplesAndThinsOutItsWarnings) {
    int failures_left = 10;
    ConverterFactory factory = [&](const ConverterSettings&) -> std::expected<std::unique_ptr<RateConverter>, std::string> {
        return std::make_unique<FailingConverter>(&failures_left);
    };
    log::ScopedCapture logs;
    auto rig = make_rig(48000, 1, factory);
    std::vector<float> block(480, 0.5f);
    // Ten blocks of 480 at 48 kHz are ten chunks. Each call makes one failed attempt, using up all
    // ten failures.
    for (int k = 0; k < 10; ++k) on_samples(rig.sink, std::span<const float>(block));
    EXPECT_EQ(rig.rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(rig.sink.pending.size(), 4800u);  // nothing was lost
    std::vector<std::string> warnings;
    for (const auto& line : logs->lines()) {
        EXPECT_EQ(line.target, "murel_audio");
        warnings.push_back(line.message);
    }
    // A warning is logged at the 1st, 2nd, 4th and 8th failure, with the count after the first, so
    // repeated failures log fewer and fewer lines.
    EXPECT_THAT(warnings, ElementsAre("resampling failed: converter jammed", "resampling failed: converter jammed (2 times so far)",
                                      "resampling failed: converter jammed (4 times so far)",
                                      "resampling failed: converter jammed (8 times so far)"));
    // Once it works again, every waiting chunk is converted in one go.
    on_samples(rig.sink, std::span<const float>(block));
    auto lists = received(rig.rx);
    ASSERT_EQ(lists.size(), 1u);
    // Eleven chunks are waiting and each converts to one sample, giving a single list of 11.
    EXPECT_EQ(lists[0].size(), 11u);
    EXPECT_TRUE(rig.sink.pending.empty());
}

TEST(OnSamples, AGoneReceiverIsIgnored) {
    auto rig = make_rig(48000, 2);
    rig.rx.close();
    // 3840 stereo floats at 48 kHz are 1920 frames, four full chunks, so a list is produced and
    // sent to a closed channel. Reaching SUCCEED is the whole check.
    std::vector<float> block(4 * 960, 0.5f);
    on_samples(rig.sink, std::span<const float>(block));
    SUCCEED();
}

}  // namespace
}  // namespace murel::audio
