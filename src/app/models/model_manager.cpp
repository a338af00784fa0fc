// The model manager: model choice, download, load with the processor fall-back, the voice
// detector, the warm-up and the hand-over to the controller; one load at a time.
#include "app/models/model_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/log.h"

namespace murel::app {

namespace {

constexpr std::string_view MANAGER_LOG = "murel";

// At most one model load runs at a time. A run takes the slot before anything else; a newer run
// that arrives asks the holder to stop (its stop flag ends a download at the next block or while
// it waits for the server; the other steps check the generation), then waits for the slot. A run
// that is no longer the newest when the slot frees ends without doing anything, so however many
// runs were started, only the newest loads after the one that was running.
class LoadSlot {
public:
    // True once this run holds the slot; false when a newer run exists.
    bool acquire(const std::function<bool()>& current, const SharedFlag& stop) {
        std::unique_lock lock(mutex_);
        if (busy_ && holder_stop_ && current()) holder_stop_->store(true);
        freed_.wait(lock, [&] { return !busy_ || !current(); });
        if (!current()) return false;
        busy_ = true;
        holder_stop_ = stop;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
            holder_stop_.reset();
        }
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool busy_ = false;
    SharedFlag holder_stop_;
};

LoadSlot& load_slot() {
    static LoadSlot slot;
    return slot;
}

// Holds the slot for the rest of a run.
class SlotHold {
public:
    SlotHold() = default;
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    ~SlotHold() {
        if (held_) load_slot().release();
    }
    bool take(const std::function<bool()>& current, const SharedFlag& stop) {
        held_ = load_slot().acquire(current, stop);
        return held_;
    }

private:
    bool held_ = false;
};

void replaced() { log::info(MANAGER_LOG, "model load replaced by a newer one"); }

}  // namespace

EngineSeam default_engine_seam() {
    EngineSeam seam;
    seam.devices = [] {
        (void)whisper::backends();
        return whisper::clone_devices();
    };
    seam.load_engine = [](const std::filesystem::path& path, bool cpu_only) { return whisper::load_engine(path, cpu_only); };
    seam.load_detector = [](whisper::Engine& engine, const std::filesystem::path& path) {
        return whisper::load_detector(engine, path);
    };
    seam.download_model = [](const ModelFile& entry, const SharedFlag& cancel, const DownloadProgress& progress) {
        return download_model(entry, cancel, progress);
    };
    seam.model_ready = [](const ModelFile& entry) { return model_ready(entry); };
    seam.partial_bytes = [](const ModelFile& entry) { return partial_bytes(entry); };
    seam.recheck_model = [](const ModelFile& entry) { return recheck_model(entry); };
    return seam;
}

std::string model_display_name(const ModelFile& entry) {
    return entry.file == FULL_MODEL.file ? "Whisper large-v3-turbo" : "Whisper large-v3-turbo, compact";
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1'000'000'000ULL) return fmt::format("{} MB", bytes / 1'000'000ULL);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

std::vector<whisper::Device> graphics_devices(std::vector<whisper::Device> devices) {
    std::erase_if(devices, [](const whisper::Device& d) {
        return d.kind != whisper::DeviceKind::Gpu && d.kind != whisper::DeviceKind::IntegratedGpu;
    });
    return devices;
}

DownloadReporter::DownloadReporter(std::shared_ptr<Ui> ui, std::string what, std::function<bool()> current)
    : ui_(std::move(ui)), what_(std::move(what)), current_(std::move(current)) {}

void DownloadReporter::operator()(std::uint64_t done, std::uint64_t total) {
    const float fraction = total == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(total);
    const float scaled = fraction * 100.0f;
    std::int32_t percent;
    if (std::isnan(scaled)) percent = 0;
    else if (scaled >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) percent = std::numeric_limits<std::int32_t>::max();
    else if (scaled <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) percent = std::numeric_limits<std::int32_t>::min();
    else percent = static_cast<std::int32_t>(scaled);
    std::lock_guard lock(mutex_);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    // A run replaced by a newer one publishes nothing more.
    if (current_ && !current_()) return;
    ui_->set_status(StatusPreparing{what_, fraction});
}

void model_manager(ModelHost& host, std::uint64_t generation) {
    model_manager(host, generation, ModelChoices{}, default_engine_seam());
}

void model_manager(ModelHost& host, std::uint64_t generation, const ModelChoices& choices, const EngineSeam& engine) {
    const std::shared_ptr<Ui> ui = host.ui();
    const std::function<bool()> current = [&host, generation] { return host.load_generation() == generation; };
    // Every status goes out only while this run is the newest.
    const auto publish = [&](const Status& status) {
        if (current()) ui->set_status(status);
    };

    // One load at a time: declared first, so the engine below is released before the slot frees.
    const SharedFlag stop = make_flag(false);
    SlotHold slot;
    if (!slot.take(current, stop)) {
        replaced();
        return;
    }

    const bool want_gpu = host.use_gpu();
    const std::vector<whisper::Device> devices = engine.devices();
    const bool gpu_chosen = want_gpu && whisper::best_gpu(devices).has_value();
    const ModelFile& entry = gpu_chosen ? choices.full : choices.compact;
    const bool is_full = entry.file == choices.full.file;

    const std::vector<whisper::Device> cards = graphics_devices(devices);
    std::optional<GraphicsCard> card;
    if (!cards.empty()) card = GraphicsCard{cards.front().description, cards.front().kind == whisper::DeviceKind::IntegratedGpu};
    std::optional<std::string> card_name;
    if (card && want_gpu) card_name = card->name;

    const std::string size = size_text(entry.size);
    if (current()) {
        host.set_graphics_card(card);
        host.set_model(ModelInfo{is_full ? "Whisper large-v3-turbo" : "Whisper large-v3-turbo, compact", size,
                                 is_full ? card_name : std::nullopt});
    }

    const std::string what = fmt::format("Downloading the speech model ({})", size);
    // A proven file that the engine refuses and that its digest no longer matches is removed and
    // downloaded once more in this run; a file downloaded in this run was just proven, so the
    // engine's refusal of it stands.
    std::expected<whisper::EnginePtr, whisper::EngineError> loaded = std::unexpected(whisper::EngineError::not_loaded());
    for (bool again = false;; again = true) {
        const bool ready = engine.model_ready(entry);
        const auto clock_start = std::chrono::steady_clock::now();
        if (!ready) {
            log::info(MANAGER_LOG, "downloading the speech model {} ({})", entry.file, size);
            // A download that an earlier run began goes on from what it left: its real progress.
            const std::uint64_t present = engine.partial_bytes ? std::min(engine.partial_bytes(entry), entry.size) : 0;
            publish(StatusPreparing{what, entry.size == 0 ? 0.0f : static_cast<float>(present) / static_cast<float>(entry.size)});
        }

        DownloadReporter reporter(ui, what, current);
        auto downloaded =
            engine.download_model(entry, stop, [&reporter](std::uint64_t done, std::uint64_t total) { reporter(done, total); });
        if (!current()) {
            replaced();
            return;
        }
        if (!downloaded) {
            const std::string text = downloaded.error().display();
            log::error(MANAGER_LOG, "model: {}", text);
            publish(StatusError{fmt::format("{}. Murel will retry on the next start", text)});
            return;
        }
        if (!ready) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
            log::info(MANAGER_LOG, "speech model downloaded in {:.0f} s ({:.1f} MB/s)", seconds,
                      (static_cast<double>(entry.size) / 1'000'000.0) / std::max(seconds, 0.001));
        }

        publish(StatusPreparing{"Loading the speech model", std::nullopt});

        loaded = engine.load_engine(*downloaded, !want_gpu);
        if (!loaded && want_gpu) {
            log::warn(MANAGER_LOG, "loading on the graphics card failed, trying the processor: {}", loaded.error().display());
            loaded = engine.load_engine(*downloaded, true);
        }
        if (loaded) break;
        const std::string text = loaded.error().display();
        log::error(MANAGER_LOG, "model load: {}", text);
        // A file proven earlier that the engine now refuses may have been damaged since: checked
        // again, and when its digest no longer matches it is removed and downloaded again.
        if (ready && !again && engine.recheck_model) {
            auto damaged = engine.recheck_model(entry);
            if (damaged && *damaged) {
                log::warn(MANAGER_LOG, "the speech model was damaged; downloading it again");
                if (!current()) {
                    replaced();
                    return;
                }
                continue;
            }
            if (!damaged) log::warn(MANAGER_LOG, "the speech model could not be checked again: {}", damaged.error().display());
        }
        publish(StatusError{fmt::format("The speech model could not be loaded: {}", text)});
        return;
    }
    whisper::EnginePtr loaded_engine = std::move(*loaded);
    const std::string label = loaded_engine->label();
    log::info(MANAGER_LOG, "speech model loaded: {}", label);

    if (!current()) {
        replaced();
        return;
    }

    auto detector = engine.download_model(choices.detector, stop, [](std::uint64_t, std::uint64_t) {});
    if (!current()) {
        replaced();
        return;
    }
    if (!detector) {
        log::warn(MANAGER_LOG, "speech detector unavailable, using the energy rules: {}", detector.error().display());
    } else if (auto attached = engine.load_detector(*loaded_engine, *detector); !attached) {
        log::warn(MANAGER_LOG, "speech detector unavailable, using the energy rules: {}", attached.error().display());
    } else {
        log::info(MANAGER_LOG, "speech detector loaded");
    }

    if (label.starts_with("Vulkan")) {
        const std::vector<float> silence(16000, 0.0f);
        whisper::DecodeRequest request;
        request.language = std::nullopt;
        request.prompt = std::nullopt;
        request.entropy_threshold = 2.4f;
        request.logprob_threshold = -1.0f;
        request.no_speech_threshold = 0.6f;
        request.temperature = 0.0f;
        request.temperature_step = 0.2f;
        request.fallback_count = 3;
        request.switch_a = 1;
        request.switch_b = 0;
        request.switch_c = 1;
        const auto start = std::chrono::steady_clock::now();
        (void)loaded_engine->transcribe(silence, request, nullptr);
        log::info(MANAGER_LOG, "ready for dictation (warm-up {:.2f} s)",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    } else {
        log::info(MANAGER_LOG, "ready for dictation");
    }

    if (!current()) {
        replaced();
        return;
    }

    host.set_backend(label);
    // Ready only once the controller has the engine.
    if (host.send_recognizer(std::move(loaded_engine))) publish(StatusReady{});
    else log::warn(MANAGER_LOG, "the speech engine could not be handed to the controller");
}

}  // namespace murel::app
