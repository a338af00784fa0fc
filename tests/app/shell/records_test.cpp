// The JSON the shell sends: numbers, the UiState record, the overlay states, the microphone list
// and the microphone test's result, against golden texts.
#include "app/shell/json_text.h"
#include "app/shell/microphones.h"
#include "app/shell/ui_state.h"
#include "app/store/logger.h"
#include "fake_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

namespace murel::app::shell {
namespace {

namespace fs = std::filesystem;
// kNaN and kInf are values JSON cannot hold; every writer checked below is expected to turn them
// into null.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each number is expected in the fewest digits that read back as the same value. 1.0f/3.0f needs
// eight significant digits, "0.33333334", while 0.1f stays "0.1" and not its full binary
// expansion. Whole values such as 1.0f and 2.0 lose any ".0". An empty optional double gives null,
// and 1e-7 comes out in exponent form as "1e-07".
TEST(JsonText, NumbersInTheirShortestForm) {
    // Pairs a built Json value with the exact text write_json must produce for it.
    struct Case {
        Json value;
        const char* text;
    } cases[] = {
        {f32_json(1.0f / 3.0f), "0.33333334"},
        {f32_json(0.1f), "0.1"},
        {f32_json(0.004f), "0.004"},
        {f32_json(1.0f), "1"},
        {f32_json(0.0f), "0"},
        {f32_json(-0.5f), "-0.5"},
        {f32_json(kNaN), "null"},
        {f32_json(kInf), "null"},
        {f32_json(-kInf), "null"},
        {f64_json(0.1 + 0.2), "0.30000000000000004"},
        {f64_json(2.25), "2.25"},
        {f64_json(2.0), "2"},
        {f64_json(std::nan("")), "null"},
        {f64_json(std::optional<double>()), "null"},
        {f64_json(std::optional<double>(1e-7)), "1e-07"},
    };
    for (const auto& c : cases) {
        // The expected text labels each case, so a failure names the case that broke.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write_json(c.value), c.text);
    }
}

TEST(JsonText, CompactKeysInOrderAndOnlyTheNeededEscapes) {
    Json value = Json::object();
    value["z"] = "quote \" backslash \\ tab \t nl \n bell \x07 é …";
    value["a"] = Json::array({1, true, nullptr});
    value["e"] = Json::object();
    EXPECT_EQ(write_json(value),
              R"j({"z":"quote \" backslash \\ tab \t nl \n bell \u0007 é …","a":[1,true,null],"e":{}})j");
    // With an indent of 1, each nested level adds one space and each key is followed by ": ". An
    // empty object stays "{}" on one line, and the string escapes match the compact form.
    EXPECT_EQ(write_json(value, 1), "{\n \"z\": \"quote \\\" backslash \\\\ tab \\t nl \\n bell \\u0007 é …\",\n"
                                    " \"a\": [\n  1,\n  true,\n  null\n ],\n \"e\": {}\n}");
}

// The pages are told the system they run on.
#ifdef _WIN32
const std::string kSystem = R"j(,"system":"windows")j";
#else
// The platform is fixed at compile time, so the golden texts below expect the system value of
// whichever platform runs the test.
const std::string kSystem = R"j(,"system":"linux")j";
#endif
// Twelve hotkey entries, each with an id, a label and a keycap, in the order every full record
// lists them. The golden records below share this text.
constexpr const char* kHotkeys =
    R"j([{"id":"right-ctrl","label":"Right Ctrl","keycap":"Ctrl"},{"id":"right-alt","label":"Right Alt","keycap":"Alt"},)j"
    R"j({"id":"right-shift","label":"Right Shift","keycap":"Shift"},{"id":"caps-lock","label":"Caps Lock","keycap":"Caps Lock"},)j"
    R"j({"id":"scroll-lock","label":"Scroll Lock","keycap":"ScrLk"},{"id":"pause","label":"Pause","keycap":"Pause"},)j"
    R"j({"id":"insert","label":"Insert","keycap":"Ins"},{"id":"f8","label":"F8","keycap":"F8"},)j"
    R"j({"id":"f9","label":"F9","keycap":"F9"},{"id":"f10","label":"F10","keycap":"F10"},)j"
    R"j({"id":"f11","label":"F11","keycap":"F11"},{"id":"f12","label":"F12","keycap":"F12"}])j";
// The full language code list exactly as the record writes it. Its order is part of the golden
// text.
constexpr const char* kAllLanguages =
    R"j(["en","zh","de","es","ru","ko","fr","ja","pt","tr","pl","ca","nl","ar","sv","it","id","hi","fi","vi","he",)j"
    R"j("uk","el","ms","cs","ro","da","hu","ta","no","th","ur","hr","bg","lt","la","mi","ml","cy","sk","te","fa",)j"
    R"j("lv","bn","sr","az","sl","kn","et","mk","br","eu","is","hy","ne","mn","bs","kk","sq","sw","gl","mr","pa",)j"
    R"j("si","km","sn","yo","so","af","oc","ka","be","tg","sd","gu","am","yi","lo","uz","fo","ht","ps","tk","nn",)j"
    R"j("mt","sa","lb","my","bo","tl","mg","as","tt","haw","ln","ha","ba","jw","su","yue"])j";
// The popular languages, which the record lists separately from the full list.
constexpr const char* kPopular = R"j(["en","es","pt","fr","de","it","zh","ja","ko","hi","ar","ru","tr","pl","nl","uk"])j";

// Settings are written exactly as they are held. "ru" stays ahead of " EN", and " EN" keeps its
// leading space and case. The quotes in the microphone name are escaped. A NaN CPU speed becomes
// null. gpu_active is true because the back end's name begins with "Vulkan". log_problem and
// settings_reset are null because no notice is passed in.
TEST(UiStateJson, FullRecordGolden) {
    Settings settings;
    settings.languages = {"ru", " EN"};
    settings.hotkey = Hotkey::F9;
    settings.activation = Activation::WhileHeld;
    settings.insert_method = InsertMethod::Type;
    settings.launch_at_login = false;
    settings.use_gpu = true;
    settings.microphone = "Headset \"Pro\"";
    settings.setup_done = true;
    // The arguments line up with the record's fields in order: settings, status, backend,
    // suggested_languages, model, has_last, speed and graphics_card.
    auto state = make_ui_state(settings, StatusPreparing{"Downloading the speech model (1.6 GB)", 1.0f / 3.0f},
                               "Vulkan0 (NVIDIA GeForce RTX 3060)", {"en", "ru"},
                               ModelInfo{"Whisper large-v3-turbo", "1.6 GB", "NVIDIA GeForce RTX 3060"}, true,
                               Speed{0.15, std::nan("")}, GraphicsCard{"NVIDIA GeForce RTX 3060", false});
    std::string expected =
        std::string(R"j({"settings":{"languages":["ru"," EN"],"hotkey":"f9","activation":"while-held",)j"
                    R"j("insert_method":"type","launch_at_login":false,"use_gpu":true,"microphone":"Headset \"Pro\"",)j"
                    R"j("setup_done":true},"status":{"kind":"preparing","what":"Downloading the speech model (1.6 GB)",)j"
                    R"j("progress":0.33333334},"backend":"Vulkan0 (NVIDIA GeForce RTX 3060)","hotkeys":)j") +
        kHotkeys + R"j(,"all_languages":)j" + kAllLanguages + R"j(,"popular_languages":)j" + kPopular +
        R"j(,"suggested_languages":["en","ru"],"model":{"name":"Whisper large-v3-turbo","size":"1.6 GB",)j"
        R"j("gpu":"NVIDIA GeForce RTX 3060"},"version":"1.0.0","has_last":true,"speed":{"gpu":0.15,"cpu":null},)j"
        R"j("graphics_card":{"name":"NVIDIA GeForce RTX 3060","integrated":false},"gpu_active":true)j" + kSystem +
        R"j(,"log_problem":null,"settings_reset":null})j";
    // The whole text is compared, so the order of the record's keys is itself under test.
    EXPECT_EQ(ui_state_text(state), expected);
}

// Each Status alternative writes its own "kind" with its own fields. A preparing progress that is
// absent or NaN writes null.
TEST(UiStateJson, StatusForms) {
    struct Case {
        Status status;
        const char* json;
    } cases[] = {
        {StatusPreparing{"Loading the speech model", std::nullopt},
         R"j({"kind":"preparing","what":"Loading the speech model","progress":null})j"},
        {StatusPreparing{"Downloading", 0.5f}, R"j({"kind":"preparing","what":"Downloading","progress":0.5})j"},
        {StatusPreparing{"Downloading", kNaN}, R"j({"kind":"preparing","what":"Downloading","progress":null})j"},
        {StatusReady{}, R"j({"kind":"ready"})j"},
        {StatusError{"The speech model could not be loaded"},
         R"j({"kind":"error","message":"The speech model could not be loaded"})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(write_json(status_to_json(c.status)), c.json);
    }
}

// gpu_active is true only when the back-end text begins with exactly "Vulkan". The match is
// case-sensitive and allows no leading space. "Vulka" is too short, so it counts as false, as does
// the empty string.
TEST(UiStateJson, GpuActiveOnlyForAVulkanBackEnd) {
    const std::pair<const char*, bool> cases[] = {
        {"Vulkan0 (NVIDIA GeForce RTX 3060)", true}, {"Vulkan", true}, {"Vulka", false},
        {"vulkan0", false}, {"", false}, {"CPU (AVX2)", false}, {" Vulkan0", false},
    };
    for (auto [backend, active] : cases) {
        SCOPED_TRACE(backend);
        // Every other argument is left empty, since only gpu_active is read.
        EXPECT_EQ(make_ui_state({}, StatusReady{}, backend, {}, {}, false, {}, std::nullopt).gpu_active, active);
    }
}

// With loaded settings and a speed that has only a CPU figure, a snapshot taken before any status
// arrives shows preparing "Starting", an empty model, no graphics card, an empty backend and
// has_last false.
TEST(UiStateSnapshot, BeforeTheModelManagerReports) {
    testing::ShellRig rig(testing::ShellRig::loaded_settings(), Speed{std::nullopt, 2.5});
    auto json = ui_state_to_json(rig.shell->snapshot());
    EXPECT_EQ(write_json(json["status"]), R"j({"kind":"preparing","what":"Starting","progress":null})j");
    EXPECT_EQ(write_json(json["model"]), R"j({"name":"","size":"","gpu":null})j");
    EXPECT_EQ(json["graphics_card"], nullptr);
    EXPECT_EQ(json["backend"], "");
    EXPECT_EQ(json["has_last"], false);
    EXPECT_EQ(write_json(json["speed"]), R"j({"gpu":null,"cpu":2.5})j");
    // The suggestions and the settings' own languages are separate fields: here the suggestions
    // are en and ru while the loaded settings keep only en.
    EXPECT_EQ(write_json(json["suggested_languages"]), R"j(["en","ru"])j");
    EXPECT_EQ(write_json(json["settings"]["languages"]), R"j(["en"])j");
}

// A log that cannot be opened at start-up: its sentence goes into the state the program builds and
// stays in every snapshot, whatever the model's status becomes.
TEST(UiStateSnapshot, ALogThatCannotBeOpenedStaysInTheStatus) {
    // A steady_clock count makes the folder name differ between runs, so leftovers in the shared
    // temp directory cannot interfere.
    const fs::path folder = fs::path(::testing::TempDir()) /
                            ("murel-log-problem-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())) /
                            "Logs";
    // A directory at the log file's path makes opening the file fail, which is the case under
    // test.
    fs::create_directories(folder / "murel.log");  // a folder where the log file should be
    auto logger = FileLogger::open(folder);
    ASSERT_FALSE(logger->has_file());
    const std::string notice = logger->notice();
    // The notice names the full path of the log file, then the reason it failed, then the closing
    // sentence checked next.
    EXPECT_TRUE(notice.starts_with("The log file " + (folder / "murel.log").string() + " cannot be opened: "))
        << notice;
    EXPECT_TRUE(notice.ends_with(". Murel goes on without a log.")) << notice;

    // The third argument carries the notice into the state, and it surfaces as log_problem.
    auto state = std::make_shared<AppState>(testing::ShellRig::loaded_settings(), Speed{}, notice);
    testing::FakePort port;
    testing::ServiceLog log;
    auto shell = std::make_shared<Shell>(port, state, testing::fake_services(log, std::make_shared<testing::FakeAudioInput>()));
    auto ui = shell->make_ui(true);
    // Three statuses are set in turn, and each snapshot must show both the new status and the
    // unchanged notice.
    for (const Status& status : {Status{StatusPreparing{"Starting", std::nullopt}}, Status{StatusReady{}},
                                 Status{StatusError{"The speech model could not be loaded"}}}) {
        ui->set_status(status);
        // Runs what the fake port holds, so the new status is in place before the snapshot is
        // taken.
        port.run();
        auto json = ui_state_to_json(shell->snapshot());
        EXPECT_EQ(json["log_problem"], notice);
        EXPECT_EQ(json["status"], status_to_json(status));
    }
    // A rig built without a notice reports null for both log_problem and settings_reset.
    EXPECT_EQ(ui_state_to_json(testing::ShellRig().shell->snapshot())["log_problem"], nullptr);
    EXPECT_EQ(ui_state_to_json(testing::ShellRig().shell->snapshot())["settings_reset"], nullptr);
    // Removes the per-run folder, which is the parent of "Logs", along with the directory made at
    // the log path.
    fs::remove_all(folder.parent_path());
}

// Every part first gets a real value, then is poisoned. Each poisoned part must fall back to its
// own default instead of showing the value written earlier. For example, status becomes ready, not
// "broken", and backend becomes "" rather than "Vulkan0". The record as a whole must still build.
TEST(UiStateSnapshot, PoisonedPartsFallBackOneByOne) {
    testing::ShellRig rig;
    auto& s = *rig.state;
    // These values are written only so the golden text can prove that none of them leak through
    // after poisoning.
    write_part(*s.status, Status{StatusError{"broken"}});
    write_part(s.backend, std::string("Vulkan0"));
    write_part(s.model, ModelInfo{"m", "1 MB", "card"});
    write_part(s.last_text, std::optional<std::string>("text"));
    write_part(s.speed, Speed{1.0, 2.0});
    write_part(s.graphics_card, std::optional<GraphicsCard>(GraphicsCard{"card", true}));
    s.settings.poison();
    s.status->poison();
    s.backend.poison();
    s.model.poison();
    s.last_text.poison();
    s.speed.poison();
    s.graphics_card.poison();
    // The fallback settings are the defaults (ru and en, right-ctrl, tap-or-hold, paste,
    // microphone null). The suggested languages still read en and ru.
    std::string expected = std::string(R"j({"settings":{"languages":["ru","en"],"hotkey":"right-ctrl",)j"
                                       R"j("activation":"tap-or-hold","insert_method":"paste","launch_at_login":true,)j"
                                       R"j("use_gpu":true,"microphone":null,"setup_done":false},)j"
                                       R"j("status":{"kind":"ready"},"backend":"","hotkeys":)j") +
                           kHotkeys + R"j(,"all_languages":)j" + kAllLanguages + R"j(,"popular_languages":)j" + kPopular +
                           R"j(,"suggested_languages":["en","ru"],"model":{"name":"","size":"","gpu":null},)j"
                           R"j("version":"1.0.0","has_last":false,"speed":{"gpu":null,"cpu":null},)j"
                           R"j("graphics_card":null,"gpu_active":false)j" + kSystem + R"j(,"log_problem":null,"settings_reset":null})j";
    EXPECT_EQ(ui_state_text(rig.shell->snapshot()), expected);
}

// Every overlay mode is written as the payload of one "overlay" event aimed at every window.
TEST(OverlayJson, EveryModeGolden) {
    struct Case {
        OverlayState state;
        const char* json;
    } cases[] = {
        {OverlayHidden{}, R"j({"mode":"hidden"})j"},
        {OverlayRecording{{}, "Ctrl", "Right Ctrl", "Tap", false, std::nullopt},
         R"j({"mode":"recording","steps":[],"key":"Ctrl","key_name":"Right Ctrl","key_verb":"Tap","latched":false,"note":null})j"},
        {OverlayRecording{{0.0f, 1.0f / 3.0f, kNaN, 1.0f}, "ScrLk", "Scroll Lock", "Press", true, "Microphone is muted"},
         R"j({"mode":"recording","steps":[0,0.33333334,null,1],"key":"ScrLk","key_name":"Scroll Lock","key_verb":"Press","latched":true,"note":"Microphone is muted"})j"},
        {OverlayFinishing{0.25f}, R"j({"mode":"finishing","progress":0.25})j"},
        {OverlayFinishing{kInf}, R"j({"mode":"finishing","progress":null})j"},
        {OverlayMessage{"Cancelled", ResultIcon::Cancelled, false},
         R"j({"mode":"message","text":"Cancelled","icon":"cancelled","problem":false})j"},
        {OverlayMessage{"No speech heard", ResultIcon::NoSpeech, false},
         R"j({"mode":"message","text":"No speech heard","icon":"no-speech","problem":false})j"},
        {OverlayMessage{"Copied: press Ctrl+V", ResultIcon::Copied, false},
         R"j({"mode":"message","text":"Copied: press Ctrl+V","icon":"copied","problem":false})j"},
        {OverlayMessage{"Downloading \"the\" model", ResultIcon::Download, false},
         R"j({"mode":"message","text":"Downloading \"the\" model","icon":"download","problem":false})j"},
        {OverlayMessage{"no microphone is connected", ResultIcon::Warning, true},
         R"j({"mode":"message","text":"no microphone is connected","icon":"warning","problem":true})j"},
    };
    // What the pages receive: the "overlay" event's payload, to every window.
    testing::ShellRig rig;
    // One rig serves every case. The events are cleared each round so the single event left
    // belongs to the current case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        rig.port.events.clear();
        rig.shell->ui()->overlay(c.state);
        rig.port.run();
        // The assertion stops the case unless exactly one event was emitted, which makes indexing
        // events[0] safe.
        ASSERT_EQ(rig.port.events.size(), 1u);
        EXPECT_EQ(rig.port.events[0], (testing::EmittedEvent{EventTarget::All, "overlay", c.json}));
    }
}

// The list_microphones reply. "automatic" is the device reported when none is chosen: in these
// cases it is the default device, and it is null for an empty list. no_microphone is true for the
// list holding only a line input, and false both for the empty list and for the list with a
// microphone and a headset.
TEST(MicrophoneListJson, Golden) {
    using audio::InputDevice;
    using audio::InputKind;
    // The names contain nested parentheses, so the test also checks that device names pass through
    // unchanged.
    const InputDevice usb{"Microphone (USB Audio Device)", InputKind::Microphone, true};
    const InputDevice line{"Line In (Capture Card (1) Audio)", InputKind::Line, true};
    const InputDevice headset{"Headset Microphone (Jabra Evolve 65)", InputKind::Headset, false};
    struct Case {
        std::vector<InputDevice> devices;
        const char* json;
    } cases[] = {
        {{}, R"j({"devices":[],"automatic":null,"no_microphone":false})j"},
        {{line},
         R"j({"devices":[{"name":"Line In (Capture Card (1) Audio)","kind":"line","is_default":true}],)j"
         R"j("automatic":{"name":"Line In (Capture Card (1) Audio)","kind":"line","is_default":true},"no_microphone":true})j"},
        {{usb, headset},
         R"j({"devices":[{"name":"Microphone (USB Audio Device)","kind":"microphone","is_default":true},)j"
         R"j({"name":"Headset Microphone (Jabra Evolve 65)","kind":"headset","is_default":false}],)j"
         R"j("automatic":{"name":"Microphone (USB Audio Device)","kind":"microphone","is_default":true},"no_microphone":false})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Each case gets a fresh rig, and its device list is set on the fake audio input before
        // the command is invoked.
        testing::ShellRig rig;
        rig.audio->devices = c.devices;
        EXPECT_EQ(rig.invoke("list_microphones"), c.json);
    }
}

// A NaN peak and an infinite volume both become null, as does an absent volume. A zero peak writes
// "0", and an error text appears only when one is given.
TEST(MicTestJson, Golden) {
    struct Case {
        MicTest result;
        const char* json;
    } cases[] = {
        {{"Microphone (USB Audio Device)", 0.5f, std::nullopt, false, 1.0f / 3.0f},
         R"j({"device":"Microphone (USB Audio Device)","peak":0.5,"error":null,"muted":false,"volume":0.33333334})j"},
        {{"Mic", kNaN, std::nullopt, true, kInf}, R"j({"device":"Mic","peak":null,"error":null,"muted":true,"volume":null})j"},
        {{"", 0.0f, "no microphone is connected", false, std::nullopt},
         R"j({"device":"","peak":0,"error":"no microphone is connected","muted":false,"volume":null})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(write_json(mic_test_json(c.result)), c.json);
    }
}

}  // namespace
}  // namespace murel::app::shell
