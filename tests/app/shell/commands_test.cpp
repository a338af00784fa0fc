// The command dispatcher, applying settings, the first-run setup's end, the model-load
// generations, the device callback, the tray's status text and menu, and quitting.
#include "fake_shell.h"

#include "app/insert/insert.h"
#include "app/shell/json_text.h"

#include "common/log_capture.h"

#include <gtest/gtest.h>

namespace murel::app::shell {
namespace {

using testing::ShellRig;
using namespace std::string_view_literals;

// The index of the variant alternative a controller message holds, so a test can check which kind
// was sent without naming each type.
std::size_t message_index(const ControllerMessage& m) { return m.value.index(); }
// Positions of the ControllerMessage alternatives these tests check. kTry matches
// std::get<ControllerMessage::Try> below; index 0 is never checked here.
constexpr std::size_t kTry = 1, kDevices = 2, kSettings = 3, kRecognizer = 4, kQuit = 5;

TEST(CommandDispatcher, RejectionsWithTheShellsTexts) {
    // command and error are string_views so the "sv" cases can carry an embedded NUL; a const
    // char* would end the name at the NUL.
    struct Case {
        const char* window;
        const char* origin;
        std::string_view command;
        const char* args;
        std::string_view error;
    } cases[] = {
        {"settings", "murel://app", "launch_rockets", "{}", "Command launch_rockets not found"},
        {"settings", "murel://app", "Get_State", "{}", "Command Get_State not found"},
        {"settings", "murel://app", "GET_STATE", "{}", "Command GET_STATE not found"},
        {"settings", "murel://app", "", "{}", "Command  not found"},
        {"settings", "murel://app", "get_state ", "{}", "Command get_state  not found"},
        {"overlay", "murel://app", "get_state", "{}", "Command get_state not found"},
        {"overlay", "murel://app", "copy_last", "{}", "Command copy_last not found"},
        {"settings", "https://example.com", "save_settings", R"j({"settings":{}})j", "Command save_settings not found"},
        {"settings", "murel://app.evil", "get_state", "{}", "Command get_state not found"},
        {"settings", "", "get_state", "{}", "Command get_state not found"},
        {"settings", "murel://app", "try_dictation", "{}",
         "invalid args `start` for command `try_dictation`: command try_dictation missing required key start"},
        // A name is whole: a NUL or any character outside the commands' own never reaches one.
        {"settings", "murel://app", "get_state\0x"sv, "{}", "Command get_state\0x not found"sv},
        {"settings", "murel://app", "get_state\0"sv, "{}", "Command get_state\0 not found"sv},
        {"settings", "murel://app", "get\u00e9state", "{}", "Command get\u00e9state not found"},
        {"settings", "murel://app", "get-state", "{}", "Command get-state not found"},
        {"settings", "murel://app", "launch_rockets", "not json", "Command launch_rockets not found"},
        // Arguments that are not a JSON object are refused as such, not read as no arguments.
        {"settings", "murel://app", "try_dictation", "not json",
         "invalid args for command `try_dictation`: parse error at line 1, column 2: syntax error while parsing "
         "value - invalid literal"},
        {"settings", "murel://app", "save_settings", R"j({"settings":{})j",
         "invalid args for command `save_settings`: parse error at line 1, column 15: syntax error while parsing "
         "object - unexpected end of input; expected '}'"},
        {"settings", "murel://app", "try_dictation", "[true]",
         "invalid args for command `try_dictation`: invalid type: sequence, expected a map"},
        {"settings", "murel://app", "get_state", "null",
         "invalid args for command `get_state`: invalid type: null, expected a map"},
        {"settings", "murel://app", "try_dictation", R"j({"start":"yes"})j",
         "invalid args `start` for command `try_dictation`: invalid type: string \"yes\", expected a boolean"},
        {"settings", "murel://app", "try_dictation", R"j({"start":1})j",
         "invalid args `start` for command `try_dictation`: invalid type: integer `1`, expected a boolean"},
        {"settings", "murel://app", "try_dictation", R"j({"start":null})j",
         "invalid args `start` for command `try_dictation`: invalid type: null, expected a boolean"},
        {"settings", "murel://app", "test_microphone", R"j({"name":3})j",
         "invalid args `name` for command `test_microphone`: invalid type: integer `3`, expected a string"},
        {"settings", "murel://app", "test_microphone", R"j({"name":["Mic"]})j",
         "invalid args `name` for command `test_microphone`: invalid type: sequence, expected a string"},
        {"settings", "murel://app", "save_settings", "{}",
         "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
        {"settings", "murel://app", "save_settings", R"j({"settings":null})j",
         "invalid args `settings` for command `save_settings`: invalid type: null, expected struct Settings"},
        {"settings", "murel://app", "save_settings", R"j({"settings":[["en"]]})j",
         "invalid args `settings` for command `save_settings`: invalid type: sequence, expected struct Settings"},
        {"settings", "murel://app", "save_settings", R"j({"settings":{"hotkey":"Right-Ctrl"}})j",
         "invalid args `settings` for command `save_settings`: unknown variant `Right-Ctrl` for `hotkey`, expected one "
         "of `right-ctrl`, `right-alt`, `right-shift`, `caps-lock`, `scroll-lock`, `pause`, `insert`, `f8`, `f9`, "
         "`f10`, `f11` or `f12`"},
        {"settings", "murel://app", "save_settings", R"j({"settings":{"use_gpu":"yes"}})j",
         "invalid args `settings` for command `save_settings`: invalid type for `use_gpu`: string \"yes\", expected a "
         "boolean"},
        {"settings", "murel://app", "save_settings", R"j({"settings":{"languages":["en","de","fr","it"]}})j",
         "invalid args `settings` for command `save_settings`: at most 3 languages can be chosen, not 4"},
        {"settings", "murel://app", "save_settings", R"j({"settings":{"languages":["en","xx"]}})j",
         "invalid args `settings` for command `save_settings`: \"xx\" is not a language code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.origin + " " + std::string(c.command) + " " + c.args);
        ShellRig rig;
        // Spawned threads are only recorded and held rather than run, so a thread a rejection
        // started would show in log.order.
        rig.log.run_threads_inline = false;
        // std::string(c.command) takes the view's full length, so "get_state\0x" reaches the
        // dispatcher with its NUL and the x.
        auto answer = rig.shell->invoke({c.window, c.origin, std::string(c.command), c.args});
        // Drains anything posted to the window thread, so a deferred window call or event would
        // land in port.calls before the checks.
        rig.port.run();
        // The rejection text must match byte for byte, embedded NULs included.
        EXPECT_EQ(answer, std::unexpected(std::string(c.error)));
        // Nothing ran: no file, no message, no event, no window call, no thread.
        EXPECT_TRUE(rig.log.order.empty());
        EXPECT_TRUE(rig.messages().empty());
        EXPECT_TRUE(rig.port.calls.empty());
    }
}

// get_state answers exactly the text ui_state_text makes of the shell's snapshot. The back-end
// string is stored first so the answer shows it read the shared state.
TEST(CommandDispatcher, GetStateAnswersTheSnapshot) {
    ShellRig rig;
    write_part(rig.state->backend, std::string("CPU (AVX2)"));
    auto answer = rig.invoke("get_state");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, ui_state_text(rig.shell->snapshot()));
    EXPECT_EQ(Json::parse(*answer)["backend"], "CPU (AVX2)");
}

// try_dictation always answers "null". A Try message carrying the start flag goes out only while a
// controller is there.
TEST(CommandDispatcher, TryDictationSendsTryOrNothingBeforeTheController) {
    ShellRig rig;
    EXPECT_EQ(rig.invoke("try_dictation", R"j({"start":true})j"), "null");
    EXPECT_EQ(rig.invoke("try_dictation", R"j({"start":false})j"), "null");
    auto sent = rig.messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(message_index(sent[0]), kTry);
    EXPECT_TRUE(std::get<ControllerMessage::Try>(sent[0].value).start);
    EXPECT_FALSE(std::get<ControllerMessage::Try>(sent[1].value).start);

    // The third argument builds the rig with no controller connected yet, as in the Quit cases;
    // the command still answers "null".
    ShellRig early(ShellRig::loaded_settings(), {}, false);
    EXPECT_EQ(early.invoke("try_dictation", R"j({"start":true})j"), "null");
    // A controller that has gone: still null.
    rig.controller.reset();
    // After reset there is no one to send to, and the answer is unchanged.
    EXPECT_EQ(rig.invoke("try_dictation", R"j({"start":true})j"), "null");
}

// No text yet gives "Nothing dictated yet". An empty last text still copies and answers "null".
// Clipboard failures come back with their own text. A poisoned last-text lock reads as nothing
// dictated.
TEST(CommandDispatcher, CopyLastAnswersTheClipboardsText) {
    struct Case {
        std::optional<std::string> last;
        std::optional<std::string> clipboard_error;
        bool poisoned;
        Answer answer;
    } cases[] = {
        {std::nullopt, std::nullopt, false, std::unexpected(std::string("Nothing dictated yet"))},
        {"hello", std::nullopt, false, "null"},
        {"", std::nullopt, false, "null"},
        {"hello", "the clipboard is busy", false, std::unexpected(std::string("the clipboard is busy"))},
        {"hello", "the clipboard could not be written: denied", false,
         std::unexpected(std::string("the clipboard could not be written: denied"))},
        {"hello", std::nullopt, true, std::unexpected(std::string("Nothing dictated yet"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last.value_or("(none)"));
        ShellRig rig;
        if (c.last) rig.shell->ui()->set_last(*c.last);
        if (c.poisoned) rig.state->last_text.poison();
        // Makes the fake clipboard write fail with this text instead of recording the copy.
        rig.log.clipboard_error = c.clipboard_error;
        EXPECT_EQ(rig.invoke("copy_last"), c.answer);
        // Only success answers are truthy: the clipboard then received exactly the last text,
        // once, even when it is empty.
        if (c.answer) {
            EXPECT_EQ(rig.log.clipboard, std::vector<std::string>{*c.last});
        }
        // The text stays for the next copy.
        if (c.last && !c.poisoned) {
            // The fallback would be nullopt, so a match with c.last proves the text is still
            // stored after the copy.
            EXPECT_EQ(read_part(rig.state->last_text, std::optional<std::string>()), c.last);
        }
    }
}

// start_setup only switches an existing settings window to the first-run layout. It never clears
// setup_done; finish_setup does the saving.
TEST(CommandDispatcher, StartSetupAndOpenLogs) {
    ShellRig rig;
    EXPECT_EQ(rig.invoke("start_setup"), "null");
    EXPECT_TRUE(rig.port.calls.empty());  // no settings window: nothing happens
    rig.port.settings_window = true;
    EXPECT_EQ(rig.invoke("start_setup"), "null");
    EXPECT_EQ(rig.invoke("open_logs"), "null");
    // Only two calls: the first start_setup, with no window, added none.
    EXPECT_EQ(rig.port.calls, (std::vector<std::string>{"layout first-run", "open_folder /logs/Murel/Logs"}));
    EXPECT_TRUE(read_part(rig.state->settings, Settings{}).setup_done);  // untouched until finish_setup
}

// A changed record is written first, then the hotkey, autostart and model-load thread follow in
// that order. The controller gets the new settings, the tray text follows the new key and
// activation, and the state event goes out last.
TEST(ApplySettings, SavesThenReachesEveryHolderInOrder) {
    ShellRig rig;
    // The model-load thread is held, not run, so the cleared back-end and the Ready status stay as
    // the save left them.
    rig.log.run_threads_inline = false;
    // Ready status, so the tray text shows the key wording that depends on the new hotkey and
    // activation.
    write_part(*rig.state->status, Status{StatusReady{}});
    Settings changed = ShellRig::loaded_settings();
    changed.hotkey = Hotkey::CapsLock;
    changed.activation = Activation::OnPress;
    changed.launch_at_login = false;
    changed.use_gpu = false;
    changed.languages = {" DE", "en"};  // kept exactly as received
    // The save_settings arguments are the serialized record wrapped as {"settings": ...}.
    EXPECT_EQ(rig.invoke("save_settings", R"j({"settings":)j" + serialize_settings(changed) + "}"), "null");
    // sync_autostart and the model load appear because launch_at_login and use_gpu differ from the
    // loaded record. The unchanged-record test shows neither runs otherwise.
    EXPECT_EQ(rig.log.order, (std::vector<std::string>{"write_settings", "set_hotkey", "sync_autostart",
                                                       "spawn murel-model"}));
    EXPECT_EQ(rig.log.saved, std::vector<Settings>{changed});
    EXPECT_EQ(rig.log.hotkeys, std::vector<Hotkey>{Hotkey::CapsLock});
    EXPECT_EQ(rig.log.activations, std::vector<Activation>{Activation::OnPress});
    EXPECT_EQ(rig.log.autostart, std::vector<bool>{false});
    EXPECT_EQ(read_part(rig.state->settings, Settings{}), changed);
    auto sent = rig.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<ControllerMessage::Settings>(sent[0].value).settings, changed);
    // "press Caps Lock" is the OnPress wording for the new hotkey; the tray is updated before the
    // state is emitted.
    EXPECT_EQ(rig.port.calls, (std::vector<std::string>{"tray Ready \u2014 press Caps Lock and speak", "emit state"}));
    // The load's start cleared the back-end text before the state went out.
    auto state = Json::parse(rig.port.events.back().payload);
    EXPECT_EQ(state["backend"], "");
    EXPECT_EQ(state["settings"]["hotkey"], "caps-lock");
    // write_json shows the leading space and upper case of " DE" survive the round trip untouched.
    EXPECT_EQ(write_json(state["settings"]["languages"]), R"j([" DE","en"])j");
}

// Saving the record as it stands still writes it once, sends the controller one message and emits
// one state. No autostart sync or model load happens, so the back-end text is not cleared.
TEST(ApplySettings, AnUnchangedRecordWritesOnceAndEmitsOneState) {
    ShellRig rig;
    write_part(rig.state->backend, std::string("Vulkan0"));
    const Settings same = read_part(rig.state->settings, Settings{});
    EXPECT_EQ(rig.invoke("save_settings", R"j({"settings":)j" + serialize_settings(same) + "}"), "null");
    EXPECT_EQ(rig.log.saved.size(), 1u);
    EXPECT_TRUE(rig.log.autostart.empty());
    EXPECT_TRUE(rig.log.model_loads.empty());
    EXPECT_EQ(rig.port.events_named("state").size(), 1u);
    EXPECT_EQ(rig.messages().size(), 1u);
    EXPECT_EQ(read_part(rig.state->backend, std::string()), "Vulkan0");
}

// A failed write answers "Settings could not be saved: " plus the error, and stops right after
// write_settings. Stored settings, controller, tray and events are all left as they were.
TEST(ApplySettings, AFailedSaveChangesNothingAndSendsNoState) {
    ShellRig rig;
    rig.log.save_error = "Permission denied";
    Settings changed = ShellRig::loaded_settings();
    changed.hotkey = Hotkey::F9;
    changed.use_gpu = false;
    EXPECT_EQ(rig.invoke("save_settings", R"j({"settings":)j" + serialize_settings(changed) + "}"),
              std::unexpected(std::string("Settings could not be saved: Permission denied")));
    EXPECT_EQ(rig.log.order, std::vector<std::string>{"write_settings"});
    EXPECT_EQ(read_part(rig.state->settings, Settings{}), ShellRig::loaded_settings());
    EXPECT_TRUE(rig.messages().empty());
    EXPECT_TRUE(rig.port.calls.empty());
}

// Keys left out take the Settings defaults and unknown keys such as "whatever" are dropped. The
// single "language" string is kept in its own field.
TEST(ApplySettings, MissingKeysTakeTheirDefaultsAndUnknownKeysAreIgnored) {
    ShellRig rig;
    EXPECT_EQ(rig.invoke("save_settings", R"j({"settings":{"hotkey":"f12","whatever":1,"language":"de"}})j"), "null");
    ASSERT_EQ(rig.log.saved.size(), 1u);
    Settings expected;
    // The default languages depend on the machine, so the expected record copies them from what
    // was saved.
    expected.languages = rig.log.saved[0].languages;  // the default languages of this machine
    expected.hotkey = Hotkey::F12;
    expected.language = "de";  // carried along, never turned into languages here
    EXPECT_EQ(rig.log.saved[0], expected);
}

// With the settings and controller locks poisoned, the save still answers "null". The controller
// message is skipped without an error, and one state is still emitted.
TEST(ApplySettings, PoisonedLocksAreSkippedNotReported) {
    ShellRig rig;
    rig.state->settings.poison();
    rig.state->controller.poison();
    Settings changed = ShellRig::loaded_settings();
    // Keeping launch_at_login at the loaded value means an empty autostart log shows nothing about
    // the poisoned lock.
    changed.launch_at_login = true;  // the default record's value: no autostart change
    EXPECT_EQ(rig.invoke("save_settings", R"j({"settings":)j" + serialize_settings(changed) + "}"), "null");
    EXPECT_TRUE(rig.log.autostart.empty());
    EXPECT_TRUE(rig.messages().empty());
    EXPECT_EQ(rig.port.events_named("state").size(), 1u);
}

// finish_setup sets setup_done and saves. Only after a successful save does the window switch to
// the normal layout and the tray and state follow. A failed save or a poisoned settings lock
// leaves everything as it was.
TEST(FinishSetup, SavesFirstAndSwitchesTheLayoutOnlyAfterASuccessfulSave) {
    Settings first_run = ShellRig::loaded_settings();
    first_run.setup_done = false;
    {
        ShellRig rig(first_run);
        rig.port.settings_window = true;
        EXPECT_EQ(rig.invoke("finish_setup"), "null");
        ASSERT_EQ(rig.log.saved.size(), 1u);
        EXPECT_TRUE(rig.log.saved[0].setup_done);
        EXPECT_TRUE(read_part(rig.state->settings, Settings{}).setup_done);
        EXPECT_EQ(rig.port.calls, (std::vector<std::string>{"layout normal", "tray Starting", "emit state"}));
        auto state = Json::parse(rig.port.events_named("state").back().payload);
        EXPECT_EQ(state["settings"]["setup_done"], true);
    }
    {
        ShellRig rig(first_run);
        rig.port.settings_window = true;
        rig.log.save_error = "Read-only file system";
        EXPECT_EQ(rig.invoke("finish_setup"),
                  std::unexpected(std::string("Settings could not be saved: Read-only file system")));
        EXPECT_FALSE(read_part(rig.state->settings, Settings{}).setup_done);
        EXPECT_TRUE(rig.port.calls.empty());  // the window keeps its first-run layout
    }
    {
        ShellRig rig(first_run);
        rig.port.settings_window = true;
        // With the settings lock poisoned, the answer is the poisoned-lock text and nothing is
        // written.
        rig.state->settings.poison();
        EXPECT_EQ(rig.invoke("finish_setup"),
                  std::unexpected(std::string("poisoned lock: another task failed inside")));
        EXPECT_TRUE(rig.log.order.empty());
        EXPECT_TRUE(rig.port.calls.empty());
    }
    {
        // The layout switch needs a window, but the save does not.
        ShellRig rig(first_run);  // no settings window: saved all the same
        EXPECT_EQ(rig.invoke("finish_setup"), "null");
        EXPECT_EQ(rig.log.saved.size(), 1u);
    }
}

// A model manager that behaves like the real one at its comparisons: it publishes only while its
// generation is still the newest.
void publishing_manager(ModelHost& host, std::uint64_t generation) {
    // The model is published on every load. Everything after the generation check happens only for
    // the newest load.
    host.set_model({"Whisper large-v3-turbo", "1.6 GB", std::nullopt});
    // A newer load has started since this one's generation was taken, so this load must not hand
    // over its back-end, recognizer or status.
    if (host.load_generation() != generation) return;
    host.set_backend("backend of load " + std::to_string(generation));
    host.send_recognizer(nullptr);
    host.ui()->set_status(StatusReady{});
}

// The start-up load is generation 1, the save with use_gpu off is 2 and the save with it on is 3.
// Each spawns a "murel-model" thread that is held back.
TEST(ModelLoad, AQuickOffAndOnLeavesOnlyTheNewestLoadPublishing) {
    ShellRig rig;
    rig.log.run_threads_inline = false;
    rig.log.model_manager = publishing_manager;
    rig.shell->start_model_load();  // the start-up load, generation 1
    Settings off = ShellRig::loaded_settings();
    off.use_gpu = false;
    Settings on = off;
    on.use_gpu = true;
    EXPECT_EQ(rig.invoke("save_settings", R"j({"settings":)j" + serialize_settings(off) + "}"), "null");
    EXPECT_EQ(rig.invoke("save_settings", R"j({"settings":)j" + serialize_settings(on) + "}"), "null");
    EXPECT_EQ(rig.log.threads, (std::vector<std::string>{"murel-model", "murel-model", "murel-model"}));
    EXPECT_EQ(rig.state->load_generation.load(), 3u);
    // Takes and drops the two Settings messages from the saves, so the later check sees only what
    // the loads sent.
    rig.messages();
    // The loads reach their comparisons in any order; only generation 3 hands over.
    for (int i : {1, 0, 2}) rig.log.deferred[i]();
    rig.port.run();
    EXPECT_EQ(rig.log.model_loads, (std::vector<std::uint64_t>{2, 1, 3}));
    EXPECT_EQ(read_part(rig.state->backend, std::string()), "backend of load 3");
    auto sent = rig.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(message_index(sent[0]), kRecognizer);
    EXPECT_EQ(read_part(*rig.state->status, Status{}), Status{StatusReady{}});
}

// Starting a load bumps the generation and clears the back-end text even when no thread can be
// started. A poisoned back-end lock does not stop the next bump.
TEST(ModelLoad, StartClearsTheBackEndAndARefusedThreadIsSilent) {
    ShellRig rig;
    write_part(rig.state->backend, std::string("Vulkan0"));
    rig.log.refuse_threads = true;
    rig.shell->start_model_load();
    EXPECT_EQ(rig.state->load_generation.load(), 1u);
    // The fallback "x" would show if the read failed, so "" proves the stored text was cleared.
    EXPECT_EQ(read_part(rig.state->backend, std::string("x")), "");
    rig.state->backend.poison();
    rig.shell->start_model_load();
    EXPECT_EQ(rig.state->load_generation.load(), 2u);
}

// A device change logs "input devices changed" and sends the controller one Devices message. It
// also emits "microphones-changed" with a null payload to the settings window only.
TEST(DeviceCallback, LogsTellsTheControllerAndTheSettingsPage) {
    ShellRig rig;
    log::ScopedCapture capture;
    rig.shell->on_devices_changed();
    rig.port.run();
    auto sent = rig.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(message_index(sent[0]), kDevices);
    EXPECT_EQ(rig.port.events, (std::vector<testing::EmittedEvent>{{EventTarget::Settings, "microphones-changed", "null"}}));
    EXPECT_TRUE(testing::logged(*capture, "murel", "input devices changed"));
}

TEST(TrayStatusText, FollowsTheStatusAndTheActivation) {
    struct Case {
        Status status;
        Hotkey key;
        Activation activation;
        const char* text;
    } cases[] = {
        {StatusReady{}, Hotkey::RightCtrl, Activation::TapOrHold, "Ready \u2014 tap Right Ctrl or hold it, and speak"},
        {StatusReady{}, Hotkey::F9, Activation::TapOrHold, "Ready \u2014 tap F9 or hold it, and speak"},
        {StatusReady{}, Hotkey::ScrollLock, Activation::OnPress, "Ready \u2014 press Scroll Lock and speak"},
        {StatusReady{}, Hotkey::RightAlt, Activation::WhileHeld, "Ready \u2014 hold Right Alt and speak"},
        {StatusPreparing{"Loading the speech model", std::nullopt}, Hotkey::F9, Activation::OnPress,
         "Loading the speech model"},
        {StatusPreparing{"Downloading", 0.456f}, Hotkey::F9, Activation::OnPress, "Downloading \u2014 46%"},
        {StatusPreparing{"Downloading", 0.0f}, Hotkey::F9, Activation::OnPress, "Downloading \u2014 0%"},
        {StatusPreparing{"Downloading", 1.0f}, Hotkey::F9, Activation::OnPress, "Downloading \u2014 100%"},
        {StatusError{"The speech model could not be loaded"}, Hotkey::F9, Activation::OnPress,
         "The speech model could not be loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Settings settings;
        settings.hotkey = c.key;
        settings.activation = c.activation;
        ShellRig rig(settings);
        write_part(*rig.state->status, c.status);
        EXPECT_EQ(rig.shell->tray_status_text(), c.text);
    }
    // With both the settings and status locks poisoned, the stored error is not shown. The text is
    // the Ready wording for Right Ctrl with tap-or-hold.
    ShellRig rig;
    write_part(*rig.state->status, Status{StatusError{"x"}});
    rig.state->settings.poison();
    rig.state->status->poison();
    EXPECT_EQ(rig.shell->tray_status_text(), "Ready \u2014 tap Right Ctrl or hold it, and speak");
}

// Progress reports come many times per whole percent: the tray hears of changed texts only, the
// first one always (its tooltip is "Murel" alone until then).
TEST(TrayStatus, OnlyAChangedTextReachesTheTray) {
    // 0.451, 0.452 and 0.454 all round to 45% and 0.456 and 0.457 to 46%. Five reports therefore
    // make only two tray calls.
    ShellRig rig;
    const float progress[] = {0.451f, 0.452f, 0.454f, 0.456f, 0.457f};
    for (float p : progress) {
        write_part(*rig.state->status, Status{StatusPreparing{"Downloading", p}});
        rig.shell->update_tray_tooltip();
        rig.port.run();
    }
    // Asking again with the same 46% status changes nothing, so no call is made.
    rig.shell->update_tray_tooltip();
    rig.port.run();
    write_part(*rig.state->status, Status{StatusReady{}});
    rig.shell->update_tray_tooltip();
    rig.port.run();
    EXPECT_EQ(rig.port.calls, (std::vector<std::string>{"tray Downloading \u2014 45%", "tray Downloading \u2014 46%",
                                                        "tray Ready \u2014 tap Right Ctrl or hold it, and speak"}));
}

// Copy with nothing dictated does nothing, and Copy with text writes it to the clipboard. Settings
// shows the window in its normal layout. Neither item emits an event.
TEST(TrayMenu, CopySettingsAndQuit) {
    ShellRig rig;
    rig.shell->tray_menu(TrayItem::Copy);  // nothing dictated: nothing visible happens
    rig.shell->ui()->set_last("dictated");
    rig.shell->tray_menu(TrayItem::Copy);
    EXPECT_EQ(rig.log.clipboard, std::vector<std::string>{"dictated"});
    rig.shell->tray_menu(TrayItem::Settings);
    EXPECT_EQ(rig.port.calls, std::vector<std::string>{"show_settings_window normal"});
    EXPECT_TRUE(rig.port.events.empty());
}

// Builds a rig only to render a status as tray text, which gives each SecondStart case a readable
// trace label.
std::string tray_status_text_of(const Status& status) {
    ShellRig rig;
    write_part(*rig.state->status, status);
    return rig.shell->tray_status_text();
}

// A second start always shows the settings window, but it starts a new model load only when the
// status is an error. A load in progress or a ready model is left alone.
TEST(SecondStart, ShowsTheSettingsAndRetriesTheModelLoadOnlyAfterAnError) {
    struct Case {
        Status status;
        bool loads;
    } cases[] = {
        {StatusError{"The speech model could not be downloaded: timed out. Murel will retry on the next start"}, true},
        {StatusError{"The speech model could not be loaded: bad file"}, true},
        {StatusPreparing{"Downloading the speech model (574 MB)", 0.5f}, false},
        {StatusPreparing{"Loading the speech model", std::nullopt}, false},
        {StatusReady{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tray_status_text_of(c.status));
        ShellRig rig;
        rig.log.run_threads_inline = false;
        write_part(*rig.state->status, c.status);
        rig.shell->started_again();
        EXPECT_EQ(rig.log.threads, c.loads ? std::vector<std::string>{"murel-model"} : std::vector<std::string>{});
        EXPECT_EQ(rig.state->load_generation.load(), c.loads ? 1u : 0u);
        EXPECT_EQ(rig.port.calls, std::vector<std::string>{"show_settings_window normal"});
    }
}

// Second starts while the model is in error come as a flood (a launcher that repeats, a user
// who keeps clicking): the first starts a load, the others come to it while it runs. Once it has
// ended in an error again, the next second start retries; a change of the graphics-card switch
// still starts a load of its own, since it replaces the running one.
TEST(SecondStart, RequestsWhileALoadRunsStartNoOtherLoad) {
    // The first of 2000 second starts in the error state spawns one held load, generation 1. The
    // other 1999 find that load still running and start nothing.
    ShellRig rig;
    rig.log.run_threads_inline = false;
    const Status failed = StatusError{"The speech model could not be downloaded: timed out. Murel will retry on the next start"};
    write_part(*rig.state->status, failed);
    for (int i = 0; i < 2000; ++i) rig.shell->started_again();
    EXPECT_EQ(rig.log.threads, std::vector<std::string>{"murel-model"});
    EXPECT_EQ(rig.state->load_generation.load(), 1u);

    // The load ends in an error again: the next request retries.
    auto first = std::move(rig.log.deferred);
    rig.log.deferred.clear();
    for (auto& body : first) body();
    EXPECT_EQ(rig.log.model_loads, std::vector<std::uint64_t>{1});
    // Two starts again give just one new load, generation 2, which stays held.
    rig.shell->started_again();
    rig.shell->started_again();
    EXPECT_EQ(rig.log.threads, (std::vector<std::string>{"murel-model", "murel-model"}));
    EXPECT_EQ(rig.state->load_generation.load(), 2u);

    // The switch replaces the running load.
    Settings settings = *rig.state->settings.lock();
    settings.use_gpu = !settings.use_gpu;
    // Flipping use_gpu starts generation 3 even though load 2 has not ended.
    ASSERT_TRUE(rig.shell->apply_settings(settings));
    EXPECT_EQ(rig.state->load_generation.load(), 3u);

    // A load whose thread could not start counts as ended.
    ShellRig refused;
    refused.log.refuse_threads = true;
    write_part(*refused.state->status, failed);
    refused.shell->started_again();
    refused.log.refuse_threads = false;
    refused.log.run_threads_inline = false;
    refused.shell->started_again();
    EXPECT_EQ(refused.log.threads, std::vector<std::string>{"murel-model"});
    EXPECT_EQ(refused.state->load_generation.load(), 2u);
}

// The least a paste can hold the user's clipboard when every wait runs to its limit: the focus
// given back (0.3 s), the modifier keys released (0.8 s) and the text fetched by its window (2 s).
constexpr std::chrono::milliseconds kLongestPasteAtLeast{300 + 800 + 2000};

// Quit stops the keyboard hook, sends the controller Quit if one is connected, and spawns
// "murel-quit". That thread waits at least 3.1 s for an insertion to finish before exit code 0.
// Without a thread it exits at once without waiting.
TEST(Quit, EndsTheHookAndTheControllerThenWaitsForAnInsertionBeforeExiting) {
    struct Case {
        const char* name;
        bool idle;
        bool refuse_threads;
        bool connected;
    } cases[] = {
        {"idle", true, false, true},
        {"an insertion outlasts the wait", false, false, true},
        {"no thread for the wait: exits at once", true, true, true},
        {"no controller yet", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig(ShellRig::loaded_settings(), {}, c.connected);
        // false makes the fake wait report that an insertion is still running when the wait ends.
        rig.log.insertion_idle = c.idle;
        rig.log.refuse_threads = c.refuse_threads;
        log::ScopedCapture capture;
        rig.shell->tray_menu(TrayItem::Quit);
        rig.port.run();
        EXPECT_EQ(rig.port.exit_code, 0);
        if (c.connected) {
            auto sent = rig.messages();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(message_index(sent[0]), kQuit);
        }
        // The wait runs on the quit thread, so with a refused thread there is no
        // wait_insertion_idle entry and no recorded wait.
        std::vector<std::string> order{"stop_hook", "spawn murel-quit"};
        if (!c.refuse_threads) {
            order.push_back("wait_insertion_idle");
            ASSERT_EQ(rig.log.insertion_waits.size(), 1u);
            EXPECT_GE(rig.log.insertion_waits[0], kLongestPasteAtLeast);
        }
        EXPECT_EQ(rig.log.order, order);
        // The still-inserting warning is logged exactly when the wait ends with the insertion
        // unfinished.
        EXPECT_EQ(testing::logged(*capture, "murel", "quitting while a text is still being inserted"), !c.idle);
    }
}

// Quitting waits as long as a paste can take with the limits as they stand at the quit: a fetch
// limit stretched by test mode (600 s) stretches the wait by as much, and the wait stays within the
// system's clipboard calls of the paste's own limits.
TEST(Quit, WaitsAsLongAsAPasteCanTakeWithTheLimitsAtTheQuit) {
    using namespace std::chrono_literals;
    std::vector<std::chrono::milliseconds> waits;
    for (const std::chrono::milliseconds fetch : {std::chrono::milliseconds(2s), std::chrono::milliseconds(600s)}) {
        SCOPED_TRACE(fetch.count());
        // The fetch limit is process-wide, so it is set back to 2 s after the loop so later tests
        // see the usual limit.
        insert::set_paste_fetch_limit(fetch);
        ShellRig rig;
        rig.shell->tray_menu(TrayItem::Quit);
        rig.port.run();
        ASSERT_EQ(rig.log.insertion_waits.size(), 1u);
        const auto wait = rig.log.insertion_waits[0];
        // The lower bound swaps the usual 2 s fetch for this one: 3100 ms with a 2 s limit and
        // 601100 ms with 600 s.
        EXPECT_GE(wait, kLongestPasteAtLeast - 2s + fetch);
        EXPECT_LE(wait, kLongestPasteAtLeast - 2s + fetch + 30s) << "the clipboard calls take seconds, not more";
        waits.push_back(wait);
    }
    insert::set_paste_fetch_limit(2s);
    ASSERT_EQ(waits.size(), 2u);
    // 600 s minus 2 s is 598 s. So the fetch limit is the only part of the wait that changed, and
    // the other limits added the same both times.
    EXPECT_EQ(waits[1] - waits[0], std::chrono::milliseconds(598s));
}

// With the quit thread held, nothing has exited yet and exit_code stays -1. Running its body lets
// the exit posted to the window thread set 0.
TEST(Quit, TheExitWaitsForTheInsertionToEnd) {
    ShellRig rig;
    rig.log.run_threads_inline = false;
    rig.shell->tray_menu(TrayItem::Quit);
    rig.port.run();
    EXPECT_EQ(rig.port.exit_code, -1);  // still inserting
    rig.log.deferred.at(0)();
    rig.port.run();
    EXPECT_EQ(rig.port.exit_code, 0);
}

}  // namespace
}  // namespace murel::app::shell
