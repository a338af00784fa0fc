#pragma once
// The dictation controller (thread `murel-controller`) and the finisher (thread `murel-finisher`):
// key messages start, latch, finish, drop and cancel dictations; recordings stop by key, silence or
// limit and go to the finisher, which turns them into inserted text or a message.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller/messages.h"
#include "app/controller/ui.h"
#include "app/insert/insert.h"
#include "app/store/settings.h"
#include "audio/capture.h"
#include "audio/devices.h"
#include "audio/host.h"
#include "core/dictation/clock.h"
#include "core/dictation/session.h"

namespace murel::app {

// ---- Constants of the controller loop ----
inline constexpr std::chrono::milliseconds IDLE_WAIT{250};
inline constexpr std::chrono::milliseconds RECORDING_WAIT{15};
inline constexpr std::size_t LEVEL_BLOCK = 533;  // 1/30 s at 16 kHz
inline constexpr double LEVEL_BOTTOM_DB = -60.0;
inline constexpr double MIN_RMS = 1e-9;
inline constexpr float START_FLOOR = 0.15f;
inline constexpr float FLOOR_FALL_RATE = 0.3f;
inline constexpr float FLOOR_NEAR_RATE = 0.01f;
inline constexpr float FLOOR_FAR_RATE = 0.0002f;
inline constexpr float FLOOR_NEAR_BAND = 0.1f;
inline constexpr float VOICE_MARGIN = 0.2f;
inline constexpr std::chrono::seconds SILENCE_AFTER_VOICE{30};
inline constexpr std::chrono::seconds SILENCE_WITHOUT_VOICE{15};
inline constexpr std::chrono::milliseconds SILENT_MICROPHONE_AFTER{1500};
// An input that has sent no samples at all for this long is stalled (not silent: a silent one sends
// zeros). Sound servers hand audio over every 10 ms or so; a stream whose server stopped feeding it
// without ending it (on PipeWire, a record stream whose links were removed) sends nothing.
inline constexpr std::chrono::milliseconds INPUT_STALL_LIMIT{500};
// A new stream's first audio may take longer: a source the server wakes only at the end of its
// longest block (PulseAudio's null sinks sleep up to 2 s) hands over nothing until then.
inline constexpr std::chrono::milliseconds INPUT_START_LIMIT{3000};
inline constexpr std::chrono::milliseconds OVERLAY_INTERVAL{30};
inline constexpr std::chrono::seconds IDLE_CLOSE_AFTER{10};
inline constexpr std::chrono::milliseconds CANCELLED_DURATION{900};
inline constexpr std::chrono::milliseconds FINISH_PROGRESS_INTERVAL{40};

// Durations of the overlay messages.
inline constexpr std::chrono::milliseconds NO_ENGINE_DURATION{2500};
inline constexpr std::chrono::seconds OPEN_FAILED_DURATION{4};
inline constexpr std::chrono::seconds BLOCKED_DURATION{5};
inline constexpr std::chrono::seconds NO_SPEECH_DURATION{1};
inline constexpr std::chrono::seconds FAILED_DURATION{3};

// The key message bytes as the controller reads them.
inline constexpr std::uint8_t KEY_START_HOLD = 0;
inline constexpr std::uint8_t KEY_START_TAP = 1;
inline constexpr std::uint8_t KEY_LATCH = 2;
inline constexpr std::uint8_t KEY_FINISH = 3;
inline constexpr std::uint8_t KEY_DROP = 4;
inline constexpr std::uint8_t KEY_CANCEL = 5;

// ---- Records and overlay payloads ----

// Short key cap ("Ctrl", "ScrLk") and long name ("Right Ctrl", "Scroll Lock") of a dictation key.
std::string_view key_cap(Hotkey key);
std::string_view key_long_name(Hotkey key);

// The recording overlay for these settings (`hotkey`, `activation`), latch state, note and levels.
OverlayRecording recording_overlay(const Settings& settings, bool latched, const std::optional<std::string>& note,
                                   std::vector<float> steps);

// Shows the state now and hides it after `duration` unless another overlay call came in between.
// The expiry runs on a detached thread; without one, the message stays until the next state.
void flash(const UiHandle& ui, const OverlayState& state, std::chrono::nanoseconds duration,
           const core::ClockPtr& clock = nullptr);

// The message for a start request before an engine was handed over.
OverlayMessage no_engine_message(const Status& status);

// The level (0..1) of one block of samples: RMS with non-finite samples as 0, on a −60..0 dB scale.
float block_level(std::span<const float> block);

// The text followed by one space when it ends in punctuation (after trailing spaces and tabs).
std::string with_trailing_space(std::string_view text);

// The texts that send the user to the system's microphone settings when a start is refused. Windows
// names its Settings app; a Linux desktop has sound settings of its own and no privacy switch.
struct MicrophoneAdvice {
    std::string_view cannot_open;  // the microphone cannot be opened (any error but "no microphone")
    std::string_view denied;       // the system does not let apps use the microphone
    std::string_view muted;        // the input is muted
    std::string_view level_zero;   // the input's level is below 0.01
};
// The sound server (the audio service) cannot be reached: said instead of "no microphone found".
inline constexpr std::string_view NO_SOUND_SERVER_MESSAGE = "The sound server cannot be reached. Check that it runs and try again";
inline constexpr MicrophoneAdvice WINDOWS_MICROPHONE_ADVICE{
    "The microphone cannot be opened. Check Settings \u2192 Privacy & security \u2192 Microphone",
    "Windows does not let apps use the microphone: Settings \u2192 Privacy & security \u2192 Microphone",
    "The microphone is muted in Windows: Settings \u2192 System \u2192 Sound \u2192 Input",
    "The microphone's level is 0 in Windows: Settings \u2192 System \u2192 Sound \u2192 Input",
};
inline constexpr MicrophoneAdvice LINUX_MICROPHONE_ADVICE{
    "The microphone cannot be opened. Check it in your desktop's sound settings",
    "Your desktop does not let apps use the microphone: check its privacy settings",
    "The microphone is muted: unmute it in your desktop's sound settings",
    "The microphone's level is 0: raise it in your desktop's sound settings",
};
#ifdef _WIN32
inline constexpr const MicrophoneAdvice& SYSTEM_MICROPHONE_ADVICE = WINDOWS_MICROPHONE_ADVICE;
#else
inline constexpr const MicrophoneAdvice& SYSTEM_MICROPHONE_ADVICE = LINUX_MICROPHONE_ADVICE;
#endif

// ---- Seams: what the controller and the finisher call outside themselves ----

struct ControllerServices {
    core::ClockPtr clock;                     // the monotonic clock (also the sessions')
    core::ThreadStarter start_thread;         // how sessions start their phrase workers
    std::function<std::optional<std::string>(const char*)> environment;  // test mode's switches (test_mode::get)
    std::function<std::expected<audio::Capture, audio::AudioError>(const std::optional<std::string>&)> open_microphone;
    std::function<std::expected<audio::Capture, audio::AudioError>(const std::string&)> open_test_audio;
    std::function<bool()> microphone_blocked;
    std::function<std::optional<audio::SystemLevel>(const std::string&)> system_level;
    std::function<std::optional<audio::PreferredDevice>()> preferred_device;
    std::function<WindowHandle()> foreground_window;
    std::function<void()> release_key_machine;
    std::function<void()> latch_key_machine;  // the try-it start's latch
    MicrophoneAdvice advice = SYSTEM_MICROPHONE_ADVICE;
    // Tests only: the shortest time a recognition is given before it counts as too long (the
    // dictation configuration's own when none).
    std::optional<std::chrono::nanoseconds> min_recognition_wait;
};

// The real services: the system clock, the audio library, the key machine.
ControllerServices default_controller_services();

// Puts the text into the target window (paste or type); reports its own failures.
using InsertText = std::function<void(const UiHandle&, const std::string&, InsertMethod, WindowHandle)>;
// The real insertion (`insert::insert_text`), its messages flashed through the handle.
InsertText default_insert_text();

// The overlay message of an insertion's message ("Copied: press Ctrl+V" with the copied icon, the
// failed insertion with the warning icon), and showing it for its duration.
OverlayMessage insert_overlay_message(const insert::InsertMessage& message);
void show_insert_message(const UiHandle& ui, const insert::InsertMessage& message, const core::ClockPtr& clock = nullptr);

// ---- The controller ----

struct DictationSlot {
    core::DictationSession session;
    std::vector<float> pending_samples;
    std::vector<float> steps;
    std::optional<std::string> note;
    core::Instant started_at;
    std::optional<core::Instant> stopped_at;
    std::optional<core::Instant> last_voice_at;
    WindowHandle target = 0;
    float peak = 0.0f;
    float floor = START_FLOOR;
    bool latched = false;
    bool silence_warned = false;
    std::optional<core::Instant> pressed_at;  // the start key event's time, when it came with one
    // A stop whose release mark waits for the audio the input recorded before it (a capture thread
    // or a sound server that lags behind still holds it): the press's length from its key events,
    // when known, and when the stop was asked.
    struct PendingRelease {
        std::optional<std::uint64_t> pressed;
        core::Instant asked_at;
    };
    std::optional<PendingRelease> release_pending;
    bool reopened = false;        // the input stalled once during this dictation and was opened again
    bool stopped_by_key = false;  // the stop was the key's release (or the try-it stop)
    bool message_shown = false;   // the dictation ended with a message of the controller's on screen
};

struct ControllerStart {
    FinisherSender finisher;
    ControllerReceiver messages;
    Settings settings;
    UiHandle ui;
    PendingFinishes pending_finishes;
    StatusCell status;
};

class Controller {
public:
    Controller(ControllerStart start, ControllerServices services);

    std::optional<DictationSlot> slot;
    std::optional<audio::Capture> capture;
    Settings settings;
    whisper::RecognizerPtr recognizer;
    StatusCell status;
    UiHandle ui;
    PendingFinishes pending_finishes;
    FinisherSender finisher;
    ControllerReceiver messages;
    core::Instant idle_close_at;
    core::Instant last_overlay_at;
    ControllerServices services;
    bool capture_stale = false;  // the input changed during a dictation: the next start reopens it
    core::Instant input_heard_at;  // when the open input last sent samples (or was opened)
    bool input_heard = false;      // the open input has sent samples since it was opened
    bool quit = false;           // set by Quit or a disconnected channel; the loop returns
};

// One turn: the message that arrived (none when the wait ran out), then the sample step, the stop
// rules and the hand-over check or the overlay refresh.
void controller_turn(Controller& controller, std::optional<ControllerMessage> message);
// Waits for a message (250 ms idle with an open input, 15 ms recording, without a limit when there is
// neither) and runs the turn. False once the loop ends.
bool controller_step(Controller& controller);
// Body of `murel-controller`.
void controller_loop(ControllerStart start);
void controller_loop(ControllerStart start, ControllerServices services);

// The start of a dictation (a refused start shows why and leaves no slot).
void start_dictation(Controller& controller, bool latched);
// Cancels the dictation being recorded and every pending finisher job.
void cancel_all(Controller& controller);

// ---- The finisher ----

struct FinisherStart {
    FinisherReceiver jobs;
    UiHandle ui;
    PendingFinishes pending_finishes;
};

struct FinisherServices {
    core::ClockPtr clock;
    InsertText insert_text;
};
FinisherServices default_finisher_services();

// Finishes one job: progress, outcome, insertion.
void finish_job(const UiHandle& ui, const PendingFinishes& pending, const FinisherServices& services, FinishJob job);
// Body of `murel-finisher`: one job at a time until the channel is disconnected.
void finisher_loop(FinisherStart start);
void finisher_loop(FinisherStart start, FinisherServices services);

}  // namespace murel::app
