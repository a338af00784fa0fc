// The real services of the controller and the finisher.
#include "app/controller/controller.h"
#include "app/insert/insert.h"
#include "app/keys/hook.h"
#include "app/system/system.h"
#include "audio/endpoints.h"
#include "audio/wav.h"
#include "common/test_mode.h"

namespace murel::app {

// Fills each service with a lambda that forwards to the matching platform or audio function. Each
// member is its own callable, so a test can replace any one of them alone.
ControllerServices default_controller_services() {
    ControllerServices s;
    s.clock = core::steady_clock();
    s.start_thread = core::default_thread_starter();
    s.environment = [](const char* name) { return test_mode::get(name); };
    s.open_microphone = [](const std::optional<std::string>& name) { return audio::open_microphone(name); };
    s.open_test_audio = [](const std::string& path) { return audio::open_test_audio(path); };
    s.microphone_blocked = [] { return system::microphone_blocked(); };
    s.system_level = [](const std::string& name) { return audio::system_level(name); };
    s.preferred_device = [] { return audio::preferred_device(); };
    s.foreground_window = [] { return insert::foreground_window(); };
    s.release_key_machine = [] { keys::release_key_machine(); };
    s.latch_key_machine = [] { keys::latch_key_machine_for_try(); };
    return s;
}

// The finisher needs only a clock and the text inserter; both get their real versions here.
FinisherServices default_finisher_services() {
    FinisherServices s;
    s.clock = core::steady_clock();
    s.insert_text = default_insert_text();
    return s;
}

OverlayMessage insert_overlay_message(const insert::InsertMessage& message) {
    // Only the Copied icon carries over; every other insert icon is shown as a warning. The
    // problem flag is passed through unchanged.
    const ResultIcon icon = message.icon == insert::MessageIcon::Copied ? ResultIcon::Copied : ResultIcon::Warning;
    return OverlayMessage{message.text, icon, message.problem};
}

void show_insert_message(const UiHandle& ui, const insert::InsertMessage& message, const core::ClockPtr& clock) {
    // The message's own duration sets how long the overlay stays before flash hides it, if nothing
    // newer was shown.
    flash(ui, insert_overlay_message(message), message.duration, clock);
}

InsertText default_insert_text() {
    // Each message that insert_text reports while inserting is turned into a timed overlay on the
    // same handle.
    return [](const UiHandle& ui, const std::string& text, InsertMethod method, WindowHandle target) {
        insert::insert_text([&ui](const insert::InsertMessage& message) { show_insert_message(ui, message); }, text,
                            method, target);
    };
}

}  // namespace murel::app
