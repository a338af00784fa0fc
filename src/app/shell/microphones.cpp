/*
 * Adapts the system audio functions to the shell's `AudioInput` interface, builds the JSON answers
 * for the microphone list and the microphone test, and runs that test. `MicrophoneLister` keeps
 * its state in a `Shared` block guarded by one mutex: counters of readings started and finished,
 * one deadline, the last list and the callbacks waiting for it. `list` and `request` both go
 * through `start`, so concurrent callers join one reading instead of each starting their own.
 * `mic_test` drives an `OpenInput` through the injected clock, sleep and emitters, then reads the
 * system level before it reports.
 */
#include "app/shell/microphones.h"

#include "app/shell/json_text.h"
#include "audio/capture.h"
#include "audio/endpoints.h"
#include "common/log.h"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace murel::app::shell {

namespace {

class CaptureInput : public OpenInput {
public:
    explicit CaptureInput(audio::Capture capture) : capture_(std::move(capture)) {}
    std::string name() const override { return capture_.name; }
    // Builds a fresh vector from whatever range `audio::drain` returns, so the caller owns the
    // samples.
    std::vector<float> drain() override {
        auto samples = audio::drain(capture_);
        return std::vector<float>(samples.begin(), samples.end());
    }

private:
    audio::Capture capture_;
};

class SystemAudioInput : public AudioInput {
public:
    std::vector<audio::InputDevice> list_input_devices() override { return audio::list_input_devices(); }
    std::optional<audio::PreferredDevice> preferred_device() override { return audio::preferred_device(); }
    std::expected<std::unique_ptr<OpenInput>, audio::AudioError> open_microphone(
        const std::optional<std::string>& name) override {
        auto capture = audio::open_microphone(name);
        // The audio error is passed on unchanged.
        if (!capture) return std::unexpected(capture.error());
        return std::make_unique<CaptureInput>(std::move(*capture));
    }
    std::optional<audio::SystemLevel> system_level(const std::string& name) override {
        return audio::system_level(name);
    }
};

}  // namespace

std::shared_ptr<AudioInput> system_audio_input() { return std::make_shared<SystemAudioInput>(); }

Json microphone_list_json(const std::vector<audio::InputDevice>& devices,
                          const std::optional<audio::PreferredDevice>& automatic) {
    Json list = Json::array();
    for (const auto& device : devices) list.push_back(audio::to_json(device));
    Json out = Json::object();
    out["devices"] = std::move(list);
    // With no automatic choice the answer is {"automatic":null,"no_microphone":false}.
    out["automatic"] = automatic ? audio::to_json(automatic->device) : Json(nullptr);
    out["no_microphone"] = automatic ? automatic->no_microphone : false;
    return out;
}

// Held through a `shared_ptr` that the reading's lambda also captures, so a reading still running
// when the lister is destroyed keeps its state alive.
struct MicrophoneLister::Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool running = false;
    // A caller waits until `finished` reaches the `started` value it saw. For example, with
    // started 3 and finished 2 while a reading runs, a new caller waits for finished to reach 3.
    std::uint64_t started = 0;   // readings started
    std::uint64_t finished = 0;  // readings ended
    std::chrono::steady_clock::time_point deadline;
    std::optional<Json> last;
    std::vector<std::function<void(const Json&)>> waiting;  // told when the running reading ends
};

MicrophoneLister::MicrophoneLister(std::shared_ptr<AudioInput> audio, Spawn spawn, std::chrono::milliseconds limit)
    : audio_(std::move(audio)), spawn_(std::move(spawn)), limit_(limit), shared_(std::make_shared<Shared>()) {}

// The lock is released around the spawn so that a reading run inline on this thread can take the
// mutex itself. It is taken again before returning.
void MicrophoneLister::start(std::unique_lock<std::mutex>& lock) {
    auto shared = shared_;
    if (shared->running) return;
    shared->running = true;
    ++shared->started;
    // Set only when a reading starts, so callers that join a running reading share its deadline
    // and do not get a fresh `limit_`.
    shared->deadline = std::chrono::steady_clock::now() + limit_;
    auto read = [shared, audio = audio_] {
        auto automatic = audio->preferred_device();
        auto devices = audio->list_input_devices();
        Json answer = microphone_list_json(devices, automatic);
        std::vector<std::function<void(const Json&)>> told;
        {
            std::lock_guard held(shared->mutex);
            shared->last = answer;
            shared->running = false;
            ++shared->finished;
            // Waiters are moved out under the lock and called after it is released, so a callback
            // may call back into the lister without deadlocking.
            told.swap(shared->waiting);
        }
        shared->done.notify_all();
        for (auto& tell : told) tell(answer);
    };
    lock.unlock();
    bool spawned = spawn_ && spawn_("murel-microphones", read);
    if (!spawned) read();  // no thread to be had: read here, as before
    lock.lock();
}

Json MicrophoneLister::list() {
    auto shared = shared_;
    std::unique_lock lock(shared->mutex);
    start(lock);
    const std::uint64_t wanted = shared->started;
    // The predicate makes a spurious wake keep waiting. A false result means the deadline passed
    // before this caller's reading finished.
    if (!shared->done.wait_until(lock, shared->deadline, [&] { return shared->finished >= wanted; }))
        log::warn("murel", "the sound server did not list its inputs in time; answering the last list known");
    // After a timeout this may be a list from an earlier reading, or the empty list if no reading
    // has ever finished.
    if (shared->last) return *shared->last;
    return microphone_list_json({}, std::nullopt);
}

void MicrophoneLister::request(std::function<void(const Json&)> done) {
    std::unique_lock lock(shared_->mutex);
    // Told by the running reading, or by the one started now: both end under this lock.
    shared_->waiting.push_back(std::move(done));
    start(lock);
}

Json MicrophoneLister::last() const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->last) return *shared_->last;
    return microphone_list_json({}, std::nullopt);
}

Json mic_test_json(const MicTest& result) {
    Json out = Json::object();
    out["device"] = result.device;
    out["peak"] = f32_json(result.peak);
    out["error"] = json_optional(result.error);
    out["muted"] = result.muted;
    out["volume"] = result.volume ? f32_json(*result.volume) : Json(nullptr);
    return out;
}

// NaN samples are skipped and signs dropped: {0.2, -0.7, NaN} gives 0.7, and an empty step gives
// 0.
float step_peak(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float sample : samples)
        if (!std::isnan(sample)) peak = std::max(peak, std::fabs(sample));
    return peak;
}

void mic_test(AudioInput& audio, const std::optional<std::string>& name, const MicTestSeams& seams) {
    auto opened = audio.open_microphone(name);
    if (!opened) {
        // A failed open reports the requested name (empty for the automatic choice), peak 0 and
        // the error text, and emits no level events.
        seams.finished(MicTest{name.value_or(""), 0.0f, opened.error().display(), false, std::nullopt});
        return;
    }
    std::unique_ptr<OpenInput> input = std::move(*opened);
    // Taken after the open, so the test length is counted from when the input opened.
    const auto start = seams.now();
    float highest = 0.0f;
    for (;;) {
        // A clock that went backwards counts as no time passed.
        auto passed = std::max(seams.now() - start, std::chrono::steady_clock::duration::zero());
        if (passed >= MIC_TEST_LENGTH) break;
        // The sleep comes before the drain so that each step collects about one step of samples.
        // Time is checked before the sleep, so a check at 3990 ms still gives a step that ends
        // near 4040 ms.
        seams.sleep(MIC_TEST_STEP);
        float peak = step_peak(input->drain());
        if (peak > highest) highest = peak;
        seams.level(peak);
    }
    // The name of the input actually opened, which can differ from the name that was asked for.
    const std::string device = input->name();
    auto level = audio.system_level(device);
    std::string suffix;
    if (level)
        suffix = fmt::format(", system level {:.0f} %, {}", level->level * 100.0f, level->muted ? "muted" : "not muted");
    log::info("murel", "microphone test: {}, peak {:.3f}{}", device, highest, suffix);
    // The input is closed before the result is reported.
    input.reset();
    MicTest result{device, highest, std::nullopt, level ? level->muted : false, std::nullopt};
    // `volume` is set only for a finite level; `muted` comes from the level either way.
    if (level && std::isfinite(level->level)) result.volume = level->level;
    seams.finished(result);
}

}  // namespace murel::app::shell
