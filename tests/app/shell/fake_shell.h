/*
 * Test doubles that stand in for the shell's platform port, its services and its audio input, so a
 * test can drive a shell on one thread. FakePort queues posted closures and delayed timers under a
 * mutex and runs them only when the test calls run or advance, over a virtual millisecond clock.
 * Every window, tray and exit call is appended to calls as a line of text. FakeAudioInput hands
 * out FakeOpenInput objects that pop sample batches from its steps deque and hold its input_open
 * flag true while they live. fake_services points every Services callback at a ServiceLog the test
 * owns, and ShellRig builds one shell over all of these with a controller channel whose receiver
 * the test reads.
 */
#pragma once
// Doubles for the shell's tests: a port that records every call and runs posted closures and timers
// on demand over a virtual clock, services that record what they were asked, and a fake audio input.
#include "app/shell/port.h"
#include "app/shell/setup.h"
#include "app/shell/shell.h"
#include "app/shell/web_ui.h"
#include "common/log_capture.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

// Answers print as their text in failure messages.
namespace std {
// Declared in namespace std so that gtest finds it by argument lookup for std::expected<string,
// string>, and a failed expectation on an answer prints "answer X" or "error Y".
inline void PrintTo(const expected<string, string>& answer, ostream* out) {
    *out << (answer ? "answer " + *answer : "error " + answer.error());
}
}  // namespace std

namespace murel::testing {

using namespace std::chrono_literals;
using app::shell::EventTarget;
using app::shell::Layout;

// One call to emit; the defaulted equality lets tests compare whole vectors of these with
// EXPECT_EQ.
struct EmittedEvent {
    EventTarget target;
    std::string name;
    std::string payload;
    bool operator==(const EmittedEvent&) const = default;
};

// The task queue, timers and clock are guarded by mutex_ because post and post_after may be called
// from any thread, while the public record fields are written only by main-thread calls and read
// by the test.
class FakePort : public app::shell::ShellPort {
public:
    // ---- any thread ----
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        // Once ended is set, posts are dropped silently, so nothing queued after that runs on a
        // later run or advance.
        if (ended) return;
        tasks_.push_back(std::move(task));
    }
    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        if (ended) return;
        // The due time is absolute, now_ plus delay: post_after(50ms) at a clock of 100ms is due
        // at 150ms. The sequence number keeps timers due at the same time in the order they were
        // posted.
        timers_.push_back({now_ + delay, sequence_++, std::move(task)});
    }

    // ---- main thread ----
    void emit(EventTarget target, std::string_view event, std::string_view payload) override {
        events.push_back({target, std::string(event), std::string(payload)});
        // Each emit also goes into calls as "emit <name>", so calls holds the full interleaving
        // and native_calls filters these back out.
        calls.push_back("emit " + std::string(event));
    }
    bool create_overlay_window() override {
        calls.push_back("create_overlay_window");
        // A test sets overlay_can_be_made to false to make the overlay window fail to appear.
        return overlay_can_be_made;
    }
    // Holding is recorded as "hold_overlay_page" and releasing as "load_held_overlay_page".
    void hold_overlay_page(bool held) override { calls.push_back(held ? "hold_overlay_page" : "load_held_overlay_page"); }
    void show_overlay() override { calls.push_back("show_overlay"); }
    void hide_overlay() override { calls.push_back("hide_overlay"); }
    void prepare_settings_window(Layout layout) override {
        calls.push_back(layout == Layout::FirstRun ? "prepare_settings_window first-run"
                                                   : "prepare_settings_window normal");
    }
    void show_settings_window(Layout layout) override {
        calls.push_back(layout == Layout::FirstRun ? "show_settings_window first-run" : "show_settings_window normal");
        // Marks that a settings window exists; set_settings_layout refuses until one of the two
        // show methods has run.
        settings_window = true;
    }
    void show_settings_window_inactive(Layout layout) override {
        calls.push_back(layout == Layout::FirstRun ? "show_settings_window first-run inactive"
                                                   : "show_settings_window normal inactive");
        settings_window = true;
    }
    bool set_settings_layout(Layout layout) override {
        // Returns false and records nothing while no window has been shown;
        // prepare_settings_window does not count as showing one.
        if (!settings_window) return false;
        calls.push_back(layout == Layout::FirstRun ? "layout first-run" : "layout normal");
        return true;
    }
    bool build_tray(std::string_view status) override {
        calls.push_back("build_tray " + std::string(status));
        return true;
    }
    void set_tray_status(std::string_view status) override { calls.push_back("tray " + std::string(status)); }
    std::expected<void, std::error_code> start_show_settings_listener() override {
        calls.push_back("start_show_settings_listener");
        // With listener_refused set, the attempt is still recorded, then it fails with
        // resource_unavailable_try_again.
        if (listener_refused) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        return {};
    }
    bool listener_refused = false;
    void open_folder(const std::filesystem::path& folder) override { calls.push_back("open_folder " + folder.string()); }
    void exit(int code) override {
        calls.push_back("exit " + std::to_string(code));
        // The code is recorded instead of ending the process; exit_code stays -1 until exit is
        // called.
        exit_code = code;
    }

    // ---- the test's side ----
    // Runs every posted task, and those they post, in order.
    void run() {
        // The lock is released before each task runs, so a task can post more work. That work
        // joins the back of the queue and runs in this same loop, and run returns only once the
        // queue is empty.
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    // Moves the virtual clock on, running due timers (in due order) and what they post.
    void advance(std::chrono::milliseconds by) {
        // Tasks already posted run first, at the current time, before any timer.
        run();
        const auto end = now_ + by;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                // A linear scan finds the earliest timer, with ties broken by posting order.
                auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                    return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
                });
                // Timers due exactly at end do fire; later ones stay queued for a later advance.
                if (due == timers_.end() || due->due > end) break;
                // The clock jumps to each timer's due time before the timer runs. For example,
                // advance(100ms) from 0 with timers at 30ms and 60ms runs them at 30 and 60. A
                // 20ms timer posted by the first one fires at 50, before the second.
                now_ = due->due;
                task = std::move(due->task);
                timers_.erase(due);
            }
            task();
            // Tasks the timer posted run before the next timer is picked.
            run();
        }
        // The clock ends at the old time plus by, even when the last timer fired earlier or no
        // timer fired.
        now_ = end;
    }
    std::chrono::milliseconds now() const { return now_; }

    // Matches keep their emit order; the result is empty when no event has that name.
    std::vector<EmittedEvent> events_named(std::string_view name) const {
        std::vector<EmittedEvent> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(e);
        return out;
    }
    // The native window calls so far (emits left out).
    std::vector<std::string> native_calls() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (!c.starts_with("emit ")) out.push_back(c);
        return out;
    }

    std::vector<std::string> calls;
    std::vector<EmittedEvent> events;
    bool overlay_can_be_made = true;
    // Set by either show_settings_window variant, and it gates set_settings_layout.
    bool settings_window = false;
    bool ended = false;
    int exit_code = -1;

private:
    // due is measured on the virtual clock, which starts at 0ms.
    struct Timer {
        std::chrono::milliseconds due;
        std::uint64_t sequence;
        std::function<void()> task;
    };
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::vector<Timer> timers_;
    std::chrono::milliseconds now_{0};
    std::uint64_t sequence_ = 0;
};

// Shares the audio fake's steps deque and input_open flag through raw pointers, so it must not
// outlive the FakeAudioInput that made it. Construction sets the flag and destruction clears it,
// which lets a test see when the shell lets go of the input.
class FakeOpenInput : public app::shell::OpenInput {
public:
    FakeOpenInput(std::string name, std::deque<std::vector<float>>* steps, bool* open)
        : name_(std::move(name)), steps_(steps), open_(open) {
        *open_ = true;
    }
    ~FakeOpenInput() override { *open_ = false; }
    std::string name() const override { return name_; }
    std::vector<float> drain() override {
        // Each drain yields one queued batch, front first; once the queue is empty it returns an
        // empty vector every time.
        if (steps_->empty()) return {};
        auto out = std::move(steps_->front());
        steps_->pop_front();
        return out;
    }

private:
    std::string name_;
    std::deque<std::vector<float>>* steps_;
    bool* open_;
};

class FakeAudioInput : public app::shell::AudioInput {
public:
    std::vector<audio::InputDevice> list_input_devices() override { return devices; }
    // Reuses audio::choose_preferred over the test's devices, so the fake makes the same pick the
    // shell's audio code would.
    std::optional<audio::PreferredDevice> preferred_device() override { return audio::choose_preferred(devices); }
    std::expected<std::unique_ptr<app::shell::OpenInput>, audio::AudioError> open_microphone(
        const std::optional<std::string>& name) override {
        // Every request is recorded, failed ones included, so a test can check which name was
        // asked for.
        opened_with.push_back(name);
        // An empty device list fails with no_microphone, and this is checked before open_error.
        if (devices.empty()) return std::unexpected(audio::AudioError::no_microphone());
        if (open_error) return std::unexpected(*open_error);
        std::string chosen;
        // An exact name match wins, an unknown name falls back to the first device, and no name at
        // all falls back to the preferred device. For example, with devices {A, B}, a request for
        // "C" opens A.
        auto named = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return name && d.name == *name; });
        if (named != devices.end()) chosen = named->name;
        else if (name) chosen = devices.front().name;  // the default input comes first
        else chosen = preferred_device()->device.name;
        return std::make_unique<FakeOpenInput>(chosen, &steps, &input_open);
    }
    std::optional<audio::SystemLevel> system_level(const std::string& name) override {
        // The input is still open when its level is read.
        level_read_while_open = input_open;
        return level;
    }

    std::vector<audio::InputDevice> devices;
    std::optional<audio::AudioError> open_error;
    std::deque<std::vector<float>> steps;  // what each drain gives, in turn
    std::optional<audio::SystemLevel> level;
    // One entry per open_microphone call, nullopt when no name was passed.
    std::vector<std::optional<std::string>> opened_with;
    bool input_open = false;
    bool level_read_while_open = false;
};

// What the services were asked, and how they answer.
struct ServiceLog {
    std::vector<app::Settings> saved;
    std::optional<std::string> save_error;  // the next saves fail with this text
    std::vector<app::Speed> speeds_written;
    std::vector<bool> autostart;
    std::vector<app::Hotkey> hotkeys;
    std::vector<app::Activation> activations;
    std::vector<std::string> clipboard;
    std::optional<std::string> clipboard_error;
    std::vector<std::string> threads;  // names, in start order
    std::vector<std::function<void()>> deferred;  // bodies of threads not run inline
    // When true, spawn runs the body before returning, so its effects show at once; when false,
    // bodies wait in deferred for the test to run.
    bool run_threads_inline = true;
    // Makes spawn fail after its attempt is logged in order, without adding a name to threads.
    bool refuse_threads = false;
    std::vector<std::uint64_t> model_loads;  // generations the model manager was started with
    // An optional hook called after each load is recorded, letting the test act as the model
    // manager against the host.
    std::function<void(app::ModelHost&, std::uint64_t)> model_manager;
    int hook_stops = 0;
    std::vector<std::chrono::milliseconds> insertion_waits;
    // The answer every wait_insertion_idle call gives.
    bool insertion_idle = true;
    // A virtual steady clock that now reads and only sleep moves forward, so code that sleeps sees
    // time pass without real waiting.
    std::chrono::steady_clock::time_point clock{};
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::string> order;  // every service call, in order
};

// Every callback captures log by reference, so log must outlive the returned Services and anything
// that holds them. The language lists and logs_dir always give the fixed values below.
inline app::shell::Services fake_services(ServiceLog& log, std::shared_ptr<FakeAudioInput> audio) {
    app::shell::Services s;
    s.languages.windows_languages = [] { return std::vector<std::string>{"en", "ru"}; };
    s.languages.default_languages = [] { return std::vector<std::string>{"ru", "en"}; };
    s.write_settings = [&log](const app::Settings& settings) -> std::expected<void, std::string> {
        log.order.push_back("write_settings");
        // While save_error is set, every save fails and nothing is added to saved, though each
        // attempt still shows in order.
        if (log.save_error) return std::unexpected(*log.save_error);
        log.saved.push_back(settings);
        return {};
    };
    s.write_speed = [&log](const app::Speed& speed) {
        log.speeds_written.push_back(speed);
        return true;
    };
    s.sync_autostart = [&log](bool on) {
        log.order.push_back("sync_autostart");
        log.autostart.push_back(on);
    };
    s.logs_dir = [] { return std::filesystem::path("/logs/Murel/Logs"); };
    s.set_hotkey = [&log](app::Hotkey key, app::Activation a) {
        log.order.push_back("set_hotkey");
        log.hotkeys.push_back(key);
        log.activations.push_back(a);
    };
    s.set_clipboard_text = [&log](const std::string& text) -> std::expected<void, std::string> {
        // A failed copy leaves clipboard unchanged.
        if (log.clipboard_error) return std::unexpected(*log.clipboard_error);
        log.clipboard.push_back(text);
        return {};
    };
    s.spawn = [&log](std::string name, std::function<void()> body) -> ThreadStarted {
        log.order.push_back("spawn " + name);
        if (log.refuse_threads) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        log.threads.push_back(name);
        // The name is recorded before the body runs, so threads keeps start order even when a body
        // spawns another thread.
        if (log.run_threads_inline) body();
        else log.deferred.push_back(std::move(body));
        return {};
    };
    s.model_manager = [&log](app::ModelHost& host, std::uint64_t generation) {
        log.model_loads.push_back(generation);
        if (log.model_manager) log.model_manager(host, generation);
    };
    s.audio = std::move(audio);
    s.now = [&log] { return log.clock; };
    s.sleep = [&log](std::chrono::milliseconds ms) {
        log.sleeps.push_back(ms);
        // Each sleep moves the virtual clock by exactly the amount asked: two 10ms sleeps move
        // now() on by 20ms.
        log.clock += ms;
    };
    s.stop_hook = [&log] {
        log.order.push_back("stop_hook");
        ++log.hook_stops;
    };
    s.wait_insertion_idle = [&log](std::chrono::milliseconds timeout) {
        log.order.push_back("wait_insertion_idle");
        log.insertion_waits.push_back(timeout);
        return log.insertion_idle;
    };
    return s;
}

// True when any captured line has both this exact target and this exact message.
inline bool logged(const log::CaptureSink& sink, std::string_view target, std::string_view message) {
    for (const auto& line : sink.lines())
        if (line.target == target && line.message == message) return true;
    return false;
}

// One shell over the fakes, with a controller channel whose receiving end the test holds.
struct ShellRig {
    FakePort port;
    ServiceLog log;
    std::shared_ptr<FakeAudioInput> audio = std::make_shared<FakeAudioInput>();
    std::shared_ptr<app::shell::AppState> state;
    std::shared_ptr<app::shell::Shell> shell;
    std::optional<app::ControllerReceiver> controller;

    // The members are destroyed in reverse order, so the shell goes before log and port, which its
    // callbacks point at. With connect false, the controller slot in the state is left as AppState
    // made it and messages() returns nothing.
    explicit ShellRig(app::Settings settings = loaded_settings(), app::Speed speed = {}, bool connect = true) {
        state = std::make_shared<app::shell::AppState>(std::move(settings), speed);
        shell = std::make_shared<app::shell::Shell>(port, state, fake_services(log, audio));
        shell->make_ui(true);
        if (connect) {
            auto [sender, receiver] = make_channel<app::ControllerMessage>();
            // The sender goes into the shared state's controller slot, and the test keeps the
            // receiving end.
            app::shell::write_part(state->controller, std::optional<app::ControllerSender>(std::move(sender)));
            controller.emplace(std::move(receiver));
        }
    }

    // English only, with setup_done set, unless a test passes its own settings.
    static app::Settings loaded_settings() {
        app::Settings s;
        s.languages = {"en"};
        s.setup_done = true;
        return s;
    }

    // A command from the settings page, as the desktop hands it over (answered at once or through
    // the main loop); "no answer yet" when its answer waits for something still to come.
    app::shell::Answer invoke(const std::string& command, const std::string& args = "{}") {
        // The slot is shared with the callback, so it is filled whether the shell answers inside
        // invoke_async or from a task that port.run executes.
        auto answer = std::make_shared<std::optional<app::shell::Answer>>();
        shell->invoke_async({"settings", "murel://app", command, args},
                            [answer](app::shell::Answer given) { *answer = std::move(given); });
        // Only posted tasks run here; timers and deferred threads do not, so an answer that waits
        // on them comes back as "no answer yet".
        port.run();
        if (!*answer) return std::unexpected(std::string("no answer yet"));
        return **answer;
    }

    // The controller messages sent so far (their variant index: 0 Hotkey ... 5 Quit).
    std::vector<app::ControllerMessage> messages() {
        std::vector<app::ControllerMessage> out;
        // Drains every message already in the channel without blocking, and stops at the first
        // empty try_recv.
        while (controller) {
            auto m = controller->try_recv();
            if (!m) break;
            out.push_back(std::move(*m));
        }
        return out;
    }
};

}  // namespace murel::testing
