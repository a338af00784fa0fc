#pragma once
// The audio input as the shell uses it (the microphone list, the automatic choice, opening an input
// for the microphone test and reading its system level), the `MicrophoneList` answer, and the
// microphone test: four seconds of "mic-level" events, one every 50 ms, then one "mic-test".
#include "audio/devices.h"
#include "audio/error.h"
#include "audio/host.h"
#include "common/json.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace murel::app::shell {

// An open input; destroying it stops the input.
class OpenInput {
public:
    virtual ~OpenInput() = default;
    // The name of the input actually opened.
    virtual std::string name() const = 0;
    // Every sample (16 kHz mono) that arrived since the previous call, without blocking.
    virtual std::vector<float> drain() = 0;
};

class AudioInput {
public:
    virtual ~AudioInput() = default;
    virtual std::vector<audio::InputDevice> list_input_devices() = 0;
    virtual std::optional<audio::PreferredDevice> preferred_device() = 0;
    // The exact name, else the default input; without a name, the automatic choice.
    virtual std::expected<std::unique_ptr<OpenInput>, audio::AudioError> open_microphone(
        const std::optional<std::string>& name) = 0;
    virtual std::optional<audio::SystemLevel> system_level(const std::string& name) = 0;
};

// The system's audio input (PulseAudio on Linux, WASAPI on Windows).
std::shared_ptr<AudioInput> system_audio_input();

// {"devices":[...],"automatic":{...}|null,"no_microphone":bool}
Json microphone_list_json(const std::vector<audio::InputDevice>& devices,
                          const std::optional<audio::PreferredDevice>& automatic);

// The `list_microphones` answer, read by a worker thread so that a sound server that does not answer
// never holds the caller (the main loop) for longer than `limit`. Calls that arrive while a reading
// runs share it; once its time is up they all get the last list read (an empty list before the
// first). A reading that never ends keeps the next one from starting, so a wedged server costs one
// thread, not one per call. Any thread.
class MicrophoneLister {
public:
    using Spawn = std::function<bool(std::string name, std::function<void()> body)>;
    MicrophoneLister(std::shared_ptr<AudioInput> audio, Spawn spawn, std::chrono::milliseconds limit);
    Json list();
    // As `list`, without waiting: `done` gets the list of the reading this call joins (or starts)
    // when that reading ends, on its thread (here, when no thread could be had). A reading that
    // never ends never calls it: the caller answers `last()` once its own time is up.
    void request(std::function<void(const Json&)> done);
    // The last list read; the empty list before the first.
    Json last() const;

private:
    struct Shared;
    // Starts a reading unless one runs; `lock` holds the shared lock on entry and on return.
    void start(std::unique_lock<std::mutex>& lock);
    std::shared_ptr<AudioInput> audio_;
    Spawn spawn_;
    std::chrono::milliseconds limit_;
    std::shared_ptr<Shared> shared_;
};

inline constexpr std::chrono::milliseconds MICROPHONE_LIST_LIMIT{1000};

struct MicTest {
    std::string device;
    float peak = 0.0f;
    std::optional<std::string> error;
    bool muted = false;
    std::optional<float> volume;
};
// {"device":..,"peak":..,"error":..,"muted":..,"volume":..}
Json mic_test_json(const MicTest& result);

// The largest absolute sample, NaN ignored; 0 for none.
float step_peak(const std::vector<float>& samples);

inline constexpr std::chrono::milliseconds MIC_TEST_LENGTH{4000};
inline constexpr std::chrono::milliseconds MIC_TEST_STEP{50};

// What the test needs besides the input: a monotonic clock, a sleep and the two events' emitters.
struct MicTestSeams {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(float peak)> level;          // "mic-level"
    std::function<void(const MicTest&)> finished;   // "mic-test"
};

// The test's body (its own thread): opens the input, reports a step peak every 50 ms while less than
// 4 s have passed since it opened, reads the system level, logs "microphone test: ...", closes the
// input and then reports the result. An input that cannot be opened gives only the result.
void mic_test(AudioInput& audio, const std::optional<std::string>& name, const MicTestSeams& seams);

}  // namespace murel::app::shell
