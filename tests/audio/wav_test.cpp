/*
 * Checks the WAV reader and the test-file microphone built on it. parse_wav receives byte images
 * assembled by Bytes and pcm16, and must either accept each one or refuse it with an exact
 * cannot-open text. read_pcm16, read_float32 and test_block_length are checked against worked
 * numbers. The TestAudio fixture writes files into a temporary directory, opens them with
 * open_test_audio, drains the capture's sample channel and counts feeder threads by name under
 * /proc/self/task, so it needs Linux. The last test first waits for feeders left by earlier tests
 * to end, so that its count is exact.
 */
#include "audio/wav.h"
#include "common/log_capture.h"
#include "speech.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace murel::audio {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Little WAV files put together byte by byte.
struct Bytes {
    // The image grows only at its end, and each builder returns the same object, so chained calls
    // lay out chunks in file order.
    std::vector<std::uint8_t> b;
    Bytes& id(const char* four) {
        b.insert(b.end(), four, four + 4);
        return *this;
    }
    Bytes& u16(std::uint16_t v) {
        // Low byte first, as RIFF stores numbers: 0x1234 becomes 0x34 then 0x12.
        b.push_back(v & 0xff);
        b.push_back(v >> 8);
        return *this;
    }
    Bytes& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
        return *this;
    }
    Bytes& raw(std::vector<std::uint8_t> bytes) {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // The RIFF size is written as 0, and the cases that parse show that parse_wav does not rely on
    // it.
    Bytes& header() { return id("RIFF").u32(0).id("WAVE"); }
    Bytes& fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint32_t size = 16) {
        // Byte rate and block align are derived from the other fields: 48000 Hz with 2 channels of
        // 16 bits gives 192000 and 4.
        id("fmt ").u32(size).u16(tag).u16(channels).u32(rate).u32(rate * channels * bits / 8).u16(channels * bits / 8).u16(bits);
        // A declared size above 16 is filled with zeros so that the chunk length matches its
        // header; size 40 adds 24 zero bytes.
        for (std::uint32_t i = 16; i < size; ++i) b.push_back(0);
        return *this;
    }
    // No pad byte is written after an odd body.
    Bytes& data(std::vector<std::uint8_t> body) { return id("data").u32(static_cast<std::uint32_t>(body.size())).raw(body); }
};

// Two's complement, little-endian: -32768 becomes 0x00, 0x80 and 16384 becomes 0x00, 0x40.
std::vector<std::uint8_t> pcm16(std::vector<std::int16_t> values) {
    std::vector<std::uint8_t> out;
    for (auto v : values) {
        out.push_back(static_cast<std::uint16_t>(v) & 0xff);
        out.push_back(static_cast<std::uint16_t>(v) >> 8);
    }
    return out;
}

TEST(ParseWav, ChunkWalkAndRefusals) {
    std::vector<std::uint8_t> old_fmt;  // a 14-byte "fmt " chunk of an old header
    Bytes old;
    // This format chunk is 14 bytes and stops after block align, with no bits field; the case
    // expects it not to count as a format, so the data after it is refused as data before its
    // format.
    old.header().id("fmt ").u32(14).u16(1).u16(1).u32(16000).u32(32000).u16(2).data(pcm16({1}));
    // "11 bytes" is one byte short of the 12-byte RIFF/WAVE header. "19 bytes" holds that header
    // plus a 7-byte stub that cannot hold an 8-byte chunk header, and it reads as having no data
    // chunk. 0xFFFFFFF8 plus the 8-byte chunk header is exactly 2^32, so a 32-bit sum would wrap
    // to 0, yet the file must still read as truncated.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
        std::string error;  // empty: parses
    } cases[] = {
        {"11 bytes", Bytes().id("RIFF").u32(0).raw({'W', 'A', 'V'}).b, "t.wav is not a WAV file"},
        {"big-endian RIFX", Bytes().id("RIFX").u32(0).id("WAVE").fmt(1, 1, 16000, 16).data(pcm16({1})).b, "t.wav is not a WAV file"},
        {"not WAVE", Bytes().id("RIFF").u32(0).id("AVI ").b, "t.wav is not a WAV file"},
        {"header only", Bytes().header().b, "no data chunk in the WAV file"},
        {"19 bytes", Bytes().header().id("fmt ").raw({0, 0, 0}).b, "no data chunk in the WAV file"},
        {"no data chunk", Bytes().header().fmt(1, 1, 16000, 16).b, "no data chunk in the WAV file"},
        {"data size beyond the file", Bytes().header().fmt(1, 1, 16000, 16).id("data").u32(0xFFFFFFFF).raw({1, 2}).b,
         "truncated WAV chunk"},
        {"data one byte short", Bytes().header().fmt(1, 1, 16000, 16).id("data").u32(4).raw({1, 2, 3}).b, "truncated WAV chunk"},
        {"chunk size near 4 GiB", Bytes().header().id("LIST").u32(0xFFFFFFF8).raw({0, 0, 0, 0}).b, "truncated WAV chunk"},
        {"old 14-byte fmt", old.b, "WAV data before its format"},
        {"data first", Bytes().header().data(pcm16({1})).fmt(1, 1, 16000, 16).b, "WAV data before its format"},
        {"8-bit PCM", Bytes().header().fmt(1, 1, 16000, 8).data({128}).b, "unsupported WAV encoding (format 1, 8 bits)"},
        {"24-bit PCM", Bytes().header().fmt(1, 1, 16000, 24).data({0, 0, 0}).b, "unsupported WAV encoding (format 1, 24 bits)"},
        {"32-bit PCM", Bytes().header().fmt(1, 1, 16000, 32).data({0, 0, 0, 0}).b, "unsupported WAV encoding (format 1, 32 bits)"},
        {"64-bit float", Bytes().header().fmt(3, 1, 16000, 64).data({}).b, "unsupported WAV encoding (format 3, 64 bits)"},
        {"extensible", Bytes().header().fmt(65534, 2, 48000, 16, 40).data(pcm16({1, 2})).b,
         "unsupported WAV encoding (format 65534, 16 bits)"},
        {"zero rate", Bytes().header().fmt(1, 1, 0, 16).data(pcm16({1})).b, "WAV with a zero sample rate"},
        {"zero rate and unsupported encoding", Bytes().header().fmt(1, 1, 0, 8).data({1}).b,
         "unsupported WAV encoding (format 1, 8 bits)"},
        {"absurd rate", Bytes().header().fmt(1, 1, 0xFFFFFFFF, 16).data(pcm16({1})).b,
         "WAV with an unsupported sample rate (4294967295 Hz; at most 768000 Hz)"},
        {"absurd channels", Bytes().header().fmt(1, 65535, 48000, 16).data(pcm16({1})).b,
         "WAV with too many channels (65535; at most 64)"},
        {"plain", Bytes().header().fmt(1, 1, 16000, 16).data(pcm16({1})).b, ""},
        {"odd LIST chunk skipped with its pad byte", Bytes().header().fmt(1, 1, 16000, 16).id("LIST").u32(5).raw({1, 2, 3, 4, 5, 0}).data(pcm16({1})).b, ""},
        {"high but real rate", Bytes().header().fmt(1, 2, 768000, 16).data(pcm16({1, 2})).b, ""},
    };
    // The cases also fix the order of the checks. The encoding is judged before the rate, so a
    // zero rate with 8 bits reports the 8 bits. The limits are inclusive, so 768000 Hz with 2
    // channels parses. An odd LIST chunk of size 5 is skipped together with its pad byte.
    for (const auto& c : cases) {
        auto parsed = parse_wav(c.file, "t.wav");
        if (c.error.empty()) {
            // The ternary calls error() only on a failure, and display() adds the reason to the
            // case name.
            EXPECT_TRUE(parsed.has_value()) << c.what << ": " << (parsed ? "" : parsed.error().display());
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.what;
            // The error is compared as a whole value, so both its kind and its text must match.
            EXPECT_EQ(parsed.error(), AudioError::cannot_open(c.error)) << c.what << ": " << parsed.error().display();
        }
    }
}

TEST(ParseWav, ASecondFormatChunkReplacesTheFirst) {
    // The junk chunk between the two format chunks shows that the walk goes on past unknown
    // chunks.
    auto file = Bytes().header().fmt(1, 2, 44100, 16).id("junk").u32(2).raw({0, 0}).fmt(3, 1, 22050, 32).data({0, 0, 0x80, 0x3f}).b;
    auto wav = parse_wav(file, "t.wav");
    ASSERT_TRUE(wav.has_value());
    // All fields come from the later chunk. The four data bytes are one little-endian float32 that
    // the expectation reads as 1.0f, so the samples are decoded with format 3.
    EXPECT_EQ(wav->format_tag, 3);
    EXPECT_EQ(wav->channels, 1);
    EXPECT_EQ(wav->sample_rate, 22050u);
    EXPECT_THAT(wav->samples, ElementsAre(1.0f));
}

TEST(ParseWav, SampleDecoding) {
    // Samples are scaled by 1/32768: -32768 gives exactly -1.0, 16384 gives 0.5, and 32767 stays
    // just under 1.0.
    EXPECT_THAT(read_pcm16(pcm16({-32768, 16384, 0, 32767})), ElementsAre(-1.0f, 0.5f, 0.0f, 32767.0f / 32768.0f));
    auto five = pcm16({100, -100});
    five.push_back(7);
    // A trailing odd byte is dropped without an error: 5 bytes give 2 samples.
    EXPECT_EQ(read_pcm16(five).size(), 2u);
    std::vector<std::uint8_t> seven = {0, 0, 0xc0, 0x3f, 1, 2, 3};
    // Seven bytes hold one float; the three bytes left over are ignored.
    EXPECT_THAT(read_float32(seven), ElementsAre(1.5f));
    std::vector<std::uint8_t> specials = {0, 0, 0xc0, 0x7f, 0, 0, 0x80, 0xff};
    auto decoded = read_float32(specials);
    // NaN and negative infinity come through unchanged, with no clamping.
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_TRUE(std::isnan(decoded[0]));
    EXPECT_EQ(decoded[1], -INFINITY);
}

TEST(TestBlockLength, TenMillisecondsOfFrames) {
    // The result counts interleaved samples in 10 ms. 16000 Hz mono gives 160, and 44100 Hz stereo
    // gives 441 frames times 2, which is 882. 22050 Hz gives 220.5 frames, cut to 220.
    EXPECT_EQ(test_block_length(16000, 1), 160u);
    EXPECT_EQ(test_block_length(44100, 2), 882u);
    EXPECT_EQ(test_block_length(22050, 1), 220u);
    // At 50 Hz, 10 ms is half a frame, yet 3 channels give 3, so at least one whole frame is
    // returned.
    EXPECT_EQ(test_block_length(50, 3), 3u);
}

struct TestAudio : ::testing::Test {
    std::string dir = murel::test::temp_dir("audio-wav");
    void TearDown() override { fs::remove_all(dir); }
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::string path = dir + "/" + name;
        // The stream is a temporary, so the file is written and closed before the path is
        // returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Drains until at least `count` samples arrived (or a generous time passed).
    static SampleList collect(Capture& capture, std::size_t count) {
        SampleList out;
        // At most 3000 polls of 10 ms each, about 30 s; callers assert on the size of what comes
        // back.
        for (int i = 0; i < 3000 && out.size() < count; ++i) {
            auto got = capture.samples.recv_timeout(std::chrono::milliseconds(10));
            if (got) out.insert(out.end(), got->begin(), got->end());
        }
        return out;
    }
};

int feeder_threads() {
    int n = 0;
    // Each thread of the process has a directory here, with its name in comm.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // comm holds at most 15 characters, so the feeder is matched by its name cut to that
        // length.
        if (name == "murel-test-audi") ++n;
    }
    return n;
}

TEST_F(TestAudio, PlaysTheFileUnfadedThenSilenceAndStopsOnRelease) {
    std::vector<std::int16_t> values(32000);
    // The values 1000..1999 repeat and none is zero, so any fade or inserted silence would show.
    // 32000 samples at 16000 Hz are the 2.0 s that the log reports.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(1000 + i % 1000);
    std::string path = write("two-seconds.wav", Bytes().header().fmt(1, 1, 16000, 16).data(pcm16(values)).b);
    log::ScopedCapture logs;
    auto capture = open_test_audio(path);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    EXPECT_EQ(capture->name, "test file " + path);
    EXPECT_EQ(capture->stream, nullptr);
    EXPECT_EQ(capture->sample_rate, 16000u);
    EXPECT_TRUE(capture->is_alive());
    EXPECT_TRUE(logs->contains(fmt::format("microphone replaced by test file {}: 2.0 s, 16000 Hz, 1 ch", path)));
    // The feeder runs on its own thread; this waits up to 5 s for it to appear.
    for (int i = 0; i < 500 && feeder_threads() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(feeder_threads(), 1);
    // The extra 480 samples are three 10 ms blocks of 160 at 16 kHz, which show what follows the
    // end of the file.
    SampleList got = collect(*capture, 32000 + 480);
    ASSERT_GE(got.size(), 32000u + 480);
    // Exact equality shows that samples pass through without a fade and, at 16 kHz, without
    // resampling.
    for (std::size_t i = 0; i < 32000; ++i) ASSERT_EQ(got[i], values[i] / 32768.0f) << i;
    // After the file ends, the feeder keeps sending silence, and the capture stays alive until it
    // is released.
    for (std::size_t i = 32000; i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << i;
    EXPECT_TRUE(capture->is_alive());
    capture->release();
    for (int i = 0; i < 500 && feeder_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(feeder_threads(), 0);
}

TEST_F(TestAudio, StereoFloatAt48kArrivesAsSixteenKilohertzMono) {
    std::vector<std::uint8_t> body;
    for (int i = 0; i < 48000; ++i) {
        // A 440 Hz tone of amplitude 0.5, lasting one second of 48000 frames.
        float v = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * i / 48000.0));
        for (int c = 0; c < 2; ++c) {
            std::uint8_t raw[4];
            std::memcpy(raw, &v, 4);
            body.insert(body.end(), raw, raw + 4);
        }
    }
    std::string path = write("stereo.wav", Bytes().header().fmt(3, 2, 48000, 32).data(body).b);
    log::ScopedCapture logs;
    auto capture = open_test_audio(path);
    ASSERT_TRUE(capture.has_value());
    EXPECT_TRUE(logs->contains(fmt::format("microphone replaced by test file {}: 1.0 s, 48000 Hz, 2 ch", path)));
    // One second at 48 kHz arrives as 16000 samples at 16 kHz.
    SampleList got = collect(*capture, 16000);
    ASSERT_GE(got.size(), 16000u);
    // The very first samples are not faded in: the tone is at full level from the first 10 ms on.
    float peak = 0;
    // The first 1600 samples are 100 ms. A peak near 0.5 means the two equal channels were
    // averaged rather than summed, and nothing was faded in.
    for (std::size_t i = 0; i < 1600; ++i) peak = std::max(peak, std::fabs(got[i]));
    EXPECT_NEAR(peak, 0.5f, 0.05f);
}

TEST_F(TestAudio, ZeroChannelsPlayAsMonoAndAnEmptyDataChunkIsSilence) {
    // The format declares 0 channels and the data chunk is empty; the log line shows 1 channel and
    // 0.0 s.
    std::string path = write("empty.wav", Bytes().header().fmt(1, 0, 16000, 16).data({}).b);
    log::ScopedCapture logs;
    auto capture = open_test_audio(path);
    ASSERT_TRUE(capture.has_value());
    EXPECT_TRUE(logs->contains(fmt::format("microphone replaced by test file {}: 0.0 s, 16000 Hz, 1 ch", path)));
    // The 320 samples are two 10 ms blocks, all of them silence.
    SampleList got = collect(*capture, 320);
    ASSERT_GE(got.size(), 320u);
    for (float v : got) ASSERT_EQ(v, 0.0f);
}

TEST_F(TestAudio, FileErrors) {
    // A feeder of an earlier test in the same process, released just before, ends within a block
    // (10 ms); it is waited for, so that the count below is exact.
    for (int i = 0; i < 6000 && feeder_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(feeder_threads(), 0) << "an earlier test's feeder did not end";
    std::string missing = dir + "/missing.wav";
    auto gone = open_test_audio(missing);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().display(), fmt::format("the microphone cannot be opened: {}: No such file or directory", missing));

    std::string text = write("notes.wav", {'h', 'e', 'l', 'l', 'o'});
    // Five bytes of text are too short for the RIFF header, so the file gets the same refusal as
    // in parse_wav.
    EXPECT_EQ(open_test_audio(text).error(), AudioError::cannot_open(text + " is not a WAV file"));

    // A huge file is refused before anything is read (the file is sparse: it takes no disk space).
    std::string huge = dir + "/huge.wav";
    { std::ofstream(huge, std::ios::binary).write("RIFF\0\0\0\0WAVE", 12); }
    // Only the 12-byte header holds data, and the rest is zeros up to one byte over kMaxWavBytes,
    // so the size alone must cause the refusal.
    fs::resize_file(huge, kMaxWavBytes + 1);
    auto big = open_test_audio(huge);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind, AudioError::Kind::CannotOpen);
    EXPECT_THAT(big.error().detail, ::testing::HasSubstr("too large"));
    // No failed open started a feeder.
    EXPECT_EQ(feeder_threads(), 0);
}

}  // namespace
}  // namespace murel::audio
