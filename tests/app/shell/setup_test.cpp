// The set-up step's order, its settings-window decision, the key forwarder, and the insertion count
// that quitting waits on.
#include "app/shell/insertions.h"
#include "common/thread.h"
#include "fake_shell.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace murel::app::shell {
namespace {

using testing::ShellRig;

struct PipelineLog {
    std::vector<std::string>* order = nullptr;
    bool hook_lock_poisoned = false;
    std::optional<KeySender> hook_slot;
    std::function<void()> devices_callback;
    bool controller_stored_before_watch = false;
    std::optional<FinisherStart> finisher;
    std::optional<ControllerStart> controller;
};

Pipeline fake_pipeline(PipelineLog& log, AppState& state) {
    Pipeline p;
    p.finisher_loop = [&log](FinisherStart start) { log.finisher.emplace(std::move(start)); };
    p.controller_loop = [&log](ControllerStart start) { log.controller.emplace(std::move(start)); };
    p.install_hook = [&log](KeySender sender, Hotkey key, Activation mode) {
        log.order->push_back(std::string("install_hook ") + std::string(to_value(key)) + " " +
                             std::string(to_value(mode)));
        // A poisoned hook lock drops the sending end.
        if (!log.hook_lock_poisoned) log.hook_slot = std::move(sender);
    };
    p.hook_thread = [&log] { log.order->push_back("hook_thread"); };
    p.watch_devices = [&log, &state](std::function<void()> callback) {
        log.order->push_back("watch_devices");
        log.controller_stored_before_watch = read_part(state.controller, std::optional<ControllerSender>()).has_value();
        log.devices_callback = std::move(callback);
    };
    return p;
}

// A shell whose threads are run by hand, with a logging pipeline that counts the key machine's
// releases.
struct CountingRig {
    ShellRig rig{ShellRig::loaded_settings(), {}, false};
    PipelineLog pipeline;
    int released = 0;
    Pipeline wired;

    CountingRig() {
        rig.log.run_threads_inline = false;
        pipeline.order = &rig.log.order;
        wired = fake_pipeline(pipeline, *rig.state);
        wired.release_key_machine = [this] { ++released; };
    }
    CountingRig(const CountingRig&) = delete;
    CountingRig& operator=(const CountingRig&) = delete;
};

TEST(Setup, WiresEverythingInItsOrder) {
    ShellRig rig(ShellRig::loaded_settings(), {}, false);
    rig.log.run_threads_inline = false;
    PipelineLog pipeline;
    pipeline.order = &rig.log.order;
    Settings settings = ShellRig::loaded_settings();
    settings.hotkey = Hotkey::F8;
    settings.activation = Activation::WhileHeld;
    ASSERT_TRUE(setup(*rig.shell, fake_pipeline(pipeline, *rig.state), {settings, false, false}));
    EXPECT_EQ(rig.log.order,
              (std::vector<std::string>{"spawn murel-finisher", "spawn murel-controller", "install_hook f8 while-held",
                                        "spawn murel-hotkey", "spawn murel-keys",
                                        "watch_devices", "spawn murel-model"}));
    EXPECT_TRUE(pipeline.controller_stored_before_watch);
    EXPECT_EQ(rig.state->load_generation.load(), 1u);
    EXPECT_EQ(rig.port.native_calls(),
              (std::vector<std::string>{"create_overlay_window", "prepare_settings_window normal",
                                        "build_tray Starting", "show_settings_window normal",
                                        "start_show_settings_listener"}));
    // The threads get what the pipeline needs: the controller the loaded settings and the shared cell.
    rig.log.deferred.at(0)();  // murel-finisher
    rig.log.deferred.at(1)();  // murel-controller
    ASSERT_TRUE(pipeline.controller && pipeline.finisher);
    EXPECT_EQ(pipeline.controller->settings, settings);
    EXPECT_EQ(pipeline.controller->status, rig.state->status);
    EXPECT_EQ(&pipeline.controller->ui.ui(), rig.shell->ui().get());
    EXPECT_EQ(pipeline.controller->pending_finishes, pipeline.finisher->pending_finishes);
}

TEST(Setup, AKeyPressedBeforeTheForwarderRunsReachesTheController) {
    ShellRig rig(ShellRig::loaded_settings(), {}, false);
    rig.log.run_threads_inline = false;
    PipelineLog pipeline;
    pipeline.order = &rig.log.order;
    ASSERT_TRUE(setup(*rig.shell, fake_pipeline(pipeline, *rig.state), {ShellRig::loaded_settings(), false, true}));
    for (int i : {0, 1, 2}) rig.log.deferred.at(i)();  // finisher, controller, hook
    ASSERT_TRUE(pipeline.hook_slot);
    ASSERT_TRUE(pipeline.hook_slot->send(keys::KeyMessage::StartTap));
    ASSERT_TRUE(pipeline.hook_slot->send(keys::KeyMessage::Finish));
    pipeline.hook_slot.reset();  // the hook state's end: the forwarder ends after passing them on
    rig.log.deferred.at(3)();    // murel-keys
    std::vector<std::uint8_t> keys;
    while (auto m = pipeline.controller->messages.try_recv())
        keys.push_back(std::get<ControllerMessage::Hotkey>(m->value).key);
    EXPECT_EQ(keys, (std::vector<std::uint8_t>{1, 3}));
}

// Once the program is going to restart, the forwarder starts no new dictation: each start is
// dropped and the key machine put back to rest, while the running dictation still gets its finish,
// latch, drop and Esc. Before that, every message goes through.
TEST(Setup, WhileRestartingNoNewDictationStarts) {
    using keys::KeyMessage;
    const std::vector<KeyMessage> sent{KeyMessage::StartTap, KeyMessage::Finish, KeyMessage::StartHold,
                                       KeyMessage::Latch,    KeyMessage::Drop,   KeyMessage::Cancel};
    for (const bool restarting : {false, true}) {
        SCOPED_TRACE(restarting ? "restarting" : "running");
        CountingRig counting;
        auto& [rig, pipeline, released, wired] = counting;
        ASSERT_TRUE(setup(*rig.shell, wired, {ShellRig::loaded_settings(), false, true}));
        rig.state->restarting.store(restarting);
        for (int i : {0, 1, 2}) rig.log.deferred.at(i)();  // finisher, controller, hook
        ASSERT_TRUE(pipeline.hook_slot);
        for (KeyMessage key : sent) ASSERT_TRUE(pipeline.hook_slot->send(key));
        pipeline.hook_slot.reset();
        rig.log.deferred.at(3)();  // murel-keys, to the channel's end
        std::vector<std::uint8_t> keys;
        while (auto m = pipeline.controller->messages.try_recv())
            keys.push_back(std::get<ControllerMessage::Hotkey>(m->value).key);
        const std::vector<std::uint8_t> expected =
            restarting ? std::vector<std::uint8_t>{3, 2, 4, 5} : std::vector<std::uint8_t>{1, 3, 0, 2, 4, 5};
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(released, restarting ? 2 : 0);
    }
}

// A start right after a restart that a page's failed start caused (a hold handed over): until the
// hold has passed no page of this run loads (the overlay's is held, the settings window its start
// would open waits, unfocused, for the end) and no dictation starts; the tray and the listener are
// there at once. Then the overlay's page loads and dictations start again.
TEST(Setup, AHeldStartLoadsNoPageAndStartsNoDictationUntilTheHoldHasPassed) {
    using keys::KeyMessage;
    struct Case {
        const char* name;
        bool background;
        std::vector<std::string> at_start;
        std::vector<std::string> at_end;
    } cases[] = {
        {"in the background", true,
         {"hold_overlay_page", "create_overlay_window", "build_tray Starting", "start_show_settings_listener"},
         {"load_held_overlay_page"}},
        {"with the settings window", false,
         {"hold_overlay_page", "create_overlay_window", "build_tray Starting", "start_show_settings_listener"},
         {"load_held_overlay_page", "show_settings_window normal inactive"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingRig counting;
        auto& [rig, pipeline, released, wired] = counting;
        SetupInputs inputs{ShellRig::loaded_settings(), false, c.background};
        inputs.restarted = true;
        inputs.hold = 20s;
        ASSERT_TRUE(setup(*rig.shell, wired, inputs));
        EXPECT_EQ(rig.port.native_calls(), c.at_start);
        for (int i : {0, 1, 2}) rig.log.deferred.at(i)();  // finisher, controller, hook
        ASSERT_TRUE(pipeline.hook_slot);
        std::thread forwarder(rig.log.deferred.at(3));  // murel-keys
        // The next key the controller gets (the forwarder keeps the order of the keys it is sent).
        const auto forwarded = [&]() -> int {
            auto m = pipeline.controller->messages.recv_timeout(60s);
            return m ? std::get<ControllerMessage::Hotkey>(m->value).key : -1;
        };
        // Held: the start is dropped (the key machine put back to rest), the finish goes through.
        ASSERT_TRUE(pipeline.hook_slot->send(KeyMessage::StartTap));
        ASSERT_TRUE(pipeline.hook_slot->send(KeyMessage::Finish));
        EXPECT_EQ(forwarded(), 3);
        EXPECT_EQ(released, 1);

        rig.port.advance(19s);
        EXPECT_EQ(rig.port.native_calls(), c.at_start) << "nothing before the hold has passed";
        rig.port.advance(1s);
        std::vector<std::string> expected = c.at_start;
        expected.insert(expected.end(), c.at_end.begin(), c.at_end.end());
        EXPECT_EQ(rig.port.native_calls(), expected);
        ASSERT_TRUE(pipeline.hook_slot->send(KeyMessage::StartTap));
        EXPECT_EQ(forwarded(), 1);
        EXPECT_EQ(released, 1);
        pipeline.hook_slot.reset();
        forwarder.join();
    }
}

// The real hook state under a poisoned lock: the slot and the key machine stay as they were, and the
// new channel's sending end is dropped, so the key forwarder finds its channel closed and ends.
TEST(Setup, APoisonedHookLockClosesTheKeyChannelSoTheForwarderEnds) {
    ShellRig rig(ShellRig::loaded_settings(), {}, false);
    rig.log.run_threads_inline = false;
    PipelineLog pipeline;
    pipeline.order = &rig.log.order;
    Pipeline real_hook = fake_pipeline(pipeline, *rig.state);
    real_hook.install_hook = [](KeySender sender, Hotkey key, Activation mode) {
        keys::install_key_hook(std::move(sender), key, mode);
    };
    // What an earlier run left in the hook state, then a failure while the lock was held.
    auto [older_sender, older_receiver] = make_channel<keys::KeyMessage>();
    {
        auto shared = keys::hook_lock.lock();
        shared->sender = std::move(older_sender);
        shared->machine.state = keys::KeyState::Latched;
        shared->machine.mode = Activation::OnPress;
        shared->machine.esc_swallowed = true;
    }
    keys::hook_lock.poison();

    Settings settings = ShellRig::loaded_settings();
    settings.activation = Activation::WhileHeld;
    ASSERT_TRUE(setup(*rig.shell, real_hook, {settings, false, true}));
    {
        auto shared = keys::hook_lock.lock();
        EXPECT_EQ(shared->machine.state, keys::KeyState::Latched);
        EXPECT_EQ(shared->machine.mode, Activation::OnPress);
        EXPECT_TRUE(shared->machine.esc_swallowed);
        // The slot still holds the older sender: its receiver is not disconnected.
        ASSERT_TRUE(shared->sender.send(keys::KeyMessage::Finish));
        EXPECT_EQ(older_receiver.try_recv(), keys::KeyMessage::Finish);
        shared.clear_poison();
        shared->sender = {};
        shared->machine = keys::KeyMachine{};
    }
    for (int i : {0, 1, 2}) rig.log.deferred.at(i)();  // finisher, controller, hook
    rig.log.deferred.at(3)();  // the key forwarder returns: its channel has no sending end left
    ASSERT_TRUE(pipeline.controller);
    EXPECT_FALSE(pipeline.controller->messages.try_recv().has_value());
}

TEST(Setup, TheDeviceCallbackRunsTheDeviceChange) {
    ShellRig rig(ShellRig::loaded_settings(), {}, false);
    rig.log.run_threads_inline = false;
    PipelineLog pipeline;
    pipeline.order = &rig.log.order;
    ASSERT_TRUE(setup(*rig.shell, fake_pipeline(pipeline, *rig.state), {ShellRig::loaded_settings(), false, true}));
    pipeline.devices_callback();
    rig.port.run();
    EXPECT_EQ(rig.port.events_named("microphones-changed").size(), 1u);
    rig.log.deferred.at(1)();  // the controller gets its start record and with it the channel
    auto m = pipeline.controller->messages.try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value.index(), 2u);  // DevicesChanged
}

TEST(Setup, SettingsWindowDecision) {
    struct Case {
        bool created, setup_done, background, opens;
        const char* layout;
    } cases[] = {
        // With --background the window shows without taking the focus.
        {true, true, true, true, "show_settings_window normal inactive"},
        {true, false, true, true, "show_settings_window first-run inactive"},
        {false, false, true, true, "show_settings_window first-run inactive"},
        {false, false, false, true, "show_settings_window first-run"},
        {false, true, false, true, "show_settings_window normal"},
        {false, true, true, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.created << c.setup_done << c.background);
        EXPECT_EQ(opens_settings_window(c.created, c.setup_done, c.background), c.opens);
        Settings settings = ShellRig::loaded_settings();
        settings.setup_done = c.setup_done;
        ShellRig rig(settings, {}, false);
        rig.log.run_threads_inline = false;
        PipelineLog pipeline;
    pipeline.order = &rig.log.order;
        ASSERT_TRUE(setup(*rig.shell, fake_pipeline(pipeline, *rig.state), {settings, c.created, c.background}));
        auto calls = rig.port.native_calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), c.layout ? c.layout : "-"), c.opens ? 1 : 0);
        // The page of a window this run shows loads from the start, in the same layout.
        const std::string prepared = !c.layout                                       ? "-"
                                     : std::string(c.layout).find("first-run") != std::string::npos
                                         ? "prepare_settings_window first-run"
                                         : "prepare_settings_window normal";
        EXPECT_EQ(std::count(calls.begin(), calls.end(), prepared), c.opens ? 1 : 0);
        EXPECT_EQ(calls.back(), "start_show_settings_listener");
    }
}

TEST(Setup, NeitherALoginStartNorARestartTakesTheFocus) {
    struct Case {
        bool created, setup_done, background, restarted;
        const char* shown;  // nullptr: no settings window
    } cases[] = {
        // At login before the setup is done: the window, without the focus.
        {false, false, true, false, "show_settings_window first-run inactive"},
        {true, false, true, false, "show_settings_window first-run inactive"},
        // A restart shows the window only when the old instance had it open, and never focused.
        {false, true, false, true, "show_settings_window normal inactive"},
        {false, false, false, true, "show_settings_window first-run inactive"},
        {false, true, true, true, nullptr},
        {false, false, true, true, nullptr},
        // Started by hand: the window with the focus.
        {false, true, false, false, "show_settings_window normal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.created << c.setup_done << c.background << c.restarted);
        Settings settings = ShellRig::loaded_settings();
        settings.setup_done = c.setup_done;
        ShellRig rig(settings, {}, false);
        rig.log.run_threads_inline = false;
        PipelineLog pipeline;
        pipeline.order = &rig.log.order;
        SetupInputs inputs{settings, c.created, c.background};
        inputs.restarted = c.restarted;
        EXPECT_EQ(opens_settings_window(inputs), c.shown != nullptr);
        ASSERT_TRUE(setup(*rig.shell, fake_pipeline(pipeline, *rig.state), inputs));
        std::vector<std::string> windows;
        std::size_t prepared = 0;
        for (const auto& call : rig.port.native_calls()) {
            if (call.starts_with("show_settings_window")) windows.push_back(call);
            if (call.starts_with("prepare_settings_window")) ++prepared;
        }
        EXPECT_EQ(windows, c.shown ? std::vector<std::string>{c.shown} : std::vector<std::string>{});
        // A restart that shows no window loads no settings page either.
        EXPECT_EQ(prepared, c.shown ? 1u : 0u);
    }
}

TEST(Setup, WithoutAnOverlayWindowEverythingElseIsStillSetUp) {
    ShellRig rig(ShellRig::loaded_settings(), {}, false);
    rig.log.run_threads_inline = false;
    rig.port.overlay_can_be_made = false;
    PipelineLog pipeline;
    pipeline.order = &rig.log.order;
    ASSERT_TRUE(setup(*rig.shell, fake_pipeline(pipeline, *rig.state), {ShellRig::loaded_settings(), false, false}));
    rig.shell->ui()->overlay(OverlayFinishing{0.5f});
    rig.port.run();
    EXPECT_EQ(rig.port.native_calls(),
              (std::vector<std::string>{"create_overlay_window", "prepare_settings_window normal", "build_tray Starting",
                                        "show_settings_window normal", "start_show_settings_listener"}));
    EXPECT_EQ(rig.port.events_named("overlay").size(), 1u);
}

// The key forwarder and the show-settings listener are the threads the program cannot go without:
// a refusal stops the set-up step with the system's reason. The other refusals are not fatal.
TEST(Setup, TheKeyForwarderAndTheListenerAreThreadsItCannotGoWithout) {
    const std::error_code refused = std::make_error_code(std::errc::resource_unavailable_try_again);
    const std::string logged = "failed to spawn thread: " + refused.message();
    for (const bool forwarder : {true, false}) {
        SCOPED_TRACE(forwarder ? "key forwarder" : "listener");
        ShellRig rig(ShellRig::loaded_settings(), {}, false);
        rig.log.run_threads_inline = false;
        PipelineLog pipeline;
        pipeline.order = &rig.log.order;
        auto spawn = rig.shell->services().spawn;
        Services services = rig.shell->services();
        services.spawn = [spawn, forwarder, refused](std::string name, std::function<void()> body) -> ThreadStarted {
            if (std::string_view(name) != "murel-keys") return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
            if (forwarder) return std::unexpected(refused);
            return spawn(std::move(name), std::move(body));
        };
        rig.port.listener_refused = !forwarder;
        auto shell = std::make_shared<Shell>(rig.port, rig.state, services);
        log::ScopedCapture capture;
        EXPECT_FALSE(setup(*shell, fake_pipeline(pipeline, *rig.state), {ShellRig::loaded_settings(), false, false}));
        EXPECT_TRUE(testing::logged(*capture, "murel", logged));
        EXPECT_EQ(capture->lines().size(), 1u);
        const auto calls = rig.port.native_calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "start_show_settings_listener"), forwarder ? 0 : 1);
    }
}

}  // namespace
}  // namespace murel::app::shell

namespace murel::app::shell {
namespace {

TEST(Insertions, QuitWaitsOnlyWhileATextIsBeingInserted) {
    InsertionTracker tracker;
    EXPECT_TRUE(tracker.wait_idle(std::chrono::milliseconds(0)));
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> inside{false};
    auto insert = tracker.wrap([&](const UiHandle&, const std::string& text, InsertMethod, WindowHandle) {
        EXPECT_EQ(text, "hello");
        inside = true;
        std::lock_guard wait(gate);  // held by the test until it lets the insertion end
    });
    std::thread finisher = spawn_named("murel-finisher", [&] { insert(UiHandle(), "hello", InsertMethod::Paste, 0); });
    while (!inside) std::this_thread::yield();
    EXPECT_FALSE(tracker.wait_idle(std::chrono::milliseconds(1)));
    hold.unlock();
    EXPECT_TRUE(tracker.wait_idle(std::chrono::minutes(1)));
    finisher.join();
}

TEST(Insertions, AnInsertionThatThrowsStillCountsOut) {
    InsertionTracker tracker;
    auto insert = tracker.wrap([](const UiHandle&, const std::string&, InsertMethod, WindowHandle) {
        throw std::runtime_error("refused");
    });
    EXPECT_THROW(insert(UiHandle(), "x", InsertMethod::Type, 0), std::runtime_error);
    EXPECT_TRUE(tracker.wait_idle(std::chrono::milliseconds(0)));
}

TEST(Insertions, NoInsertionStaysNoneAndTheProcessHasOneTracker) {
    InsertionTracker tracker;
    EXPECT_FALSE(tracker.wrap(InsertText{}));
    EXPECT_EQ(process_insertions(), process_insertions());
    EXPECT_TRUE(process_insertions()->wait_idle(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace murel::app::shell

namespace murel::app::shell {
namespace {

// The program wires the real services and pipeline: none of them may be missing, or the first use
// of it would end the program.
TEST(SystemWiring, EveryServiceAndPipelineStepIsThere) {
    Services s = system_services();
    EXPECT_TRUE(s.languages.windows_languages && s.languages.default_languages);
    EXPECT_TRUE(s.write_settings && s.write_speed && s.sync_autostart && s.logs_dir && s.set_hotkey);
    EXPECT_TRUE(s.set_clipboard_text && s.spawn && s.model_manager && s.audio && s.now && s.sleep);
    EXPECT_TRUE(s.stop_hook && s.wait_insertion_idle);
    EXPECT_TRUE(s.wait_insertion_idle(std::chrono::milliseconds(0)));
    Pipeline p = system_pipeline();
    EXPECT_TRUE(p.finisher_loop && p.controller_loop && p.install_hook && p.hook_thread && p.watch_devices);
    EXPECT_TRUE(p.release_key_machine);
}

}  // namespace
}  // namespace murel::app::shell
