// Capture through the real sound server: the test services' PulseAudio daemon (PULSE_SERVER) with
// its null sink and virtual microphone, plus sinks and sources each test makes under its own names.
#include "audio/devices.h"
#include "audio/endpoints.h"
#include "audio/capture.h"
#include "audio/pulse.h"
#include "common/log_capture.h"
#include "private_sound_server.h"
#include "speech.h"
#include "wedged_sound_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace murel::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Run {
    int status;
    std::string out;
};

Run sh(const std::string& command) {
    Run run{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) run.out += buffer;
    run.status = pclose(pipe);
    return run;
}

std::string unique(const std::string& base) {
    static int counter = 0;
    return fmt::format("{}_{}_{}", base, ::getpid(), ++counter);
}

// A module loaded for one test and unloaded after it.
class Module {
public:
    explicit Module(const std::string& args) {
        Run run = sh("pactl load-module " + args);
        EXPECT_EQ(run.status, 0) << run.out;
        index_ = run.status == 0 ? std::atoi(run.out.c_str()) : -1;
    }
    ~Module() { unload(); }
    void unload() {
        if (index_ >= 0) sh(fmt::format("pactl unload-module {}", index_));
        index_ = -1;
    }

private:
    int index_ = -1;
};

// A private output with a microphone listening to it.
struct TestRig {
    std::string sink = unique("murel_audio_sink");
    std::string source = unique("murel_audio_mic");
    std::string description = fmt::format("Microphone (Audio Test {})", source.substr(source.find("mic_") + 4));
    Module sink_module{fmt::format("module-null-sink sink_name={} format=float32le rate=48000 channels=2 "
                                   "sink_properties=device.description=Audio-Test-Output",
                                   sink)};
    Module source_module{fmt::format("module-remap-source source_name={} master={}.monitor "
                                     "\"source_properties='device.description=\\\"{}\\\" device.form_factor=microphone'\"",
                                     source, sink, description)};
};

// Plays 16 kHz mono samples into a sink, at real-time pace. The server holds the whole sound before
// it starts, so a busy machine cannot make the playback run dry halfway.
void play(const std::string& sink, const std::vector<float>& samples) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 16000, 1};
    auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
    pa_buffer_attr attr{bytes, bytes, bytes, static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "murel audio test", PA_STREAM_PLAYBACK, sink.c_str(), "speech", &spec, nullptr, &attr, &error);
    ASSERT_NE(s, nullptr) << pa_strerror(error);
    ASSERT_EQ(pa_simple_write(s, samples.data(), samples.size() * sizeof(float), &error), 0) << pa_strerror(error);
    ASSERT_EQ(pa_simple_drain(s, &error), 0) << pa_strerror(error);
    pa_simple_free(s);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// What the audio input wrote to the log, one line a message: a failed open says why in it.
std::string log_text(log::ScopedCapture& logs) {
    std::string text;
    for (const auto& line : logs->lines()) text += line.message + "\n";
    return text;
}

// Captures from a shared sound server of the test services, PulseAudio or PipeWire (each test runs
// on both), which a busy machine may starve: its answer limit is not what these tests test (the
// wedged and stopped servers below keep the product's). Both have the test microphone as their
// default source.
// The services' PulseAudio, as the test program found it (the tests of other servers below point
// PULSE_SERVER elsewhere).
const std::string kServicesPulseAudio = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";

class Pulse : public ::testing::TestWithParam<murel::test::SoundServerKind> {
protected:
    void SetUp() override {
        if (kServicesPulseAudio.empty()) GTEST_SKIP() << "PULSE_SERVER is not set: start the test services (scripts/services)";
        shared_ = kServicesPulseAudio;
        std::string server = shared_;
        if (GetParam() == murel::test::SoundServerKind::PipeWire) {
            ASSERT_TRUE(murel::test::shared_pipewire(server)) << "the test services' PipeWire did not start";
            if (server.empty()) GTEST_SKIP() << "the test services started no PipeWire (is it installed?)";
        }
        ::setenv("PULSE_SERVER", server.c_str(), 1);
        set_answer_limit(120s);
    }
    void TearDown() override {
        set_answer_limit(ANSWER_LIMIT);
        if (!shared_.empty()) ::setenv("PULSE_SERVER", shared_.c_str(), 1);
    }
    std::string shared_;
};

TEST_P(Pulse, ListsTheVirtualMicrophoneFirstAndNeverAMonitor) {
    auto devices = list_input_devices();
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices[0], (InputDevice{"Microphone (Test Rig)", InputKind::Microphone, true}));
    // A sink's monitor records whatever the computer plays: it is no input.
    for (const auto& device : devices) EXPECT_EQ(device.name.find("Monitor of"), std::string::npos) << device.name;
    auto preferred = preferred_device();
    ASSERT_TRUE(preferred.has_value());
    EXPECT_EQ(preferred->device.name, "Microphone (Test Rig)");
    EXPECT_FALSE(preferred->no_microphone);
}

TEST_P(Pulse, CapturesSpeechAsEvenSixteenKilohertzLists) {
    TestRig rig;
    std::vector<float> speech = murel::test::speak("The quick brown fox jumps over the lazy dog.");
    log::ScopedCapture logs;
    auto capture = open_microphone(rig.description);
    ASSERT_TRUE(capture.has_value()) << capture.error().display() << "\n" << log_text(logs);
    EXPECT_EQ(capture->name, rig.description);
    EXPECT_EQ(capture->sample_rate, 48000u);
    EXPECT_TRUE(logs->contains(fmt::format("microphone open: {} (microphone), 48000 Hz, 2 ch, F32, system level 100 %, not muted",
                                           rig.description)))
        << (logs->lines().empty() ? "" : logs->lines().back().message);
    std::thread player([&] { play(rig.sink, speech); });
    auto onset = [](const std::vector<float>& x) {
        return static_cast<long>(std::find_if(x.begin(), x.end(), [](float v) { return std::fabs(v) > 0.05f; }) - x.begin());
    };
    // Recorded until the whole speech is in, however late the player started on a busy machine.
    auto complete = [&](const std::vector<float>& got) {
        return got.size() >= speech.size() + 16000 &&
               got.size() >= static_cast<std::size_t>(onset(got)) + speech.size() + 800;
    };
    std::vector<float> got;
    std::vector<std::size_t> sizes;
    // Only the stream's own pace is waited for (the server holds what is not taken yet): under a
    // sanitizer beside busy cores it fell far behind the sound's real length.
    auto end = std::chrono::steady_clock::now() + 120s;
    while (!complete(got) && std::chrono::steady_clock::now() < end) {
        auto list = capture->samples.recv_timeout(100ms);
        if (!list) continue;
        sizes.push_back(list->size());
        got.insert(got.end(), list->begin(), list->end());
    }
    player.join();
    ASSERT_TRUE(complete(got)) << got.size() << " samples, onset at " << onset(got) << "\n" << log_text(logs);
    EXPECT_TRUE(capture->is_alive());
    // The speech arrives at its own level (the energies match within a factor of two).
    double in = 0, out = 0;
    for (float v : speech) in += double(v) * v;
    for (float v : got) out += double(v) * v;
    EXPECT_GT(out, 0.5 * in) << log_text(logs);
    EXPECT_LT(out, 2.0 * in);
    // It is the same speech: after aligning the onsets, the waveforms match closely (the best
    // normalised correlation of `speech[from, to)` with what was recorded, the lag searched `reach`
    // samples either side of `shift`).
    long shift = onset(got) - onset(speech);
    ASSERT_GE(shift + 400, 0);
    auto match = [&](std::size_t from, std::size_t to, long reach) {
        double xx = 0, best = 0;
        for (std::size_t i = from; i < to; ++i) xx += double(speech[i]) * speech[i];
        for (long lag = std::max(-static_cast<long>(from), shift - reach); lag <= shift + reach; ++lag) {
            if (lag + static_cast<long>(to) > static_cast<long>(got.size())) break;
            double xy = 0, yy = 0;
            for (std::size_t i = from; i < to; ++i) {
                xy += double(speech[i]) * got[lag + i];
                yy += double(got[lag + i]) * got[lag + i];
            }
            if (yy > 0 && xx > 0) best = std::max(best, xy / std::sqrt(xx * yy));
        }
        return best;
    };
    if (GetParam() == murel::test::SoundServerKind::PulseAudio) {
        EXPECT_GT(match(0, speech.size(), 400), 0.9) << log_text(logs);
    } else {
        // PipeWire's graph drops a period now and then on a busy machine (an xrun), which shifts
        // everything after it: there each half second of speech must match on its own.
        std::size_t windows = 0, matched = 0;
        for (std::size_t from = 0; from + 8000 <= speech.size(); from += 8000) {
            double energy = 0;
            for (std::size_t i = from; i < from + 8000; ++i) energy += double(speech[i]) * speech[i];
            if (energy < 0.1 * in * 8000 / speech.size()) continue;  // a pause between words
            ++windows;
            matched += match(from, from + 8000, 1600) > 0.9 ? 1 : 0;
        }
        EXPECT_GT(windows, 3u);
        EXPECT_GE(matched * 10, windows * 8) << matched << " of " << windows << " half seconds match\n" << log_text(logs);
    }
    // Samples come in small lists (about 10 ms each), not in lumps.
    std::size_t small = std::count_if(sizes.begin(), sizes.end(), [](std::size_t n) { return n <= 800; });
    EXPECT_GE(small * 10, sizes.size() * 9) << "lists: " << sizes.size();
    EXPECT_GT(sizes.size(), got.size() / 800);
}

// A capture thread that falls behind (here it leaves what the server sends unread while a tone is
// recorded) still hands over, after the release, everything recorded before it, and the release
// lies where that audio ends: the whole tone comes before it, none of it after.
TEST_P(Pulse, WhatWasRecordedBeforeTheReleaseArrivesFromAReaderThatFellBehind) {
    TestRig rig;
    log::ScopedCapture logs;
    auto capture = open_microphone(rig.description);
    ASSERT_TRUE(capture.has_value()) << capture.error().display() << "\n" << log_text(logs);
    ASSERT_TRUE(eventually([&] { return !drain(*capture).empty(); }, 120s)) << log_text(logs);
    struct Resume {
        ~Resume() { pulse::hold_reading(false); }
    } resume;
    pulse::hold_reading(true);
    SampleList got = drain(*capture);
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0);
    play(rig.sink, tone);  // returns once the output has played it: the microphone has recorded it all
    capture->mark_release();
    pulse::hold_reading(false);
    // Only the stream's own pace is waited for (the test's limit is far beyond it).
    ASSERT_TRUE(eventually(
        [&] {
            SampleList more = drain(*capture);
            got.insert(got.end(), more.begin(), more.end());
            return capture->past_release().has_value();
        },
        120s))
        << got.size() << " samples\n" << log_text(logs);
    const std::size_t before = got.size() - *capture->past_release();
    double in = 0, early = 0, late = 0;
    for (float v : tone) in += double(v) * v;
    for (std::size_t i = 0; i < got.size(); ++i) (i < before ? early : late) += double(got[i]) * got[i];
    EXPECT_GT(early, 0.9 * in) << "before the release: " << before << " of " << got.size() << " samples";
    EXPECT_LT(early, 1.1 * in);
    EXPECT_LT(late, 0.05 * in) << "after the release: " << got.size() - before << " samples";
    EXPECT_TRUE(capture->is_alive());
}

TEST_P(Pulse, TheDefaultOpensWithoutAName) {
    auto capture = open_microphone(std::nullopt);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    EXPECT_EQ(capture->name, "Microphone (Test Rig)");
    SampleList got;
    EXPECT_TRUE(eventually([&] {
        auto more = drain(*capture);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 3200;
    }));
}

TEST_P(Pulse, AnUnknownNameFallsBackToTheDefault) {
    log::ScopedCapture logs;
    auto capture = open_microphone(std::string("microphone (test rig)"));
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    EXPECT_EQ(capture->name, "Microphone (Test Rig)");
    EXPECT_TRUE(logs->contains("microphone \"microphone (test rig)\" is not connected; using the default one"));
}

TEST_P(Pulse, ReadsVolumeAndMute) {
    TestRig rig;
    auto level = system_level(rig.description);
    ASSERT_TRUE(level.has_value());
    EXPECT_FLOAT_EQ(level->level, 1.0f);
    EXPECT_FALSE(level->muted);
    ASSERT_EQ(sh(fmt::format("pactl set-source-volume {} 75%", rig.source)).status, 0);
    ASSERT_EQ(sh(fmt::format("pactl set-source-mute {} 1", rig.source)).status, 0);
    level = system_level(rig.description);
    ASSERT_TRUE(level.has_value());
    EXPECT_NEAR(level->level, 0.75f, 0.01f);
    EXPECT_TRUE(level->muted);
    EXPECT_FALSE(system_level(rig.description + " ").has_value());
}

// A 24-bit input (a USB microphone, say) records: PulseAudio hands its samples over widened to 32
// bits, PipeWire as floats (it shows every source as one), at their own level.
TEST_P(Pulse, RecordsFromATwentyFourBitSource) {
    const std::string sink = unique("murel_audio_s24");
    const std::string source = unique("murel_audio_s24_mic");
    const std::string description = "Microphone (" + source + ")";
    Module sink_module(fmt::format("module-null-sink sink_name={} format=s24le rate=48000 channels=2 "
                                   "sink_properties=device.description={}-Output",
                                   sink, sink));
    Module source_module(fmt::format("module-remap-source source_name={} master={}.monitor format=s24le "
                                     "\"source_properties='device.description=\\\"{}\\\" device.form_factor=microphone'\"",
                                     source, sink, description));
    log::ScopedCapture logs;
    auto capture = open_microphone(description);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    EXPECT_EQ(capture->name, description);
    const char* format = GetParam() == murel::test::SoundServerKind::PipeWire ? "F32" : "I32";
    EXPECT_TRUE(logs->contains(fmt::format("microphone open: {} (microphone), 48000 Hz, 2 ch, {}, system level 100 %, not muted",
                                           description, format)))
        << (logs->lines().empty() ? "" : logs->lines().back().message);

    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0);
    std::thread player([&] { play(sink, tone); });
    float peak = 0.0f;
    // Only the stream's own pace is waited for (the server holds what is not taken yet): under a
    // sanitizer beside busy cores it fell far behind the sound's real length.
    auto end = std::chrono::steady_clock::now() + 120s;
    while (peak < 0.45f && std::chrono::steady_clock::now() < end) {
        auto list = capture->samples.recv_timeout(100ms);
        if (!list) continue;
        for (float v : *list) peak = std::max(peak, std::fabs(v));
    }
    player.join();
    EXPECT_GT(peak, 0.45f);
    EXPECT_LT(peak, 0.55f);
    EXPECT_TRUE(capture->is_alive());
}

TEST_P(Pulse, AVanishedDeviceFailsTheStreamInsteadOfMoving) {
    TestRig rig;
    log::ScopedCapture logs;
    auto capture = open_microphone(rig.description);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    ASSERT_TRUE(eventually([&] { return !drain(*capture).empty(); }));
    rig.source_module.unload();
    EXPECT_TRUE(eventually([&] { return !capture->is_alive(); }));
    bool warned = false;
    for (const auto& line : logs->lines())
        if (line.level == log::Level::Warn && line.message.starts_with("microphone stream error: ")) warned = true;
    EXPECT_TRUE(warned);
    capture->release();
}

INSTANTIATE_TEST_SUITE_P(OnEachServer, Pulse,
                         ::testing::Values(murel::test::SoundServerKind::PulseAudio, murel::test::SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(murel::test::sound_server_name(info.param)); });

// Without a reachable sound server nothing fails loudly: no devices, no microphone, a warning; an
// open says the server cannot be reached, not that no microphone exists.
TEST(NoSoundServer, ListsNothingOpensNothingAndCannotWatch) {
    std::string dir = murel::test::temp_dir("audio-nopulse");
    ::setenv("PULSE_SERVER", ("unix:" + dir + "/nothing-here").c_str(), 1);
    log::ScopedCapture logs;
    EXPECT_TRUE(list_input_devices().empty());
    EXPECT_FALSE(preferred_device().has_value());
    EXPECT_FALSE(system_level("Microphone (Test Rig)").has_value());
    auto capture = open_microphone(std::nullopt);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error(), AudioError::no_sound_server("Connection refused"));
    EXPECT_TRUE(logs->contains("input devices could not be listed: Connection refused"));
    watch_devices([] {});
    EXPECT_TRUE(eventually([&] { return logs->contains("audio device changes cannot be watched: Connection refused"); }));
    fs::remove_all(dir);
}

// A sound server that takes the connection and never answers (nobody accepts on its socket): the
// list and the opening of a microphone end after their time limit with nothing there, where they
// would otherwise hold the microphone test or the start of a dictation for good.
TEST(WedgedSoundServer, ListsNothingAndOpensNothing) {
    std::string dir = murel::test::temp_dir("audio-wedged");
    const std::string path = dir + "/native";
    auto wedged = std::make_unique<murel::test::WedgedSoundServer>(path);
    ASSERT_TRUE(wedged->listening());
    ::setenv("PULSE_SERVER", wedged->address().c_str(), 1);
    log::ScopedCapture logs;
    EXPECT_TRUE(list_input_devices().empty());
    EXPECT_TRUE(logs->contains("input devices could not be listed: the sound server did not answer in time"));
    auto capture = open_microphone(std::nullopt);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error(), AudioError::no_sound_server(std::string(pulse::NO_ANSWER)));
    wedged.reset();
    fs::remove_all(dir);
}

std::size_t give_ups(const log::CaptureSink& logs, std::string_view client) {
    const std::string line = fmt::format("the sound server did not answer within 5 s ({})", client);
    std::size_t n = 0;
    for (const auto& captured : logs.lines()) n += captured.message.starts_with(line) ? 1 : 0;
    return n;
}

// The start of a dictation asks several things in a row (by name: the default input, the inputs, the
// inputs again, the default again). A server that never answers is waited for by the first alone;
// the rest, and a later start while it is still silent, give up at once. The start ends saying the
// server cannot be reached either way.
TEST(WedgedSoundServer, AStartWaitsForItOnce) {
    std::string dir = murel::test::temp_dir("audio-wedged-once");
    const std::string path = dir + "/native";
    auto wedged = std::make_unique<murel::test::WedgedSoundServer>(path);
    ASSERT_TRUE(wedged->listening());
    ::setenv("PULSE_SERVER", wedged->address().c_str(), 1);
    log::ScopedCapture logs;
    const auto start = std::chrono::steady_clock::now();
    auto capture = open_microphone(std::string("Microphone (Not Here)"));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error(), AudioError::no_sound_server(std::string(pulse::NO_ANSWER)));
    EXPECT_EQ(give_ups(*logs, "Murel"), 1u) << "the start took " << took.count() << " ms";
    capture = open_microphone(std::nullopt);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error(), AudioError::no_sound_server(std::string(pulse::NO_ANSWER)));
    EXPECT_EQ(give_ups(*logs, "Murel"), 1u);
    wedged.reset();
    fs::remove_all(dir);
}

// A sound server of the test's own, so no other test's devices reach the watcher.
class PrivateServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = murel::test::temp_dir("audio-pulse");
        server_.emplace(dir_);
        start_server();
    }
    void start_server() {
        ASSERT_TRUE(server_->start()) << "the private sound server did not start (see " << dir_ << "/pulse.log)";
        ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
    }
    void stop_server() { EXPECT_TRUE(server_->stop()) << "the sound server did not end"; }
    void TearDown() override {
        // The server removes its own files as it ends: the folder goes once it has ended.
        EXPECT_TRUE(server_->stop()) << "the sound server did not end";
        server_.reset();
        fs::remove_all(dir_);
    }
    std::string dir_;
    std::optional<murel::test::PrivateSoundServer> server_;
};

// Whatever session the tests run in, a test's sound servers are its own: two start side by side
// with a session bus in the environment (a user's, with a sound server on it: one of them would end
// at once, finding the bus name taken) and with a display but no bus address (a server would start
// a bus on the display through dbus-launch, where that is installed, and the second would meet the
// first on it).
TEST_F(PrivateServer, TwoStartSideBySideWhateverTheSessionAround) {
    // A bus of the test's own stands for the user's session bus.
    const auto bus = sh("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    ASSERT_EQ(bus.status, 0) << bus.out;
    const std::string address = bus.out.substr(0, bus.out.find('\n'));
    struct Stop {
        int pid;
        std::optional<std::string> saved;
        ~Stop() {
            ::kill(pid, SIGTERM);
            if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
            else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    } stop{std::atoi(bus.out.substr(bus.out.find('\n') + 1).c_str()),
           std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                                                   : std::nullopt};
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the test services' display";
    for (const bool with_bus : {true, false}) {
        SCOPED_TRACE(with_bus ? "a session bus" : "a display and no bus address");
        if (with_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        murel::test::PrivateSoundServer first(fs::path(dir_) / "first"), second(fs::path(dir_) / "second");
        ASSERT_TRUE(first.start()) << "see " << dir_ << "/first/pulse.log";
        ASSERT_TRUE(second.start()) << "see " << dir_ << "/second/pulse.log";
        EXPECT_EQ(first.pactl("info"), 0);
        EXPECT_EQ(second.pactl("info"), 0);
        EXPECT_TRUE(first.stop());
        EXPECT_TRUE(second.stop());
    }
}

TEST_F(PrivateServer, AServerWithOnlyAMonitorHasNoMicrophone) {
    // Speakers and nothing else: the only source is the speakers' monitor, and it is the default.
    Module speakers("module-null-sink sink_name=speakers sink_properties=device.description=Speakers");
    sh("pactl set-default-source speakers.monitor");
    ASSERT_NE(sh("pactl list short sources").out.find("speakers.monitor"), std::string::npos);
    EXPECT_TRUE(list_input_devices().empty());
    EXPECT_FALSE(preferred_device().has_value());
    for (const auto& name : {std::optional<std::string>(), std::optional<std::string>("Monitor of Speakers")}) {
        auto capture = open_microphone(name);
        ASSERT_FALSE(capture.has_value()) << "recorded " << capture->name;
        EXPECT_EQ(capture.error(), AudioError::no_microphone());
    }
}

TEST_F(PrivateServer, TheWatcherCallsOncePerBurstAndIgnoresVolumeChanges) {
    // The watcher outlives the test: it holds its own reference to the count.
    auto count = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& calls = *count;
    log::ScopedCapture logs;
    watch_devices([count] { ++*count; });
    auto settled = [&](int expected) {
        // Wait for the call, then well past the quiet period for any stray second call.
        bool reached = eventually([&] { return calls.load() >= expected; });
        std::this_thread::sleep_for(1s);
        return reached ? calls.load() : -1;
    };
    // Changes made before the watcher has subscribed would go unseen.
    ASSERT_TRUE(eventually([&] { return logs->contains("watching audio device changes"); }, 120s));
    EXPECT_EQ(calls.load(), 0);

    Module first("module-null-sink sink_name=watched_a sink_properties=device.description=Watched-A");
    EXPECT_EQ(settled(1), 1);
    // Choosing the default input is a change, unless it already was the automatic choice.
    const bool chosen_already = sh("pactl get-default-source").out.find("watched_a.monitor") != std::string::npos;
    sh("pactl set-default-source watched_a.monitor");
    const int base = chosen_already ? 1 : 2;
    if (chosen_already) std::this_thread::sleep_for(1s);
    EXPECT_EQ(chosen_already ? calls.load() : settled(base), base);

    sh("pactl set-source-volume watched_a.monitor 40%");
    sh("pactl set-source-mute watched_a.monitor 1");
    sh("pactl set-sink-volume watched_a 30%");
    sh("pactl set-sink-mute watched_a 1");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(calls.load(), base) << "volume and mute changes are not device changes";

    Module second("module-null-sink sink_name=watched_b sink_properties=device.description=Watched-B");
    EXPECT_EQ(settled(base + 1), base + 1);
    sh("pactl set-default-sink watched_b");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(calls.load(), base + 1) << "a new default output alone is not an input change";
    sh("pactl set-default-source watched_b.monitor");
    EXPECT_EQ(settled(base + 2), base + 2);
    second.unload();
    EXPECT_EQ(settled(base + 3), base + 3);

    // The server goes away (one call) and comes back (another call); the watch goes on.
    stop_server();
    EXPECT_EQ(settled(base + 4), base + 4);
    start_server();
    EXPECT_EQ(settled(base + 5), base + 5);
    Module third("module-null-sink sink_name=watched_c sink_properties=device.description=Watched-C");
    EXPECT_EQ(settled(base + 6), base + 6);
}

// A server that stops answering while connected (stopped, as a hung process is) is waited for once;
// once it answers again the same connection serves the queries again.
TEST_F(PrivateServer, AStoppedServerIsWaitedForOnceAndUsedAgainOnceItAnswers) {
    Module output("module-null-sink sink_name=stopped_out sink_properties=device.description=Stopped-Output");
    Module microphone("module-remap-source source_name=stopped_mic master=stopped_out.monitor "
                      "\"source_properties='device.description=\\\"Microphone (Stopped Rig)\\\" "
                      "device.form_factor=microphone'\"");
    ASSERT_EQ(list_input_devices().size(), 1u);
    struct Continue {
        int pid;
        ~Continue() { ::kill(pid, SIGCONT); }  // before the modules are unloaded
    } resume{server_->pid()};
    log::ScopedCapture logs;
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    EXPECT_TRUE(list_input_devices().empty());
    auto capture = open_microphone(std::string("Microphone (Stopped Rig)"));
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error(), AudioError::no_sound_server(std::string(pulse::NO_ANSWER)));
    EXPECT_EQ(give_ups(*logs, "Murel"), 1u);

    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([] { return list_input_devices().size() == 1; }));
    EXPECT_TRUE(logs->contains("the sound server answers again (Murel)"));
    EXPECT_EQ(give_ups(*logs, "Murel"), 1u);
}

// The limit is the one set (tests give the shared server more room; the product keeps 5 s).
TEST_F(PrivateServer, AStoppedServerIsGivenTheAnswerLimitSet) {
    Module output("module-null-sink sink_name=limit_out sink_properties=device.description=Limit-Output");
    Module microphone("module-remap-source source_name=limit_mic master=limit_out.monitor "
                      "\"source_properties='device.description=\\\"Microphone (Limit Rig)\\\" "
                      "device.form_factor=microphone'\"");
    ASSERT_EQ(list_input_devices().size(), 1u);
    struct Restore {
        int pid;
        ~Restore() {
            ::kill(pid, SIGCONT);
            set_answer_limit(ANSWER_LIMIT);
        }
    } restore{server_->pid()};
    set_answer_limit(std::chrono::seconds(1));
    log::ScopedCapture logs;
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    EXPECT_TRUE(list_input_devices().empty());
    EXPECT_NE(log_text(logs).find("the sound server did not answer within 1 s (Murel)"), std::string::npos) << log_text(logs);
}

}  // namespace
}  // namespace murel::audio
