// The microphone test through its command, over a fake audio input and a fake clock.
#include "fake_shell.h"

#include "app/shell/json_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace murel::app::shell {
namespace {

using testing::ShellRig;
using audio::InputDevice;
using audio::InputKind;

const InputDevice kUsb{"Microphone (USB Audio Device)", InputKind::Microphone, true};
const InputDevice kHeadset{"Headset Microphone (Jabra Evolve 65)", InputKind::Headset, false};

std::vector<std::string> payloads(const testing::FakePort& port, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : port.events_named(name)) {
        EXPECT_EQ(e.target, EventTarget::Settings);
        out.push_back(e.payload);
    }
    return out;
}

TEST(MicTest, InputsThatCannotBeOpenedGiveOnlyTheResult) {
    struct Case {
        std::vector<InputDevice> devices;
        std::optional<audio::AudioError> error;
        const char* args;
        const char* result;
    } cases[] = {
        {{}, std::nullopt, "{}",
         R"j({"device":"","peak":0,"error":"no microphone is connected","muted":false,"volume":null})j"},
        {{}, std::nullopt, R"j({"name":"Desk Mic"})j",
         R"j({"device":"Desk Mic","peak":0,"error":"no microphone is connected","muted":false,"volume":null})j"},
        {{kUsb}, audio::AudioError::cannot_open("busy"), R"j({"name":null})j",
         R"j({"device":"","peak":0,"error":"the microphone cannot be opened: busy","muted":false,"volume":null})j"},
        {{kUsb}, audio::AudioError::unsupported_format("I24"), R"j({"name":"Microphone (USB Audio Device)"})j",
         R"j({"device":"Microphone (USB Audio Device)","peak":0,"error":"the microphone's format is not supported: I24",)j"
         R"j("muted":false,"volume":null})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        ShellRig rig;
        rig.audio->devices = c.devices;
        rig.audio->open_error = c.error;
        EXPECT_EQ(rig.invoke("test_microphone", c.args), "null");
        EXPECT_TRUE(payloads(rig.port, "mic-level").empty());
        EXPECT_EQ(payloads(rig.port, "mic-test"), std::vector<std::string>{c.result});
    }
}

TEST(MicTest, FourSecondsOfStepPeaksThenTheResult) {
    ShellRig rig;
    rig.audio->devices = {kUsb, kHeadset};
    rig.audio->level = audio::SystemLevel{0.75f, false};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    rig.audio->steps = {{0.1f, -0.2f}, {}, {nan, -0.9f, 0.5f}, {0.3f}};
    log::ScopedCapture capture;
    EXPECT_EQ(rig.invoke("test_microphone", R"j({"name":"Headset Microphone (Jabra Evolve 65)"})j"), "null");
    EXPECT_EQ(rig.log.threads, std::vector<std::string>{"murel-mic-test"});
    auto levels = payloads(rig.port, "mic-level");
    ASSERT_EQ(levels.size(), 80u);
    EXPECT_EQ(std::vector<std::string>(levels.begin(), levels.begin() + 5),
              (std::vector<std::string>{"0.2", "0", "0.9", "0.3", "0"}));
    EXPECT_EQ(rig.log.sleeps, std::vector<std::chrono::milliseconds>(80, MIC_TEST_STEP));
    EXPECT_EQ(payloads(rig.port, "mic-test"),
              std::vector<std::string>{R"j({"device":"Headset Microphone (Jabra Evolve 65)","peak":0.9,"error":null,)j"
                                       R"j("muted":false,"volume":0.75})j"});
    // The level is read while the input is open; the input is closed before the result goes out.
    EXPECT_TRUE(rig.audio->level_read_while_open);
    EXPECT_FALSE(rig.audio->input_open);
    EXPECT_TRUE(testing::logged(*capture, "murel",
                                "microphone test: Headset Microphone (Jabra Evolve 65), peak 0.900, system level 75 %, "
                                "not muted"));
    // The last event is the result.
    EXPECT_EQ(rig.port.events.back().name, "mic-test");
}

TEST(MicTest, NamesTheInputActuallyOpenedAndAnUnreadableLevel) {
    ShellRig rig;
    rig.audio->devices = {kUsb, kHeadset};
    log::ScopedCapture capture;
    EXPECT_EQ(rig.invoke("test_microphone", R"j({"name":"Unplugged Mic"})j"), "null");
    EXPECT_EQ(rig.audio->opened_with, std::vector<std::optional<std::string>>{"Unplugged Mic"});
    EXPECT_EQ(payloads(rig.port, "mic-test"),
              std::vector<std::string>{
                  R"j({"device":"Microphone (USB Audio Device)","peak":0,"error":null,"muted":false,"volume":null})j"});
    EXPECT_TRUE(testing::logged(*capture, "murel", "microphone test: Microphone (USB Audio Device), peak 0.000"));
    ShellRig automatic;
    automatic.audio->devices = {kUsb};
    automatic.audio->level = audio::SystemLevel{std::nanf(""), true};
    EXPECT_EQ(automatic.invoke("test_microphone", "{}"), "null");
    EXPECT_EQ(automatic.audio->opened_with, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(payloads(automatic.port, "mic-test"),
              std::vector<std::string>{
                  R"j({"device":"Microphone (USB Audio Device)","peak":0,"error":null,"muted":true,"volume":null})j"});
}

TEST(MicTest, AnswersAtOnceAndARefusedThreadIsAnError) {
    ShellRig rig;
    rig.audio->devices = {kUsb};
    rig.log.run_threads_inline = false;
    EXPECT_EQ(rig.invoke("test_microphone", "{}"), "null");
    EXPECT_TRUE(rig.port.events.empty());  // answered before the first "mic-level"
    rig.log.refuse_threads = true;
    EXPECT_EQ(rig.invoke("test_microphone", "{}"),
              std::unexpected(std::string("the microphone test could not be started")));
}

TEST(MicTest, TheStepPeakIgnoresNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<std::vector<float>, float> cases[] = {
        {{}, 0.0f}, {{nan}, 0.0f}, {{-1.5f, 0.5f}, 1.5f}, {{nan, 0.25f, nan}, 0.25f}, {{-0.0f}, 0.0f},
    };
    for (const auto& [samples, peak] : cases) EXPECT_EQ(step_peak(samples), peak);
}


// An audio input whose listing waits until the test opens the gate: a sound server that does not
// answer until then.
class GatedAudio : public testing::FakeAudioInput {
public:
    std::vector<InputDevice> list_input_devices() override {
        ++readings;
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
        return devices;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
    std::atomic<int> readings{0};
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

MicrophoneLister::Spawn real_threads() {
    return [](std::string, std::function<void()> body) {
        std::thread(std::move(body)).detach();
        return true;
    };
}

std::string listed(MicrophoneLister& lister) { return write_json(lister.list()); }

TEST(MicrophoneList, AWedgedServerAnswersTheLastListInTimeAndCostsOneReading) {
    auto audio = std::make_shared<GatedAudio>();
    audio->devices = {kUsb};
    MicrophoneLister lister(audio, real_threads(), std::chrono::milliseconds(50));
    const std::string empty = R"({"devices":[],"automatic":null,"no_microphone":false})";
    const std::string usb = write_json(microphone_list_json({kUsb}, audio::choose_preferred({kUsb})));

    // Nothing read yet and no answer: the empty list, once the limit has passed.
    EXPECT_EQ(listed(lister), empty);
    // More calls while that reading hangs start no new one and answer at once. (On a busy machine
    // the reading's thread may not have begun yet when the limit passes: it is waited for.)
    for (int i = 0; i < 100; ++i) EXPECT_EQ(listed(lister), empty);
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (audio->readings.load() < 1 && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
    EXPECT_EQ(audio->readings.load(), 1);

    // The server answers: the hung reading ends, and the next call reads afresh.
    audio->release();
    std::string answer;
    while ((answer = listed(lister)) != usb && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
    EXPECT_EQ(answer, usb);
    // That reading has ended: the next call reads afresh.
    EXPECT_EQ(listed(lister), usb);
    while (audio->readings.load() < 2 && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
    EXPECT_GE(audio->readings.load(), 2);

    // Wedged again: the last good list stands in.
    audio->close();
    audio->devices = {kHeadset};
    EXPECT_EQ(listed(lister), usb);
    audio->release();
}

TEST(MicrophoneList, CallsWhileAReadingRunsShareIt) {
    auto audio = std::make_shared<GatedAudio>();
    audio->devices = {kUsb, kHeadset};
    MicrophoneLister lister(audio, real_threads(), std::chrono::hours(1));
    auto first = std::async(std::launch::async, [&] { return listed(lister); });
    while (audio->readings.load() < 1) std::this_thread::yield();
    auto second = std::async(std::launch::async, [&] { return listed(lister); });
    audio->release();
    const std::string both = write_json(microphone_list_json({kUsb, kHeadset}, audio::choose_preferred({kUsb, kHeadset})));
    EXPECT_EQ(first.get(), both);
    EXPECT_EQ(second.get(), both);
    EXPECT_LE(audio->readings.load(), 2);
}

// The page's list comes back through the main loop: a sound server that does not answer holds a
// reading thread, never the loop, and once the limit has passed the page gets the last list known,
// exactly once.
TEST(MicrophoneList, ThePageIsAnsweredLaterWhileTheLoopGoesOn) {
    using namespace std::chrono_literals;
    ShellRig rig;
    rig.log.run_threads_inline = false;  // a reading ends when the test runs its thread's body
    rig.audio->devices = {kUsb};
    std::vector<std::string> answers;
    auto ask = [&] {
        rig.shell->invoke_async({"settings", "murel://app", "list_microphones", "{}"},
                                [&answers](Answer answer) { answers.push_back(answer ? *answer : "error " + answer.error()); });
        rig.port.run();
    };
    auto end_reading = [&] {
        ASSERT_EQ(rig.log.deferred.size(), 1u) << "one reading runs";
        std::exchange(rig.log.deferred, {}).front()();
        rig.port.run();
    };
    const std::string empty = R"({"devices":[],"automatic":null,"no_microphone":false})";
    const std::string usb = write_json(microphone_list_json({kUsb}, audio::choose_preferred({kUsb})));
    const std::string both = write_json(microphone_list_json({kUsb, kHeadset}, audio::choose_preferred({kUsb, kHeadset})));
    log::ScopedCapture capture;

    // The server does not answer: two calls share one reading, and the loop answers others meanwhile.
    ask();
    ask();
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(rig.log.threads, std::vector<std::string>{"murel-microphones"});
    EXPECT_TRUE(rig.invoke("get_state").has_value());
    rig.port.advance(MICROPHONE_LIST_LIMIT - 1ms);
    EXPECT_TRUE(answers.empty());
    rig.port.advance(1ms);
    EXPECT_EQ(answers, (std::vector<std::string>{empty, empty}));
    EXPECT_TRUE(testing::logged(*capture, "murel",
                                "the sound server did not list its inputs in time; answering the last list known"));

    // It answers late: nobody is answered twice, and its list is kept.
    end_reading();
    EXPECT_EQ(answers.size(), 2u);
    answers.clear();
    ask();
    rig.port.advance(MICROPHONE_LIST_LIMIT);
    EXPECT_EQ(answers, std::vector<std::string>{usb});
    end_reading();

    // A reading that ends in time answers with its own list, once.
    answers.clear();
    rig.audio->devices = {kUsb, kHeadset};
    ask();
    EXPECT_TRUE(answers.empty());
    end_reading();
    EXPECT_EQ(answers, std::vector<std::string>{both});
    rig.port.advance(MICROPHONE_LIST_LIMIT);
    EXPECT_EQ(answers, std::vector<std::string>{both});

    // Bad arguments are refused at once, as by every command.
    EXPECT_EQ(rig.invoke("list_microphones", "[1]"),
              std::unexpected(std::string("invalid args for command `list_microphones`: invalid type: sequence, "
                                          "expected a map")));
}

TEST(MicrophoneList, WithoutAThreadItReadsInPlace) {
    auto audio = std::make_shared<testing::FakeAudioInput>();
    audio->devices = {kUsb};
    MicrophoneLister lister(audio, [](std::string, std::function<void()>) { return false; }, std::chrono::milliseconds(0));
    EXPECT_EQ(listed(lister), write_json(microphone_list_json({kUsb}, audio::choose_preferred({kUsb}))));
}
}  // namespace
}  // namespace murel::app::shell
