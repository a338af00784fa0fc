/*
 * Tests how open_microphone chooses an input from a FakeHost, which failures become which
 * AudioError, and the Info and Warn lines it logs. Tests on an opened Capture then push bytes
 * through the fake stream's data callback and read them back with drain, checking the fade-in, the
 * joining of blocks and the count that past_release gives once the stream reports reaching a
 * release marked by mark_release. The StreamErrors tests drive on_stream_error directly on a
 * StreamHealth to check how gaps are counted and which error kinds clear the alive flag. Every
 * test reads the logged lines through log::ScopedCapture.
 */
#include "audio/capture.h"
#include "common/log_capture.h"
#include "fake_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace murel::audio {
namespace {

using test::fake_device;
using test::FakeHost;
using ::testing::ElementsAre;

// Keeps the captured messages of one level in the order they were logged, so ElementsAre can check
// both the text and the count.
std::vector<std::string> messages(log::ScopedCapture& logs, log::Level level) {
    std::vector<std::string> out;
    for (const auto& line : logs->lines())
        if (line.level == level) out.push_back(line.message);
    return out;
}

// fmt::format on an AudioError gives the same text as display().
TEST(AudioError, DisplayTexts) {
    EXPECT_EQ(AudioError::no_microphone().display(), "no microphone is connected");
    EXPECT_EQ(AudioError::cannot_open("busy").display(), "the microphone cannot be opened: busy");
    EXPECT_EQ(AudioError::unsupported_format("I24").display(), "the microphone's format is not supported: I24");
    EXPECT_EQ(fmt::format("{}", AudioError::no_microphone()), "no microphone is connected");
    EXPECT_EQ(AudioError::no_sound_server("Connection refused").display(),
              "the sound server cannot be reached: Connection refused");
}

// The usb device is logged with the label "(microphone)" and the line device, which has type
// Unknown and a LineLevel interface, with "(line)". The expectations below show fake devices
// opening by default at 16000 Hz, 1 ch, F32.
struct OpenFixture : ::testing::Test {
    FakeHost host;
    std::shared_ptr<test::FakeDevice> usb = fake_device("Microphone (USB Audio Device)");
    std::shared_ptr<test::FakeDevice> line = fake_device("Line In (Realtek)", DeviceType::Unknown, InterfaceType::LineLevel);
    log::ScopedCapture logs;
};

// The log line is built as name, label, rate, channels, format, then the system level rounded to a
// percentage and the mute state; a level of 0.8f appears as "80 %".
TEST_F(OpenFixture, ExactNameOpensThatInputWithTheFullLogLine) {
    usb->config_ = StreamConfig{2, 48000, SampleFormat::F32};
    usb->level = SystemLevel{0.8f, false};
    host.devices = {line, usb};
    host.default_device = line;
    auto capture = open_microphone(host, std::string("Microphone (USB Audio Device)"));
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    EXPECT_EQ(capture->name, "Microphone (USB Audio Device)");
    EXPECT_EQ(capture->sample_rate, 48000u);
    EXPECT_TRUE(capture->is_alive());
    EXPECT_FALSE(capture->stop->load());
    EXPECT_TRUE(usb->stream->playing);
    EXPECT_EQ(usb->built_with.channels, 2);
    EXPECT_THAT(messages(logs, log::Level::Info),
                ElementsAre("microphone open: Microphone (USB Audio Device) (microphone), 48000 Hz, 2 ch, F32, system level 80 %, "
                            "not muted"));
    EXPECT_TRUE(messages(logs, log::Level::Warn).empty());
}

// The input taken in place of the wanted one is logged with its own kind.
TEST_F(OpenFixture, ANameDifferingInCaseFallsBackToTheDefault) {
    // Names are matched with case sensitivity, so the lowercase name matches nothing; the host
    // default opens instead and the Warn line quotes the wanted name.
    host.devices = {usb, line};
    host.default_device = line;
    auto capture = open_microphone(host, std::string("microphone (usb audio device)"));
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->name, "Line In (Realtek)");
    EXPECT_THAT(messages(logs, log::Level::Warn),
                ElementsAre("microphone \"microphone (usb audio device)\" is not connected; using the default one"));
    EXPECT_THAT(messages(logs, log::Level::Info), ElementsAre("microphone open: Line In (Realtek) (line), 16000 Hz, 1 ch, F32"));
}

// With no name, the microphone is chosen over the default line input, and the line input's stream
// is never started.
TEST_F(OpenFixture, WithoutANameTheAutomaticChoiceOpens) {
    host.devices = {line, usb};
    host.default_device = line;
    auto capture = open_microphone(host, std::nullopt);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->name, "Microphone (USB Audio Device)");
    EXPECT_TRUE(usb->stream->playing);
    EXPECT_FALSE(line->stream->playing);
}

// A default that is not in the list gets the "(default)" label, and no warning is logged because
// no name was asked for.
TEST_F(OpenFixture, AnEmptyListWithADefaultOpensItLabelledDefault) {
    host.default_device = usb;
    auto capture = open_microphone(host, std::nullopt);
    ASSERT_TRUE(capture.has_value());
    EXPECT_TRUE(messages(logs, log::Level::Warn).empty());
    EXPECT_THAT(messages(logs, log::Level::Info),
                ElementsAre("microphone open: Microphone (USB Audio Device) (default), 16000 Hz, 1 ch, F32"));
}

// When listing fails, the wanted name cannot be checked, so the default opens and the only warning
// is the listing failure, not "not connected".
TEST_F(OpenFixture, AFailedEnumerationTakesTheDefaultWithoutAWarning) {
    host.list_error = "enumeration broke";
    host.default_device = usb;
    auto capture = open_microphone(host, std::string("Something"));
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->name, "Microphone (USB Audio Device)");
    EXPECT_THAT(messages(logs, log::Level::Warn), ElementsAre("input devices could not be listed: enumeration broke"));
}

// With no default, a name that matches nothing is an error even though a line input is listed.
TEST_F(OpenFixture, NoDefaultAndNoMatchIsNoMicrophone) {
    auto none = open_microphone(host, std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), AudioError::no_microphone());
    host.devices = {line};
    auto unmatched = open_microphone(host, std::string("Gone"));
    ASSERT_FALSE(unmatched.has_value());
    EXPECT_EQ(unmatched.error().display(), "no microphone is connected");
}

// No input because the sound server cannot be reached is not a machine without microphones: the
// error says so, with the reason.
TEST_F(OpenFixture, AnUnreachableSoundServerIsNotAMissingMicrophone) {
    // Both the listing error and the host's unreachable reason are set, and with or without a name
    // the result is no_sound_server carrying that reason rather than no_microphone.
    host.list_error = "Connection refused";
    host.unreachable = "Connection refused";
    for (const auto& name : {std::optional<std::string>(), std::optional<std::string>("Microphone (USB Audio Device)")}) {
        SCOPED_TRACE(name.value_or("automatic"));
        auto capture = open_microphone(host, name);
        ASSERT_FALSE(capture.has_value());
        EXPECT_EQ(capture.error(), AudioError::no_sound_server("Connection refused"));
    }
}

// I24, U32 and DsdU8 are refused with the format's name. A rate of 0 is refused with the
// converter's message, which shows the output rate of 16000. A device with no configuration, or
// one whose build or start fails, gives cannot_open with the device's reason.
TEST_F(OpenFixture, RefusedFormatsAndFailuresBecomeErrors) {
    struct Case {
        const char* what;
        std::function<void(test::FakeDevice&)> setup;
        AudioError expected;
    } cases[] = {
        {"24-bit", [](auto& d) { d.config_ = StreamConfig{2, 48000, SampleFormat::I24}; }, AudioError::unsupported_format("I24")},
        {"unsigned 32-bit", [](auto& d) { d.config_ = StreamConfig{1, 44100, SampleFormat::U32}; }, AudioError::unsupported_format("U32")},
        {"DSD", [](auto& d) { d.config_ = StreamConfig{1, 44100, SampleFormat::DsdU8}; }, AudioError::unsupported_format("DsdU8")},
        {"zero rate", [](auto& d) { d.config_ = StreamConfig{1, 0, SampleFormat::I24}; },
         AudioError::unsupported_format("Input and output sample rates must both be > 0. Provided input: 0, provided output: 16000")},
        {"no configuration", [](auto& d) { d.config_ = std::unexpected(std::string("device cannot capture")); },
         AudioError::cannot_open("device cannot capture")},
        {"build fails", [](auto& d) { d.build_error = "exclusive mode"; }, AudioError::cannot_open("exclusive mode")},
        {"start fails", [](auto& d) { d.play_error = "device busy"; }, AudioError::cannot_open("device busy")},
    };
    for (const auto& c : cases) {
        auto device = fake_device("Mic");
        c.setup(*device);
        host.devices = {device};
        host.default_device = device;
        auto capture = open_microphone(host, std::string("Mic"));
        ASSERT_FALSE(capture.has_value()) << c.what;
        EXPECT_EQ(capture.error(), c.expected) << c.what;
        // Nothing stays open: a built stream was closed again.
        EXPECT_TRUE(!device->stream->data || device->stream->closed) << c.what;
    }
}

// A device reporting 0 channels is logged as 1 ch and still opens.
TEST_F(OpenFixture, ZeroChannelsCountAsOne) {
    usb->config_ = StreamConfig{0, 16000, SampleFormat::I16};
    host.devices = {usb};
    auto capture = open_microphone(host, std::string("Microphone (USB Audio Device)"));
    ASSERT_TRUE(capture.has_value());
    EXPECT_THAT(messages(logs, log::Level::Info),
                ElementsAre("microphone open: Microphone (USB Audio Device) (microphone), 16000 Hz, 1 ch, I16"));
}

// Each round clears the log so that only this open's Info line is checked. Without a system level
// the line ends at the format; 0.75f with mute gives "75 %, muted".
TEST_F(OpenFixture, LevelSuffixShowsVolumeAndMute) {
    struct Case {
        std::optional<SystemLevel> level;
        const char* ending;
    } cases[] = {
        {SystemLevel{0.5f, false}, "F32, system level 50 %, not muted"},
        {SystemLevel{0.75f, true}, "F32, system level 75 %, muted"},
        {SystemLevel{1.0f, false}, "F32, system level 100 %, not muted"},
        {std::nullopt, "F32"},
    };
    for (const auto& c : cases) {
        logs->clear();
        usb->level = c.level;
        host.devices = {usb};
        auto capture = open_microphone(host, std::string("Microphone (USB Audio Device)"));
        ASSERT_TRUE(capture.has_value());
        auto info = messages(logs, log::Level::Info);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_TRUE(info[0].ends_with(std::string(", ") + c.ending)) << info[0];
    }
}

TEST_F(OpenFixture, SamplesFlowFadedInAndDrainJoinsThem) {
    // With I16 input, 16384 becomes 16384 / 32768 = 0.5, so the fade gain can be read directly off
    // the samples.
    usb->config_ = StreamConfig{1, 16000, SampleFormat::I16};
    host.devices = {usb};
    auto capture = open_microphone(host, std::string("Microphone (USB Audio Device)"));
    ASSERT_TRUE(capture.has_value());
    EXPECT_TRUE(drain(*capture).empty());  // nothing arrived yet
    std::vector<std::int16_t> block(200, 16384);
    // Three blocks of 200 samples are sent, and one drain returns them joined as 600.
    for (int i = 0; i < 3; ++i) usb->stream->data(std::as_bytes(std::span<const std::int16_t>(block)));
    SampleList got = drain(*capture);
    ASSERT_EQ(got.size(), 600u);
    EXPECT_EQ(got[0], 0.0f);                      // the fade starts at zero
    // The fade is linear over 320 samples, which is 20 ms at 16000 Hz. At sample 160 the gain is
    // 160 / 320 = 0.5, giving 0.5 * 0.5.
    EXPECT_FLOAT_EQ(got[160], 0.5f * 0.5f);       // half-way through 320 samples (20 ms)
    EXPECT_EQ(got[320], 0.5f);                    // and is over after 20 ms
    EXPECT_TRUE(drain(*capture).empty());
}

TEST_F(OpenFixture, ReleaseSetsStopBeforeClosingTheStream) {
    host.devices = {usb};
    auto capture = open_microphone(host, std::string("Microphone (USB Audio Device)"));
    ASSERT_TRUE(capture.has_value());
    // The flag is copied out before release so that the close hook can still read it.
    SharedFlag stop = capture->stop;
    bool stop_seen_at_close = false;
    // The close hook records the stop flag's value at the moment of closing, which proves stop was
    // set first.
    usb->stream->on_close = [&] { stop_seen_at_close = stop->load(); };
    capture->release();
    EXPECT_TRUE(usb->stream->closed);
    EXPECT_TRUE(stop_seen_at_close);
    EXPECT_FALSE(usb->stream->data);  // the data callback, and with it the sink, is gone
    capture->release();               // a second release does nothing
}

TEST_F(OpenFixture, DrainAfterTheStreamEndedReturnsWhatWasWaiting) {
    host.devices = {usb};
    auto capture = open_microphone(host, std::string("Microphone (USB Audio Device)"));
    ASSERT_TRUE(capture.has_value());
    std::vector<float> block(400, 1.0f);
    usb->stream->data(std::as_bytes(std::span<const float>(block)));
    // Clearing the callback stands for the stream ending. Samples already in the channel must
    // still be drained, and only once.
    usb->stream->data = nullptr;  // the stream ended: the sending end is gone
    EXPECT_EQ(drain(*capture).size(), 400u);
    EXPECT_TRUE(drain(*capture).empty());
}

// The release of the key is where the stream says the audio recorded before it ends, however much
// of it (or of what came later) is still waiting in the channel or has already been drained.
TEST_F(OpenFixture, TheReleaseIsWhereTheStreamSaysTheAudioRecordedBeforeItEnds) {
    // Worked trace: 300 samples are drained before any release, and mark_release asks the stream
    // once. The 200 sent next predate the release, so past_release stays empty. Then 100 more
    // arrive, the stream reports reaching the release, and 50 arrive after it. While those 100 are
    // undrained the count stays empty; draining all 150 gives 50 past the release, and 70 more
    // give 120.
    usb->config_ = StreamConfig{1, 16000, SampleFormat::F32};
    host.devices = {usb};
    auto capture = open_microphone(host, std::string("Microphone (USB Audio Device)"));
    ASSERT_TRUE(capture.has_value());
    auto send = [&](std::size_t n) {
        std::vector<float> block(n, 0.25f);
        usb->stream->data(std::as_bytes(std::span<const float>(block)));
    };
    send(300);
    EXPECT_EQ(drain(*capture).size(), 300u);
    EXPECT_FALSE(capture->past_release());  // no release asked for
    capture->mark_release();
    ASSERT_EQ(usb->stream->releases, 1);
    send(200);  // recorded before the release, delivered late
    EXPECT_EQ(drain(*capture).size(), 200u);
    EXPECT_FALSE(capture->past_release()) << "the stream has not reached the release yet";
    send(100);
    usb->stream->reached();  // the stream has delivered everything recorded before the release
    send(50);                // recorded after it
    EXPECT_FALSE(capture->past_release()) << "100 samples of before are still in the channel";
    EXPECT_EQ(drain(*capture).size(), 150u);
    EXPECT_EQ(capture->past_release(), 50u);
    send(70);
    EXPECT_EQ(drain(*capture).size(), 70u);
    EXPECT_EQ(capture->past_release(), 120u);

    // The next dictation's release starts afresh.
    capture->mark_release();
    // A new mark_release clears the old count until the stream reaches it again; reaching it with
    // nothing sent after gives 0.
    EXPECT_FALSE(capture->past_release());
    usb->stream->reached();
    EXPECT_EQ(capture->past_release(), 0u);
}

// The test input has no stream: the release lies where the drained samples were when the key went up.
TEST(ReleaseWithoutAStream, TheReleaseIsWhereTheDrainedSamplesWere) {
    auto [sender, receiver] = make_channel<SampleList>();
    // A Capture built by hand with no stream, alive true, stop false and 16000 Hz.
    Capture capture(std::move(receiver), nullptr, "test file", make_flag(true), make_flag(false), 16000);
    sender.send(SampleList(100, 0.0f));
    EXPECT_EQ(drain(capture).size(), 100u);
    // Without a stream, the release is placed right after the 100 samples already drained, so only
    // the 30 sent afterwards count.
    capture.mark_release();
    sender.send(SampleList(30, 0.0f));
    EXPECT_EQ(drain(capture).size(), 30u);
    EXPECT_EQ(capture.past_release(), 30u);
}

TEST_F(OpenFixture, MovingACaptureOverAnotherReleasesTheOther) {
    auto second = fake_device("Second");
    host.devices = {usb, second};
    auto a = open_microphone(host, std::string("Microphone (USB Audio Device)"));
    auto b = open_microphone(host, std::string("Second"));
    ASSERT_TRUE(a && b);
    *a = std::move(*b);
    EXPECT_TRUE(usb->stream->closed);
    EXPECT_FALSE(second->stream->closed);
    EXPECT_EQ(a->name, "Second");
}

TEST(StreamErrors, GapsAreCountedAndWarnedAtPowersOfTwo) {
    log::ScopedCapture logs;
    // The fields are the start time, the alive flag and the gap count; starting just now puts the
    // first three overruns in the stream's start.
    StreamHealth health{std::chrono::steady_clock::now(), make_flag(true), 0};
    StreamError gap{StreamErrorKind::BufferOverrun, {}};
    for (int i = 0; i < 3; ++i) on_stream_error(health, gap);  // while the stream starts
    // Moving the start 10 s back takes the next five overruns out of the start.
    health.started = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    for (int i = 0; i < 5; ++i) on_stream_error(health, gap);
    // The gaps from the start are counted too: 3 + 5 = 8. Warnings appear only when the total
    // reaches a power of two after the start, so at 4 and 8, and 1 and 2 fall in the start and are
    // logged at Debug only.
    EXPECT_EQ(health.gaps, 8u);
    EXPECT_TRUE(health.alive->load());
    std::vector<std::string> lines;
    for (const auto& line : logs->lines()) {
        EXPECT_EQ(line.target, "murel_audio");
        lines.push_back(fmt::format("{} {}", log::level_name(line.level), line.message));
    }
    EXPECT_THAT(lines, ElementsAre("DEBUG microphone: a gap while the stream started", "DEBUG microphone: a gap while the stream started",
                                   "DEBUG microphone: a gap while the stream started",
                                   "WARN microphone: audio gaps (4 so far): the device delivered late",
                                   "WARN microphone: audio gaps (8 so far): the device delivered late"));
}

// A denied real-time priority is only logged at Debug and leaves the stream alive. Device loss,
// invalidation and backend errors are warned and clear alive. An empty message on
// StreamInvalidated is replaced by a fixed text.
TEST(StreamErrors, OnlyRealFailuresClearAlive) {
    struct Case {
        StreamError error;
        bool alive_after;
        std::string line;
    } cases[] = {
        {{StreamErrorKind::RealTimeDenied, "no real-time priority"}, true, "DEBUG microphone: no real-time priority"},
        {{StreamErrorKind::DeviceNotAvailable, "unplugged"}, false, "WARN microphone stream error: unplugged"},
        {{StreamErrorKind::StreamInvalidated, {}}, false, "WARN microphone stream error: The stream is no longer valid."},
        {{StreamErrorKind::BackendSpecific, "server died"}, false, "WARN microphone stream error: server died"},
    };
    for (const auto& c : cases) {
        log::ScopedCapture logs;
        StreamHealth health{std::chrono::steady_clock::now() - std::chrono::seconds(5), make_flag(true), 0};
        on_stream_error(health, c.error);
        EXPECT_EQ(health.alive->load(), c.alive_after) << c.line;
        auto lines = logs->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(fmt::format("{} {}", log::level_name(lines[0].level), lines[0].message), c.line);
    }
}

TEST_F(OpenFixture, AFailingStreamClearsAliveButStaysOpen) {
    host.devices = {usb};
    auto capture = open_microphone(host, std::string("Microphone (USB Audio Device)"));
    ASSERT_TRUE(capture.has_value());
    // The error arrives through the fake stream's error callback, as it would from the running
    // stream.
    usb->stream->error(StreamError{StreamErrorKind::DeviceNotAvailable, "gone"});
    EXPECT_FALSE(capture->is_alive());
    // A failing stream is only marked as dead; closing it stays with release.
    EXPECT_FALSE(usb->stream->closed);
}

}  // namespace
}  // namespace murel::audio
