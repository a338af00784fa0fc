#pragma once
// The engine: back-ends loaded once per process, the compute devices they report, and a speech
// model loaded on the best graphics device or on the processor, with an optional voice detector.
#include "common/locked.h"
#include "whisper/library.h"
#include "whisper/processor.h"
#include "whisper/recognizer.h"
#include "whisper/system.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murel::whisper {

enum class DeviceKind { Cpu = 0, Gpu = 1, IntegratedGpu = 2, Accelerator = 3 };

std::string_view kind_name(DeviceKind kind);  // "Cpu", "Gpu", "IntegratedGpu", "Accelerator"

struct Device {
    std::string backend;
    std::string name;
    std::string description;
    std::uint64_t memory = 0;        // shown in MiB and used for ranking
    std::uint64_t memory_other = 0;  // carried only
    DeviceKind kind = DeviceKind::Cpu;
    std::int32_t index = 0;          // the engine's own index of the device
    bool operator==(const Device&) const = default;
};

struct Backends {
    std::vector<Device> devices;  // engine order; devices of unknown kind left out
    std::optional<std::string> cpu_label;
};

// The process-wide back-ends, set up on first use (other callers wait for it).
const Backends& backends();
std::vector<Device> clone_devices();

struct GpuChoice {
    Device device;
    std::size_t position = 0;      // position in the given list
    std::int32_t gpu_ordinal = 0;  // position counted from the list's first graphics device
};

std::optional<GpuChoice> best_gpu(const std::vector<Device>& devices);
std::optional<std::string> cpu_feature_label(std::string_view features);
std::expected<void, EngineError> check_model_file(const std::filesystem::path& path);

class Engine;
using EnginePtr = std::shared_ptr<Engine>;

// `thread_cap` (when not 0) lowers the most threads a recognition may get below what the processors
// would give.
std::expected<EnginePtr, EngineError> load_engine(const std::filesystem::path& path, bool cpu_only,
                                                  unsigned thread_cap = 0);
std::expected<void, EngineError> load_detector(Engine& engine, const std::filesystem::path& path);

class Engine final : public Recognizer {
public:
    // `threads` is the cap, which every recognition takes however busy the machine is (processor.h);
    // with a meter, each recognition logs the processors that were free at its start.
    Engine(const Library& library, void* speech_context, std::string label, std::int32_t threads, bool on_gpu,
           std::shared_ptr<ProcessorMeter> meter = nullptr);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::expected<Transcript, EngineError> transcribe(std::span<const float> samples, const DecodeRequest& request,
                                                      const ProgressFn& progress) override;
    std::optional<std::vector<SpeechSpan>> speech_spans(std::span<const float> samples) override;
    void observe_processor() override;

    const std::string& label() const { return label_; }
    std::int32_t threads() const { return threads_; }
    // The threads the next recognition gets; `free` (when given) receives the free processors the
    // meter measured, none when it has no answer.
    std::int32_t threads_now(std::optional<double>* free = nullptr);
    bool on_gpu() const { return on_gpu_; }
    bool has_detector();
    // Stores a detector context (owned from now on), freeing the previous one.
    void set_detector(void* detector);

private:
    const Library* library_;
    Locked<void*> detector_;  // null: none
    std::string label_;
    Locked<void*> speech_context_;
    std::int32_t threads_;
    bool on_gpu_;
    std::shared_ptr<ProcessorMeter> meter_;
};

namespace detail {

// The one-time set-up over a given library: installs the log callback and fatal hook, loads the
// back-ends from `folder` (none: the folder could not be found) and lists the devices.
Backends init_backends(const Library& library, const std::optional<std::filesystem::path>& folder);

// The model loader's source: the open model file behind a 1 MiB buffer.
struct ModelReader {
    explicit ModelReader(sys::File file);
    sys::File file;
    std::vector<unsigned char> buffer;
    std::size_t position = 0;
    std::size_t filled = 0;
    bool end = false;
    std::optional<std::string> error;  // a failed read: the load fails with this text
};
std::size_t read_model(void* reader, void* destination, std::size_t size);
ModelLoader loader_for(ModelReader& reader);

std::expected<void*, EngineError> init_context(const Library& library, const std::filesystem::path& path,
                                               bool use_gpu, std::int32_t device);

// load_engine over a given library, back-ends and processor count; without a meter every
// recognition gets the cap.
std::expected<EnginePtr, EngineError> load_engine(const Library& library,
                                                  const std::function<const Backends&()>& backends,
                                                  unsigned processors, const std::filesystem::path& path,
                                                  bool cpu_only, std::shared_ptr<ProcessorMeter> meter = nullptr);
std::expected<void, EngineError> load_detector(const Library& library, Engine& engine,
                                               const std::filesystem::path& path);

// The record murel_full reads, for one request.
DecodeParams decode_params(std::int32_t threads, const DecodeRequest& request, const char* language,
                           const char* prompt, bool with_progress, const ProgressFn* progress);

// Threads for recognition: the logical processors the program may use (sys::logical_processors)
// limited to 8; 4 when the system reports none.
std::int32_t recognition_threads(unsigned processors);

}  // namespace detail

}  // namespace murel::whisper
