// Capture through WASAPI and Core Audio (run under Wine, whose audio driver talks to the test
// services' PulseAudio): device listing, speech played into a private test microphone arriving at
// its level, the endpoint level read by name. (Wine 8 neither maps the sound server's volume and
// mute onto the endpoint nor sends device-change notifications, so those stay untested here.)
//
// The PulseAudio side (a private sink with a microphone listening to it, the speech, the volume) is
// driven with pactl, espeak-ng, sox and paplay: Wine starts a Linux program given by its path.
#include "audio/endpoints.h"
#include "audio/host.h"

#include "windows_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace murel::audio {
namespace {

using namespace std::chrono_literals;
using testing::read_all;

using ShellRun = testing::ShellRun;

ShellRun sh(const std::string& command) { return testing::linux_shell(command); }

std::string unique(const std::string& base) {
    static int counter = 0;
    return base + "_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter);
}

// A PulseAudio module loaded for one test and unloaded after it.
class Module {
public:
    explicit Module(const std::string& args) {
        auto run = sh("pactl load-module " + args);
        EXPECT_EQ(run.status, 0u) << run.out;
        index_ = run.status == 0 ? std::atoi(run.out.c_str()) : -1;
    }
    ~Module() { unload(); }
    void unload() {
        if (index_ >= 0) sh("pactl unload-module " + std::to_string(index_));
        index_ = -1;
    }

private:
    int index_ = -1;
};

// A private output with a microphone listening to it, made before the devices are listed.
struct TestRig {
    std::string sink = unique("murel_wine_sink");
    std::string source = unique("murel_wine_mic");
    std::string description = "Microphone (Wine Test " + source.substr(source.find("mic_") + 4) + ")";
    Module sink_module{"module-null-sink sink_name=" + sink +
                       " rate=48000 channels=2 sink_properties=device.description=Wine-Test-Output"};
    Module source_module{"module-remap-source source_name=" + source + " master=" + sink +
                         ".monitor \"source_properties='device.description=\\\"" + description +
                         "\\\" device.form_factor=microphone'\""};
};

// Wine lists the sound server's devices once per process, when they are first asked for: the rig
// all tests use is made before that.
namespace wasapi {
TestRig& rig() {
    static TestRig shared;
    return shared;
}
}  // namespace wasapi

DevicePtr find_input(Host& host, const std::string& name) {
    auto devices = host.input_devices();
    if (!devices) return nullptr;
    for (const auto& device : *devices) {
        auto n = device->name();
        if (n && *n == name) return device;
    }
    return nullptr;
}

// Interleaved samples of a block as floats, by the stream's format.
void append_mono(std::vector<float>& out, std::span<const std::byte> bytes, const StreamConfig& config) {
    std::size_t width = config.format == SampleFormat::F32 ? 4 : config.format == SampleFormat::I16 ? 2 : 0;
    ASSERT_NE(width, 0u) << "unexpected sample format " << static_cast<int>(config.format);
    std::size_t frame = width * config.channels;
    for (std::size_t at = 0; at + frame <= bytes.size(); at += frame) {
        float sum = 0;
        for (std::size_t c = 0; c < config.channels; ++c) {
            const std::byte* p = bytes.data() + at + c * width;
            if (width == 4) {
                float v;
                std::memcpy(&v, p, 4);
                sum += v;
            } else {
                std::int16_t v;
                std::memcpy(&v, p, 2);
                sum += static_cast<float>(v) / 32768.0f;
            }
        }
        out.push_back(sum / static_cast<float>(config.channels));
    }
}

// The 16-bit PCM samples of a WAV file (its "data" chunk).
std::vector<float> wav_samples(const std::string& bytes, std::uint32_t& rate) {
    std::vector<float> out;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return out;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "fmt ") == 0) std::memcpy(&rate, bytes.data() + at + 12, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            std::size_t end = std::min<std::size_t>(bytes.size(), at + 8 + size);
            for (std::size_t i = at + 8; i + 2 <= end; i += 2) {
                std::int16_t v;
                std::memcpy(&v, bytes.data() + i, 2);
                out.push_back(static_cast<float>(v) / 32768.0f);
            }
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

double energy(const std::vector<float>& samples) {
    double sum = 0;
    for (float v : samples) sum += double(v) * v;
    return sum;
}

class Wasapi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::environment(L"PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set: start the test services (scripts/services)";
    }
};

TEST_F(Wasapi, ListsThePulseSourcesWithTheDefaultInput) {
    TestRig& rig = wasapi::rig();
    Host& host = default_host();
    auto devices = host.input_devices();
    ASSERT_TRUE(devices) << devices.error();
    std::vector<std::string> names;
    for (const auto& d : *devices) names.push_back(d->name().value_or("?"));
    auto listed = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    std::string all;
    for (const auto& n : names) all += n + "; ";
    EXPECT_TRUE(listed("Microphone (Test Rig)")) << all;
    EXPECT_TRUE(listed(rig.description)) << all;

    // Wine's default input is an endpoint of its own that follows the sound server's default.
    auto fallback = host.default_input_device();
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->name()) << fallback->name().error();
    auto config = fallback->default_input_config();
    ASSERT_TRUE(config) << config.error();
    EXPECT_GT(config->channels, 0);
    EXPECT_GT(config->sample_rate, 0u);
    EXPECT_TRUE(config->format == SampleFormat::F32 || config->format == SampleFormat::I16);
}

TEST_F(Wasapi, SpeechPlayedIntoTheMicrophoneArrivesAtItsLevel) {
    TestRig& rig = wasapi::rig();
    // Speech made on the Linux side: espeak-ng, then 48 kHz mono 16-bit for paplay.
    std::string wav = testing::linux_temp_folder() + "/" + unique("murel_wasapi_speech") + ".wav";
    auto made = sh("espeak-ng -w " + wav + ".raw.wav 'The quick brown fox jumps over the lazy dog.' && sox " + wav +
                  ".raw.wav -r 48000 -c 1 -b 16 " + wav + " && rm -f " + wav + ".raw.wav");
    ASSERT_EQ(made.status, 0u) << made.out;
    std::uint32_t rate = 0;
    std::string windows_wav = "Z:" + wav;
    for (auto& c : windows_wav)
        if (c == '/') c = '\\';
    auto speech = wav_samples(read_all(to_wide(windows_wav)), rate);
    ASSERT_EQ(rate, 48000u);
    ASSERT_GT(speech.size(), 48000u);

    auto device = find_input(default_host(), rig.description);
    ASSERT_TRUE(device);
    auto config = device->default_input_config();
    ASSERT_TRUE(config) << config.error();

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<float> got;
    std::vector<StreamError> errors;
    auto stream = device->build_input_stream(
        *config,
        [&](std::span<const std::byte> bytes) {
            std::lock_guard lock(mutex);
            append_mono(got, bytes, *config);
            arrived.notify_all();
        },
        [&](StreamError e) {
            std::lock_guard lock(mutex);
            errors.push_back(std::move(e));
        });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());

    auto played = sh("paplay --device=" + rig.sink + " " + wav);
    EXPECT_EQ(played.status, 0u) << played.out;
    // A second more than the speech, for its tail to come through.
    std::size_t want = (speech.size() / 48000 + 1) * config->sample_rate;
    {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, 120s, [&] { return got.size() >= want; });
    }
    stream->reset();  // stops the capture thread; no callback runs after this
    sh("rm -f " + wav);

    std::lock_guard lock(mutex);
    ASSERT_GE(got.size(), want);
    for (const auto& e : errors)
        EXPECT_EQ(e.kind, StreamErrorKind::BufferOverrun) << "capture error: " << static_cast<int>(e.kind);
    // The speech's energy per second of sound, played and captured, match within a factor of two.
    double in = energy(speech) / 48000.0;
    double out = energy(got) / config->sample_rate;
    EXPECT_GT(out, 0.5 * in);
    EXPECT_LT(out, 2.0 * in);
}

// A capture thread held up in its callback when the release of the key is asked for (as a busy
// machine holds it up) reads what was captured by then before it reports the release: at least the
// packet it was delivering, which the endpoint buffer still held.
TEST_F(Wasapi, TheReleaseIsReportedOnlyOnceWhatWasCapturedByThenIsRead) {
    TestRig& rig = wasapi::rig();
    auto device = find_input(default_host(), rig.description);
    ASSERT_TRUE(device);
    auto config = device->default_input_config();
    ASSERT_TRUE(config) << config.error();
    const std::size_t frame_bytes = (config->format == SampleFormat::F32 ? 4u : 2u) * config->channels;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t frames = 0;
    bool hold = false;
    bool holding = false;
    std::size_t held_at = 0;      // frames delivered before the held packet
    std::size_t held_frames = 0;  // the held packet's
    std::optional<std::size_t> reached_at;
    auto stream = device->build_input_stream(
        *config,
        [&](std::span<const std::byte> bytes) {
            std::unique_lock lock(mutex);
            if (hold && !holding) {
                holding = true;
                held_at = frames;
                held_frames = bytes.size() / frame_bytes;
                changed.notify_all();
                changed.wait(lock, [&] { return !hold; });
            }
            frames += bytes.size() / frame_bytes;
            changed.notify_all();
        },
        [](StreamError) {});
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return frames > 0; })) << "no sound came";
        hold = true;
        ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return holding; }));
    }
    (*stream)->mark_release([&] {
        std::lock_guard lock(mutex);
        reached_at = frames;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_FALSE(reached_at) << "reported while the packet being delivered was still unread";
        hold = false;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(lock, 120s, [&] { return reached_at.has_value(); }));
    }
    stream->reset();  // stops the capture thread; no callback runs after this
    std::lock_guard lock(mutex);
    ASSERT_TRUE(reached_at);
    EXPECT_GT(held_frames, 0u);
    EXPECT_GE(*reached_at, held_at + held_frames);
}

TEST_F(Wasapi, EndpointLevelOfTheSourceIsReadByName) {
    // Wine keeps the endpoint volume itself (the sound server's source volume is not mapped onto
    // it), so what shows here is the Core Audio read: a level between 0 and 1 for a listed input,
    // none for a name that is not listed.
    TestRig& rig = wasapi::rig();
    auto level = system_level(default_host(), rig.description);
    ASSERT_TRUE(level);
    EXPECT_GE(level->level, 0.0f);
    EXPECT_LE(level->level, 1.0f);
    EXPECT_FALSE(system_level(default_host(), "Microphone (nowhere)"));
}

}  // namespace
}  // namespace murel::audio
