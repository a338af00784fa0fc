#pragma once
// The model manager (thread `murel-model`): chooses the speech model for this machine, makes it
// present and proven, loads it on a graphics device or the processor, attaches the voice detector,
// warms a Vulkan back-end up and hands the engine to the controller. A newer run replaces an older
// one through the load generation; only the current run publishes and hands over. At most one run
// loads at a time: a newer run stops the older one at its next step (a download at its next block)
// and waits for it; runs that are no longer the newest by then end without loading. A proven model
// that the engine refuses is checked against its digest again and, when it is damaged, downloaded
// again in the same run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/ui.h"
#include "app/store/models.h"
#include "whisper/backend.h"
#include "whisper/recognizer.h"

namespace murel::app {

// What a run reaches of the shell's application state. The shell implements it over `AppState`;
// tests record it. Every operation takes at most one lock and skips itself on a poisoned one.
class ModelHost {
public:
    virtual ~ModelHost() = default;
    // The settings' `use_gpu` (true when the settings lock is poisoned).
    virtual bool use_gpu() = 0;
    virtual void set_graphics_card(std::optional<GraphicsCard> card) = 0;
    virtual void set_model(ModelInfo model) = 0;
    // The loaded engine's label, kept as the back-end text.
    virtual void set_backend(std::string label) = 0;
    // The current model-load generation (an atomic load).
    virtual std::uint64_t load_generation() = 0;
    // Sends `ControllerMessage::Recognizer` through the stored controller sender, under its lock.
    // False when nothing was delivered: no sender yet, a poisoned lock, or the controller is gone.
    virtual bool send_recognizer(whisper::RecognizerPtr recognizer) = 0;
    // The shared user interface (used only for `set_status`).
    virtual std::shared_ptr<Ui> ui() = 0;
};

// The catalogue entries a run chooses from.
struct ModelChoices {
    ModelFile compact = COMPACT_MODEL;
    ModelFile full = FULL_MODEL;
    ModelFile detector = DETECTOR_MODEL;
};

// The engine as the manager uses it; the real one by default, a fake engine library in tests.
struct EngineSeam {
    std::function<std::vector<whisper::Device>()> devices;  // a copy of the process-wide list
    std::function<std::expected<whisper::EnginePtr, whisper::EngineError>(const std::filesystem::path&, bool cpu_only)>
        load_engine;
    std::function<std::expected<void, whisper::EngineError>(whisper::Engine&, const std::filesystem::path&)>
        load_detector;
    std::function<std::expected<std::filesystem::path, DownloadError>(const ModelFile&, const SharedFlag&,
                                                                      const DownloadProgress&)>
        download_model;
    std::function<bool(const ModelFile&)> model_ready;
    // Bytes of an unfinished download (its partial file); unset counts as none.
    std::function<std::uint64_t(const ModelFile&)> partial_bytes;
    // After the engine refused a proven file: whether it was found damaged (and removed, so the run
    // downloads it again).
    std::function<std::expected<bool, DownloadError>(const ModelFile&)> recheck_model;
};
EngineSeam default_engine_seam();

// Display name: "Whisper large-v3-turbo" for the full model's file, "Whisper large-v3-turbo, compact" else.
std::string model_display_name(const ModelFile& entry);
// "574 MB" below 1,000,000,000 bytes (integer division), else "1.6 GB".
std::string size_text(std::uint64_t bytes);
// The devices of kind Gpu or IntegratedGpu, in list order.
std::vector<whisper::Device> graphics_devices(std::vector<whisper::Device> devices);

// The download's status updates: a new `Preparing` status whenever the whole percent changes.
class DownloadReporter {
public:
    DownloadReporter(std::shared_ptr<Ui> ui, std::string what, std::function<bool()> current);
    void operator()(std::uint64_t done, std::uint64_t total);

private:
    std::shared_ptr<Ui> ui_;
    std::string what_;
    std::function<bool()> current_;
    std::mutex mutex_;
    std::int32_t last_percent_ = -1;
};

// One run with generation `generation`.
void model_manager(ModelHost& host, std::uint64_t generation);
void model_manager(ModelHost& host, std::uint64_t generation, const ModelChoices& choices, const EngineSeam& engine);

}  // namespace murel::app
