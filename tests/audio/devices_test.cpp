/*
 * Tests how input devices are classified, named, listed and chosen, using FakeHost, which supplies
 * devices, a default and an optional listing error. It also tests the loop that debounces
 * device-change events. kind_of sorts a device into microphone, headset, line or other,
 * display_name shortens names for display, list_input_devices builds the ordered and deduplicated
 * list with the default flagged, choose_preferred picks from that list, and system_level reads the
 * system level of a named device. log::ScopedCapture records log lines so warnings, or their
 * absence, can be checked.
 */
#include "audio/devices.h"
#include "audio/endpoints.h"
#include "common/log_capture.h"
#include "fake_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace murel::audio {
namespace {

using test::fake_device;
using test::FakeHost;
using ::testing::ElementsAre;

TEST(KindOf, DescriptionFirstThenTheName) {
    using Described = std::expected<DeviceDescription, std::string>;
    auto described = [](DeviceType t, InterfaceType i) { return Described(DeviceDescription{t, i}); };
    Described unreadable = std::unexpected(std::string("no properties"));
    struct Case {
        Described description;
        const char* name;
        InputKind kind;
    } cases[] = {
        {described(DeviceType::Microphone, InterfaceType::Hdmi), "Line In", InputKind::Microphone},
        {described(DeviceType::Headset, InterfaceType::Bluetooth), "Stereo Mix", InputKind::Headset},
        {described(DeviceType::Handset, InterfaceType::Usb), "Phone", InputKind::Headset},
        {described(DeviceType::Unknown, InterfaceType::Hdmi), "Capture", InputKind::Line},
        {described(DeviceType::Speaker, InterfaceType::LineLevel), "Capture", InputKind::Line},
        {described(DeviceType::Unknown, InterfaceType::Spdif), "Capture", InputKind::Line},
        {described(DeviceType::Unknown, InterfaceType::DisplayPort), "Capture", InputKind::Line},
        {described(DeviceType::Unknown, InterfaceType::Virtual), "Microphone (Virtual)", InputKind::Other},
        {described(DeviceType::Speaker, InterfaceType::Usb), "Line In (USB Audio Device)", InputKind::Line},
        {described(DeviceType::Speaker, InterfaceType::Usb), "USB Audio Device", InputKind::Other},
        {described(DeviceType::Unknown, InterfaceType::Unknown), "Microphone (USB)", InputKind::Other},
        {unreadable, "Microphone (USB Audio Device)", InputKind::Microphone},
        {unreadable, "Stereo Mix (High Definition Audio Device)", InputKind::Line},
        {unreadable, "CABLE Output (VB-Audio Virtual Cable)", InputKind::Line},
        {unreadable, "LOOPBACK", InputKind::Line},
        {unreadable, "S/PDIF In", InputKind::Line},
        {unreadable, "Linein", InputKind::Microphone},
    };
    // A readable description decides first: a microphone type gives Microphone even when named
    // "Line In", and headset or handset gives Headset. Line-level or digital interfaces, or a
    // "Line In" name, give Line, and anything else is Other. With an unreadable description only
    // the name counts: names of line sources give Line, and anything else, even "Linein", gives
    // Microphone.
    for (const auto& c : cases) EXPECT_EQ(kind_of(c.description, c.name), c.kind) << c.name;
}

TEST(KindText, Serialised) {
    EXPECT_EQ(kind_text(InputKind::Microphone), "microphone");
    EXPECT_EQ(kind_text(InputKind::Headset), "headset");
    EXPECT_EQ(kind_text(InputKind::Line), "line");
    EXPECT_EQ(kind_text(InputKind::Other), "other");
    // The enum order is itself checked, so Microphone sorts before Headset and Line before Other.
    EXPECT_LT(InputKind::Microphone, InputKind::Headset);
    EXPECT_LT(InputKind::Line, InputKind::Other);
}

TEST(InputDeviceJson, KeysInOrder) {
    // Keys come out in the order name, kind, is_default, and quotes in the name are escaped.
    EXPECT_EQ(to_compact(to_json(InputDevice{"Mic \"A\"", InputKind::Headset, true})),
              R"({"name":"Mic \"A\"","kind":"headset","is_default":true})");
    EXPECT_EQ(to_compact(to_json(InputDevice{"Line", InputKind::Line, false})), R"({"name":"Line","kind":"line","is_default":false})");
}

TEST(DisplayName, ShortensGenericLeads) {
    struct Case {
        const char* name;
        const char* shown;
    } cases[] = {
        {"Microphone (USB Audio Device)", "USB Audio Device"},
        {"Desk (USB Audio Device)", "USB Audio Device \u00b7 Desk"},
        {"  MIC  (Front Panel)", "Front Panel"},
        {"Microphone (Acme(R) Audio)", "Acme(R) Audio"},
        {"Headset (A (B))", "A (B)"},
        {"Stereo Mix", "Stereo Mix"},
        {"Mic)", "Mic)"},
        {"Microphone ()", ""},
        {"", ""},
        {"Microphone Array (Realtek(R) Audio)", "Realtek(R) Audio"},
        {"HEADSET MICROPHONE (Jabra)", "Jabra"},
        {"Микрофон (USB)", "USB \u00b7 Микрофон"},
        {"Line In  (Dock)", "Dock"},
        {"Studio  (Dock)", "Dock \u00b7 Studio "},
    };
    // A generic lead such as Microphone, MIC, Headset or Line In, in any case and with extra
    // spaces, is dropped in favour of the text inside the outermost trailing brackets. Any other
    // lead follows that text after a middle dot and loses only the single space before the
    // bracket, as the Studio case shows. A name without a bracketed part is kept as is.
    for (const auto& c : cases) EXPECT_EQ(display_name(c.name), c.shown) << c.name;
}

TEST(ListInputDevices, DefaultFirstDuplicatesOnceUnnamedSkipped) {
    FakeHost host;
    auto a = fake_device("Mic A");
    auto line = fake_device("Line", DeviceType::Unknown, InterfaceType::LineLevel);
    auto dup = fake_device("Mic A", DeviceType::Unknown, InterfaceType::Hdmi);
    auto unnamed = fake_device("");
    auto unreadable = fake_device("x");
    unreadable->name_ = std::unexpected(std::string("no name"));
    auto def = fake_device("Headset (BT)", DeviceType::Headset, InterfaceType::Bluetooth);
    host.devices = {a, line, dup, unnamed, unreadable, def};
    host.default_device = def;
    // The default comes first, then host order. The second "Mic A" is dropped, so its Hdmi line
    // kind never appears. Empty and unreadable names are skipped.
    EXPECT_THAT(list_input_devices(host), ElementsAre(InputDevice{"Headset (BT)", InputKind::Headset, true},
                                                      InputDevice{"Mic A", InputKind::Microphone, false},
                                                      InputDevice{"Line", InputKind::Line, false}));
    host.default_device = nullptr;
    EXPECT_THAT(list_input_devices(host), ElementsAre(InputDevice{"Mic A", InputKind::Microphone, false},
                                                      InputDevice{"Line", InputKind::Line, false},
                                                      InputDevice{"Headset (BT)", InputKind::Headset, false}));
    // A default that shares its name with an earlier device marks the first one listed.
    host.default_device = dup;
    auto listed = list_input_devices(host);
    ASSERT_EQ(listed.size(), 3u);
    // The flag lands on the first "Mic A", which keeps its own Microphone kind.
    EXPECT_EQ(listed[0], (InputDevice{"Mic A", InputKind::Microphone, true}));
}

TEST(ListInputDevices, AFailedEnumerationIsAnEmptyListAndAWarning) {
    FakeHost host;
    host.list_error = "service stopped";
    log::ScopedCapture logs;
    // A failed listing also leaves preferred_device with nothing.
    EXPECT_TRUE(list_input_devices(host).empty());
    EXPECT_FALSE(preferred_device(host).has_value());
    auto lines = logs->lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].target, "murel_audio");
    EXPECT_EQ(lines[0].message, "input devices could not be listed: service stopped");
}

TEST(PreferredDevice, Choice) {
    auto dev = [](const char* name, InputKind kind, bool is_default = false) { return InputDevice{name, kind, is_default}; };
    struct Case {
        const char* what;
        std::vector<InputDevice> devices;
        std::optional<PreferredDevice> chosen;
    } cases[] = {
        {"line default loses to a microphone",
         {dev("L", InputKind::Line, true), dev("H", InputKind::Headset), dev("M", InputKind::Microphone)},
         PreferredDevice{dev("M", InputKind::Microphone), false}},
        {"headset default wins", {dev("H", InputKind::Headset, true), dev("M", InputKind::Microphone)},
         PreferredDevice{dev("H", InputKind::Headset, true), false}},
        {"first microphone", {dev("O", InputKind::Other), dev("M1", InputKind::Microphone), dev("M2", InputKind::Microphone)},
         PreferredDevice{dev("M1", InputKind::Microphone), false}},
        {"headset when no microphone", {dev("L", InputKind::Line, true), dev("H", InputKind::Headset)},
         PreferredDevice{dev("H", InputKind::Headset), false}},
        {"only line and other: the default", {dev("O", InputKind::Other, true), dev("L", InputKind::Line)},
         PreferredDevice{dev("O", InputKind::Other, true), true}},
        {"only line and other, no default: the first", {dev("L", InputKind::Line), dev("O", InputKind::Other)},
         PreferredDevice{dev("L", InputKind::Line), true}},
        {"nothing", {}, std::nullopt},
    };
    // A default that is a microphone or headset wins. Otherwise the first microphone is chosen,
    // then the first headset. If only line and other devices exist, the default is chosen, or the
    // first device, and the second field becomes true.
    for (const auto& c : cases) EXPECT_EQ(choose_preferred(c.devices), c.chosen) << c.what;
}

TEST(SystemLevel, FirstInputWithExactlyThatName) {
    FakeHost host;
    auto a = fake_device("Mic");
    a->level = SystemLevel{0.75f, true};
    auto b = fake_device("Mic");
    b->level = SystemLevel{0.25f, false};
    auto unreadable = fake_device("?");
    unreadable->name_ = std::unexpected(std::string("no name"));
    host.devices = {unreadable, a, b};
    auto level = system_level(host, "Mic");
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(level->level, 0.75f);
    EXPECT_TRUE(level->muted);
    // Matching is exact and case-sensitive, and unreadable names are passed over.
    EXPECT_FALSE(system_level(host, "mic").has_value());
    EXPECT_FALSE(system_level(host, "Other").has_value());
    a->level.reset();
    // Once the first "Mic" has no level, the result is empty and the second "Mic" is not
    // consulted.
    EXPECT_FALSE(system_level(host, "Mic").has_value());
    host.list_error = "down";
    log::ScopedCapture logs;
    EXPECT_FALSE(system_level(host, "Mic").has_value());
    // A listing error here yields nothing and logs nothing.
    EXPECT_TRUE(logs->lines().empty());
}

TEST(Debounce, ABurstGivesOneCall) {
    auto [tx, rx] = make_channel<DeviceEvent>();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(DeviceEvent{}).has_value());
    // Dropping the sender disconnects the channel, which lets debounce_events return after its one
    // call.
    tx.reset();
    int calls = 0;
    debounce_events(rx, [&] { ++calls; }, std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 1);
}

TEST(Debounce, SeparateBurstsGiveSeparateCallsAndEventsDuringACallWait) {
    auto [tx, rx] = make_channel<DeviceEvent>();
    std::atomic<int> calls{0};
    std::atomic<bool> hold{true};
    // The callback blocks until hold is cleared, so events sent meanwhile pile up in the channel.
    std::thread watcher([&, rx = std::move(rx)]() mutable {
        debounce_events(rx, [&] {
            ++calls;
            while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }, std::chrono::milliseconds(50));
    });
    auto wait_for = [&](int n) {
        // Polls for up to about ten seconds and returns the count, so a hang fails the test
        // instead of blocking it.
        for (int i = 0; i < 10000 && calls.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return calls.load();
    };
    (void)tx.send(DeviceEvent{});
    (void)tx.send(DeviceEvent{});
    ASSERT_EQ(wait_for(1), 1);
    // While the callback runs, a new burst waits in the channel and starts the next debounce.
    (void)tx.send(DeviceEvent{});
    (void)tx.send(DeviceEvent{});
    hold = false;
    EXPECT_EQ(wait_for(2), 2);
    // Dropping the sender ends the debounce loop so the thread can be joined, and no third call
    // may follow.
    tx.reset();
    watcher.join();
    EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace murel::audio
