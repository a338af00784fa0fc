// Back-ends, devices, model loading and the Engine's recognition and span search.
#include "whisper/backend.h"

#include "common/log.h"
#include "common/utf.h"
#include "whisper/logging.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace murel::whisper {
namespace {

constexpr std::string_view kTarget = "murel_whisper";
constexpr std::string_view kBackendTarget = "murel_whisper::backend";
// Model files are read through a one-mebibyte buffer, so the engine's many small reads become few
// large reads of the file.
constexpr std::size_t kReadBuffer = 1 << 20;
// Compared with the file's first four bytes, assembled least significant byte first, before any
// engine context is made from the file.
constexpr std::uint32_t kModelMagic = 0x67676D6C;
// The engine takes its sample count as a signed 32-bit integer, so both recognition and span
// search refuse longer audio rather than let the count wrap.
constexpr std::int64_t kMaxSamples = std::numeric_limits<std::int32_t>::max();
// The span search asks again when the engine found more spans than there was room for; a
// detector cannot find more spans than there are 32 ms windows (512 samples) in the audio.
constexpr std::size_t kSpanWindow = 512;

// A null text from the engine becomes an empty string; any other text is converted with
// lossy_utf8.
std::string text_of(const char* text) { return text ? lossy_utf8(text) : std::string(); }

// The library's last_error entry may be absent, and then the message is empty. Read it right after
// the failing call, since the engine's strings are borrowed only until its next call.
std::string last_error(const Library& library) { return text_of(library.last_error ? library.last_error() : nullptr); }

std::string trimmed(std::string_view text) { return std::string(trim_whitespace(text)); }

// u8string yields char8_t text, which is copied byte for byte into a std::string for logging and
// for the engine.
std::string path_text(const std::filesystem::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// The folder as the engine's C string (UTF-8); none when it holds a NUL or cannot be expressed.
std::optional<std::string> folder_text(const std::filesystem::path& folder) {
    // Path conversion can throw, and a NUL would cut the engine's C string short, so either case
    // yields no text instead of a wrong folder.
    try {
        std::string text = path_text(folder);
        if (text.find('\0') != std::string::npos) return std::nullopt;
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

// The engine reports whole percents; they are clamped to 0..100 and scaled to 0..1. For example,
// 42 becomes 0.42 and 150 becomes 1.0. user_data must point at a ProgressFn that outlives the
// recognition.
void progress_trampoline(void* /*ctx*/, void* /*state*/, std::int32_t percent, void* user_data) {
    if (!user_data) return;
    const auto& progress = *static_cast<const ProgressFn*>(user_data);
    if (progress) progress(static_cast<float>(std::clamp(percent, 0, 100)) / 100.0f);
}

// The engine asks between its steps whether the caller still wants the recognition. Nothing
// thrown may cross into the engine: a stop function that fails counts as a stop.
bool stop_trampoline(void* user_data) {
    // user_data must point at a StopFn. An empty StopFn answers false, so only a set function can
    // end the recognition.
    try {
        const auto& stop = *static_cast<const StopFn*>(user_data);
        return stop && stop();
    } catch (...) {
        return true;
    }
}

bool is_graphics(DeviceKind kind) { return kind == DeviceKind::Gpu || kind == DeviceKind::IntegratedGpu; }

}  // namespace

// The return after the switch covers values outside the four enumerators, which a cast from an
// integer could produce.
std::string_view kind_name(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::Cpu: return "Cpu";
        case DeviceKind::Gpu: return "Gpu";
        case DeviceKind::IntegratedGpu: return "IntegratedGpu";
        case DeviceKind::Accelerator: return "Accelerator";
    }
    return "Cpu";
}

// ----- back-ends and devices ------------------------------------------------------------------

namespace detail {

// The log callback and abort hook are installed before the back-ends load, so messages from the
// load itself are routed too. Each load failure is only logged, and device enumeration still runs,
// possibly finding no devices.
Backends init_backends(const Library& library, const std::optional<std::filesystem::path>& folder) {
    library.log_set(log_callback, nullptr);
    library.set_abort_hook(abort_hook);

    if (!folder) {
        log::error(kBackendTarget, "cannot locate the program folder; no speech backends loaded");
    } else if (auto text = folder_text(*folder); !text) {
        log::error(kBackendTarget, "the program folder path cannot be passed to ggml: {}", path_text(*folder));
    } else if (library.load_backends(text->c_str()) == 0) {
        log::error(kBackendTarget, "no ggml backend could be loaded from {} {}", *text, last_error(library));
    }

    Backends result;
    result.devices.reserve(4);
    const std::int32_t count = library.device_count();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t type = library.device_type(i);
        // Only the four type codes that DeviceKind names are kept, so the cast below never yields
        // an unnamed kind.
        if (type < 0 || type > 3) continue;
        Device device;
        device.kind = static_cast<DeviceKind>(type);
        // The engine writes free bytes first and total bytes second, so memory_other receives the
        // free amount and memory the total.
        library.device_memory(i, &device.memory_other, &device.memory);
        device.backend = text_of(library.device_backend(i));
        device.name = text_of(library.device_name(i));
        device.description = trimmed(text_of(library.device_description(i)));
        // index is the engine's own device number, counted over skipped devices too. It can
        // therefore differ from the device's position in the vector.
        device.index = i;
        result.devices.push_back(std::move(device));
    }
    result.cpu_label = cpu_feature_label(text_of(library.cpu_features()));

    const std::string version = text_of(library.version());
    for (const Device& d : result.devices)
        log::info(kBackendTarget, "whisper.cpp {}: device {} ({}, {}): {}, {} MiB", version, d.name, d.backend,
                  kind_name(d.kind), d.description, d.memory / 1048576);
    return result;
}

}  // namespace detail

// The function-local static makes the back-ends load and the devices get listed once per process,
// on the first call, even when several threads call at once.
const Backends& backends() {
    static const Backends instance = detail::init_backends(real_library(), sys::program_folder());
    return instance;
}

std::vector<Device> clone_devices() { return backends().devices; }

// The ordinal counts graphics devices only, in list order, which is how murel_init numbers its
// device argument. A discrete GPU beats an integrated one, larger total memory wins within a kind,
// and ties keep the earlier device. Example: [Cpu, IntegratedGpu 8 GiB, Gpu 4 GiB] gives ordinals
// 0 and 1; the Gpu wins at index 2 with ordinal 1.
std::optional<GpuChoice> best_gpu(const std::vector<Device>& devices) {
    std::optional<GpuChoice> choice;
    std::int32_t ordinal = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        if (!is_graphics(d.kind)) continue;
        const std::int32_t this_ordinal = ordinal++;
        bool better = false;
        if (!choice) {
            better = true;
        } else {
            const bool d_gpu = d.kind == DeviceKind::Gpu;
            const bool c_gpu = choice->device.kind == DeviceKind::Gpu;
            if (d_gpu != c_gpu)
                better = d_gpu;
            else
                better = d.memory > choice->device.memory;
        }
        if (better) choice = GpuChoice{d, i, this_ordinal};
    }
    return choice;
}

// The features split on ';', and the table is searched strongest first for an exact "KEY=1" piece.
// Example: "SSE3=1;AVX=1;AVX2=1" has no "AVX512=1" but has "AVX2=1", so the label is "AVX2".
// "AVX2=0" never matches, and an empty text gives one empty piece and no label.
std::optional<std::string> cpu_feature_label(std::string_view features) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"AVX512", "AVX-512"}, {"AVX2", "AVX2"}, {"AVX", "AVX"}, {"SSE42", "SSE4.2"}, {"NEON", "NEON"}};
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = features.find(';', start);
        pieces.push_back(features.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (const auto& [key, label] : table) {
        const std::string wanted = std::string(key) + "=1";
        if (std::find(pieces.begin(), pieces.end(), wanted) != pieces.end()) return std::string(label);
    }
    return std::nullopt;
}

// ----- model files ------------------------------------------------------------------------------

std::expected<void, EngineError> check_model_file(const std::filesystem::path& path) {
    // Up to four bytes are read in a loop because a read may return fewer bytes than asked. A read
    // error or end of file stops the loop and leaves got short, which is reported as a non-model.
    std::string error;
    auto file = sys::File::open(path, error);
    if (!file) return std::unexpected(EngineError::load_failed(fmt::format("cannot open the model {}: {}", path_text(path), error)));
    unsigned char magic[4];
    std::size_t got = 0;
    while (got < sizeof magic) {
        auto r = file->read(magic + got, sizeof magic - got);
        if (r.error || r.count == 0) break;
        got += r.count;
    }
    const std::uint32_t value = std::uint32_t(magic[0]) | std::uint32_t(magic[1]) << 8 | std::uint32_t(magic[2]) << 16 |
                                std::uint32_t(magic[3]) << 24;
    if (got != sizeof magic || value != kModelMagic)
        return std::unexpected(EngineError::load_failed(fmt::format("{} is not a whisper.cpp GGML model", path_text(path))));
    return {};
}

namespace detail {

// The buffer starts empty (position equals filled), so the first read_model call fills it from the
// file.
ModelReader::ModelReader(sys::File f) : file(std::move(f)), buffer(kReadBuffer) {}

// Requests are served from the buffer, which is refilled whenever it runs dry. On error or end of
// file the reader records end, and on error also the error, then zero-fills the rest of the
// destination and returns the short count. Example: 10 bytes asked, 4 left, then end of file: 4
// bytes copied, 6 zeroed, 4 returned, end set.
std::size_t read_model(void* context, void* destination, std::size_t size) {
    auto& reader = *static_cast<ModelReader*>(context);
    auto* out = static_cast<unsigned char*>(destination);
    std::size_t delivered = 0;
    while (delivered < size) {
        if (reader.position == reader.filled) {
            if (reader.end) break;
            auto r = reader.file.read(reader.buffer.data(), reader.buffer.size());
            if (r.error) {
                reader.error = r.error;
                reader.end = true;
                break;
            }
            if (r.count == 0) {
                reader.end = true;
                break;
            }
            reader.position = 0;
            reader.filled = r.count;
        }
        const std::size_t n = std::min(size - delivered, reader.filled - reader.position);
        std::memcpy(out + delivered, reader.buffer.data() + reader.position, n);
        reader.position += n;
        delivered += n;
    }
    if (delivered < size) std::memset(out + delivered, 0, size - delivered);
    return delivered;
}

// eof turns true only after a read has hit end of file or an error. close does nothing because the
// reader belongs to its caller, which must keep it alive for as long as the engine reads through
// this loader.
ModelLoader loader_for(ModelReader& reader) {
    return ModelLoader{
        .context = &reader,
        .read = read_model,
        .eof = [](void* context) { return static_cast<ModelReader*>(context)->end; },
        .close = [](void*) {},
    };
}

namespace {

// Opens the model behind a fresh reader, runs `init` over its loader and reports a failed read.
template <class Init>
std::expected<void*, EngineError> load_with_reader(const Library& library, const std::filesystem::path& path,
                                                   std::string_view what, void (*release)(void*), Init init) {
    // Each load gets a fresh reader, owned here and freed on return, after init has finished with
    // it.
    std::string error;
    auto file = sys::File::open(path, error);
    if (!file) return std::unexpected(EngineError::load_failed(fmt::format("cannot open the model {}: {}", path_text(path), error)));
    auto reader = std::make_unique<ModelReader>(std::move(*file));
    ModelLoader loader = loader_for(*reader);
    void* context = init(&loader);
    // The engine's error text is fetched at once, before release or any other engine call can
    // replace it.
    const std::string engine_error = context ? std::string() : last_error(library);
    // A read error is checked before the engine's own verdict, so a context built partly from
    // zero-filled data is released and the read error is reported instead.
    if (reader->error) {
        // The engine saw zeros where the file could not be read: never keep such a context.
        if (context) release(context);
        return std::unexpected(EngineError::load_failed(fmt::format("cannot read the model {}: {}", path_text(path), *reader->error)));
    }
    if (!context)
        return std::unexpected(EngineError::load_failed(
            trimmed(fmt::format("whisper.cpp could not load {}{} {}", what, path_text(path), engine_error))));
    return context;
}

}  // namespace

// Flash attention is always requested. device is the ordinal among graphics devices and matters
// only when use_gpu is true.
std::expected<void*, EngineError> init_context(const Library& library, const std::filesystem::path& path, bool use_gpu,
                                               std::int32_t device) {
    return load_with_reader(library, path, "", library.free, [&](const ModelLoader* loader) {
        return library.init(loader, use_gpu, true, device);
    });
}

// An unknown processor count (zero) gives 4 threads; otherwise at most 8. For example, 12
// processors give 8 threads and 6 give 6.
std::int32_t recognition_threads(unsigned processors) {
    if (processors == 0) return 4;
    return static_cast<std::int32_t>(std::min(processors, 8u));
}

std::expected<EnginePtr, EngineError> load_engine(const Library& library,
                                                  const std::function<const Backends&()>& get_backends,
                                                  unsigned processors, const std::filesystem::path& path,
                                                  bool cpu_only, std::shared_ptr<ProcessorMeter> meter) {
    // The size check comes first: a library whose decode record differs in size from this build's
    // would misread every murel_full call.
    if (library.decode_params_size() != kDecodeParamsSize)
        return std::unexpected(EngineError::load_failed("the speech engine library does not match this build"));
    const Backends& b = get_backends();
    // A CPU device is required even for GPU use, because every failed GPU attempt below falls back
    // to the CPU.
    if (std::none_of(b.devices.begin(), b.devices.end(), [](const Device& d) { return d.kind == DeviceKind::Cpu; }))
        return std::unexpected(EngineError::load_failed(
            "the speech engine's libraries (ggml-cpu) are missing next to the program; reinstall the app"));
    if (auto checked = check_model_file(path); !checked) return std::unexpected(checked.error());
    const std::int32_t threads = recognition_threads(processors);

    if (!cpu_only) {
        auto choice = best_gpu(b.devices);
        if (!choice) {
            log::info(kTarget, "no GPU device is available; using the CPU");
        } else {
            const std::string label = fmt::format("{}: {}", choice->device.backend, choice->device.description);
            // Only the low byte of the probe's answer is consulted, and zero sends the model to
            // the CPU without trying to load it on the GPU.
            if ((library.device_probe(choice->device.index) & 0xFF) == 0) {
                log::warn(kTarget, "{} could not be initialized; using the CPU", label);
            } else if (auto context = init_context(library, path, true, choice->gpu_ordinal); !context) {
                log::warn(kTarget, "the model did not load on {} ({}); using the CPU", label, context.error().display());
            } else {
                auto engine = std::make_shared<Engine>(library, *context, label, threads, true, meter);
                log::info(kTarget, "speech model loaded on {}, {} threads", label, threads);
                return engine;
            }
        }
    }

    // On this path use_gpu is false, so the device ordinal 0 is ignored.
    auto context = init_context(library, path, false, 0);
    if (!context) return std::unexpected(context.error());
    std::string label = b.cpu_label ? fmt::format("CPU ({})", *b.cpu_label) : std::string("CPU");
    auto engine = std::make_shared<Engine>(library, *context, label, threads, false, std::move(meter));
    log::info(kTarget, "speech model loaded on {}, {} threads", label, threads);
    return engine;
}

std::expected<void, EngineError> load_detector(const Library& library, Engine& engine, const std::filesystem::path& path) {
    if (auto checked = check_model_file(path); !checked) return std::unexpected(checked.error());
    // The detector computes on one thread. The trailing space in the label keeps the failure
    // message readable before the path.
    auto context = load_with_reader(library, path, "the voice detector ", library.vad_free,
                                    [&](const ModelLoader* loader) { return library.vad_init(loader, 1); });
    if (!context) return std::unexpected(context.error());
    log::info(kTarget, "voice detector loaded from {}", path_text(path));
    // set_detector releases any detector the engine held before.
    engine.set_detector(*context);
    return {};
}

DecodeParams decode_params(std::int32_t threads, const DecodeRequest& request, const char* language,
                           const char* prompt, bool with_progress, const ProgressFn* progress) {
    // Value-initialisation zeroes the reserved bytes, which murel_full rejects with
    // MUREL_FULL_BAD_RECORD when they are not zero.
    DecodeParams p{};  // reserved areas stay zero
    p.threads = threads;
    p.switch_c = request.switch_c;
    p.switch_a = request.switch_a;
    p.switch_b = request.switch_b;
    p.has_entropy_threshold = request.entropy_threshold.has_value();
    p.has_logprob_threshold = request.logprob_threshold.has_value();
    p.has_no_speech_threshold = request.no_speech_threshold.has_value();
    p.temperature = request.temperature;
    // With no fallbacks allowed, the temperature step is sent as zero whatever the request holds.
    p.temperature_step = request.fallback_count != 0 ? request.temperature_step : 0.0f;
    // An absent threshold is sent as 0 with its has_ flag false, so the value itself is never read
    // as a limit.
    p.entropy_threshold = request.entropy_threshold.value_or(0.0f);
    p.logprob_threshold = request.logprob_threshold.value_or(0.0f);
    p.no_speech_threshold = request.no_speech_threshold.value_or(0.0f);
    p.language = language;
    p.prompt = prompt;
    p.progress = with_progress ? progress_trampoline : nullptr;
    // The engine gets a pointer to the caller's ProgressFn; it must stay alive until the
    // recognition returns, as transcribe's own parameter does.
    p.progress_user_data = with_progress ? const_cast<ProgressFn*>(progress) : nullptr;
    return p;
}

}  // namespace detail

std::expected<EnginePtr, EngineError> load_engine(const std::filesystem::path& path, bool cpu_only,
                                                  unsigned thread_cap) {
    unsigned processors = sys::logical_processors();
    // A cap of 0 means no cap. An unknown processor count takes the cap itself: processors 16 with
    // cap 6 give 6 threads, and processors 0 with cap 12 give 12, which recognition_threads then
    // lowers to 8.
    if (thread_cap != 0) processors = processors == 0 ? thread_cap : std::min(processors, thread_cap);
    return detail::load_engine(real_library(), backends, processors, path, cpu_only, ProcessorMeter::system());
}

std::expected<void, EngineError> load_detector(Engine& engine, const std::filesystem::path& path) {
    return detail::load_detector(real_library(), engine, path);
}

// ----- Engine -----------------------------------------------------------------------------------

Engine::Engine(const Library& library, void* speech_context, std::string label, std::int32_t threads, bool on_gpu,
               std::shared_ptr<ProcessorMeter> meter)
    : library_(&library), detector_(nullptr), label_(std::move(label)), speech_context_(speech_context),
      threads_(threads), on_gpu_(on_gpu), meter_(std::move(meter)) {}

// Each context is freed under its own lock, so no recognition or span search can still be using
// it.
Engine::~Engine() {
    if (void* ctx = *speech_context_.lock()) library_->free(ctx);
    if (void* vctx = *detector_.lock()) library_->vad_free(vctx);
}

void Engine::observe_processor() {
    if (meter_) meter_->sample();
}

// The thread count stays the one fixed at load time; the meter's measured free share is only
// passed back for the log.
std::int32_t Engine::threads_now(std::optional<double>* free) {
    const std::optional<double> measured = meter_ ? meter_->free_now() : std::nullopt;
    if (free) *free = measured;
    return threads_;
}

// A poisoned lock is cleared and its value used anyway; the stored pointer itself is read whole.
bool Engine::has_detector() {
    auto guard = detector_.lock();
    if (guard.poisoned()) guard.clear_poison();
    return *guard != nullptr;
}

void Engine::set_detector(void* detector) {
    auto guard = detector_.lock();
    if (guard.poisoned()) guard.clear_poison();
    if (*guard) library_->vad_free(*guard);
    *guard = detector;
}

namespace {

// The request's language as the engine's code: "auto" for none or blank; lower-cased ASCII.
std::expected<std::string, EngineError> language_code(const Library& library, const std::optional<std::string>& language) {
    // Example: " EN " becomes "en". A code of 2 or 3 letters passes the shape test, "english"
    // fails it, and the engine's lang_id must also know the code.
    if (!language) return std::string("auto");
    const std::string code = ascii_lower(trim_whitespace(*language));
    if (code.empty()) return std::string("auto");
    const bool shape = (code.size() == 2 || code.size() == 3) &&
                       std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!shape || library.lang_id(code.c_str()) < 0)
        return std::unexpected(EngineError::failed(fmt::format("the language \"{}\" is not supported by the speech model", code)));
    return code;
}

}  // namespace

std::expected<Transcript, EngineError> Engine::transcribe(std::span<const float> samples, const DecodeRequest& request,
                                                          const ProgressFn& progress) {
    const auto started = std::chrono::steady_clock::now();
    // Empty audio returns before the stop check and before any validation: no text, the requested
    // language and zero seconds.
    if (samples.empty()) return Transcript{"", {}, request.language, 0.0};
    // The stop function is asked once before the engine runs, so a recognition already given up
    // does no work.
    if (request.stop && stop_trampoline(const_cast<StopFn*>(&request.stop)))
        return std::unexpected(EngineError::failed("the recognition was stopped"));
    if (!std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); }))
        return std::unexpected(EngineError::failed("the audio contains invalid samples"));
    if (samples.size() > static_cast<std::size_t>(kMaxSamples))
        return std::unexpected(EngineError::failed("the audio is too long"));
    auto language = language_code(*library_, request.language);
    if (!language) return std::unexpected(language.error());
    const char* prompt = nullptr;
    if (request.prompt && !request.prompt->empty()) {
        // A NUL inside the prompt would silently cut the engine's C string short, so it is
        // refused.
        if (request.prompt->find('\0') != std::string::npos)
            return std::unexpected(EngineError::failed("the prompt contains a NUL character"));
        prompt = request.prompt->c_str();
    }
    const bool with_progress = static_cast<bool>(progress);

    std::string joined;
    std::vector<Segment> segments;
    int lang_id = -1;
    {
        // The lock is held through the segment reads as well, because the segments live in the
        // context and the next recognition overwrites them.
        auto guard = speech_context_.lock();
        if (guard.poisoned()) guard.clear_poison();
        void* ctx = *guard;
        // The processor's free share is read once the engine is ours, for the log.
        std::optional<double> free;
        const std::int32_t threads = threads_now(&free);
        log::debug(kTarget, "recognizing {:.1f} s of audio with {} threads ({})",
                   static_cast<double>(samples.size()) / 16000.0, threads,
                   free ? fmt::format("{:.2f} processors free", *free) : std::string("free processors not measured"));
        const DecodeParams params =
            detail::decode_params(threads, request, language->c_str(), prompt, with_progress, &progress);
        // This fits in 32 bits because longer audio was refused above.
        const auto count = static_cast<std::int32_t>(samples.size());
        const std::int32_t status =
            request.stop ? library_->full_stoppable(ctx, &params, samples.data(), count, stop_trampoline,
                                                    const_cast<StopFn*>(&request.stop))
                         : library_->full(ctx, &params, samples.data(), count);
        if (status != 0)
            return std::unexpected(
                EngineError::failed(trimmed(fmt::format("whisper.cpp returned status {} {}", status, last_error(*library_)))));
        const int n = library_->full_n_segments(ctx);
        segments.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
        for (int i = 0; i < n; ++i) {
            const char* raw = library_->full_get_segment_text(ctx, i);
            // The raw segment texts are joined untrimmed, so their own spacing survives in the
            // full text; each segment's own text is trimmed separately.
            if (raw) joined += raw;
            Segment segment;
            segment.text = trimmed(text_of(raw));
            // The engine's times are in hundredths of a second, so a t0 of 250 becomes 2.5 s.
            segment.start = static_cast<double>(library_->full_get_segment_t0(ctx, i)) / 100.0;
            segment.end = static_cast<double>(library_->full_get_segment_t1(ctx, i)) / 100.0;
            segment.no_speech_prob = library_->full_get_segment_no_speech_prob(ctx, i);
            segment.logprob = library_->segment_logprob(ctx, i);
            segments.push_back(std::move(segment));
        }
        // The detected language is read while the lock is still held, for the same reason as the
        // segments.
        lang_id = library_->full_lang_id(ctx);
    }
    std::optional<std::string> detected;
    if (lang_id >= 0)
        if (const char* code = library_->lang_str(lang_id)) detected = text_of(code);
    // A final 1.0 is always reported once the engine is done, whatever percent it reported last.
    if (progress) progress(1.0f);

    Transcript result;
    result.text = trimmed(lossy_utf8(joined));
    result.segments = std::move(segments);
    // Without a detected language, the requested one (possibly none) is kept.
    result.language = detected ? detected : request.language;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

// The first check runs under a short lock, so a missing detector is reported without scanning the
// samples. The lock is then released for the scan and taken again, with the detector looked up
// afresh, since it may have been replaced or removed in between.
std::optional<std::vector<SpeechSpan>> Engine::speech_spans(std::span<const float> samples) {
    {
        auto guard = detector_.lock();
        if (guard.poisoned()) guard.clear_poison();
        if (!*guard) return std::nullopt;
    }
    // Audio shorter than one 512-sample window yields an empty list instead of a call into the
    // engine.
    if (samples.size() < 512) return std::vector<SpeechSpan>{};
    if (samples.size() > static_cast<std::size_t>(kMaxSamples) ||
        !std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); }))
        return std::nullopt;

    auto guard = detector_.lock();
    if (guard.poisoned()) guard.clear_poison();
    void* detector = *guard;
    if (!detector) return std::nullopt;
    const auto n = static_cast<std::int32_t>(samples.size());
    // A first guess at the span count that grows with the audio: 960000 samples (60 s) give 146.
    // The buffer holds two floats per span.
    std::size_t capacity = samples.size() / 6720 + 4;
    // No detector can report more spans than the audio has windows; a larger count is not believed.
    const std::size_t bound = samples.size() / kSpanWindow + 4;
    std::vector<float> buffer;
    // At most three calls are made (attempts 0, 1 and 2). Each retry uses the count the engine
    // reported as the new capacity.
    for (int attempt = 0;; ++attempt) {
        buffer.assign(capacity * 2, 0.0f);
        // The threshold of 0.35, at least 120 ms of speech and at least 300 ms of silence are
        // fixed here.
        const std::int32_t found = library_->vad_spans(detector, samples.data(), n, 0.35f, 120, 300, buffer.data(),
                                                       static_cast<std::int32_t>(capacity));
        if (found < 0) {
            log::warn(kTarget, "the voice detector failed {}", last_error(*library_));
            return std::nullopt;
        }
        const auto count = static_cast<std::size_t>(found);
        if (count <= capacity) {
            std::vector<SpeechSpan> spans;
            spans.reserve(count);
            // Each span is stored as a start and end pair in seconds, at 2i and 2i+1.
            for (std::size_t i = 0; i < count; ++i) spans.emplace_back(buffer[2 * i], buffer[2 * i + 1]);
            return spans;
        }
        // A count above the bound, or a third call still short of room, fails the whole search
        // instead of looping again.
        if (count > bound || attempt >= 2) {
            log::warn(kTarget, "the voice detector failed to report its spans ({} found, room for {})", count, capacity);
            return std::nullopt;
        }
        capacity = count;
    }
}

}  // namespace murel::whisper
