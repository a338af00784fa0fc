// The engine's extension functions over whisper.cpp's and ggml's public C interfaces.
#include "murel_engine.h"

#include "environment.h"
#include "module_symbol.h"
#include "thread_runtime.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

static_assert(sizeof(void*) == 8, "the decode record is laid out for 64-bit pointers");
static_assert(sizeof(murel_decode_params) == 72);
static_assert(offsetof(murel_decode_params, no_context) == 8);
static_assert(offsetof(murel_decode_params, has_no_speech_threshold) == 13);
static_assert(offsetof(murel_decode_params, temperature) == 16);
static_assert(offsetof(murel_decode_params, no_speech_threshold) == 32);
static_assert(offsetof(murel_decode_params, language) == 40);
static_assert(offsetof(murel_decode_params, prompt) == 48);
static_assert(offsetof(murel_decode_params, progress) == 56);
static_assert(offsetof(murel_decode_params, progress_user_data) == 64);
static_assert(sizeof(murel_model_loader) == sizeof(whisper_model_loader));

namespace {

// The latest failure of this thread: the caller reads it right after the failing call.
thread_local std::string last_error;
thread_local bool has_error = false;

void fail(std::string text) {
    last_error = std::move(text);
    has_error = true;
}

void clear_error() {
    last_error.clear();
    has_error = false;
}

// The processor back-end's threads wait for each other at every step of a graph. Waiting by
// spinning, a thread that the system has put aside for another program stalls all the others while
// they hold their processors: beside a build or a browser a recognition took 2 to 8 times as long
// with every processor's thread as with one or two. Waiting asleep, the threads give their
// processors back at once, and every thread more gets the recognition a bigger share of a busy
// machine. The OpenMP runtime they meet through reads the policy once, when it comes in with the
// processor back-end (murel_load_backends); the environment is set here, as this library is loaded
// with the program and before any of its threads runs, since changing it while another thread
// reads it is not safe.
[[maybe_unused]] const bool passive_waits = (murel_engine_detail::set_unless_set("OMP_WAIT_POLICY", "passive"), true);
// The processor back-end sets KMP_BLOCKTIME (another OpenMP runtime's spin time, which GCC's ignores)
// when it is first used, on whichever thread loads the model, unless it is set: a setenv there moves
// the environment under a getenv on the main thread (GTK's translations), which crashed the program.
// Set here, to the back-end's own value, before any thread runs, the back-end leaves it alone.
[[maybe_unused]] const bool block_time = (murel_engine_detail::set_unless_set("KMP_BLOCKTIME", "200"), true);

ggml_backend_dev_t device(int32_t i) {
    if (i < 0 || static_cast<size_t>(i) >= ggml_backend_dev_count()) return nullptr;
    return ggml_backend_dev_get(static_cast<size_t>(i));
}

bool all_zero(const uint8_t* bytes, size_t n) {
    return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

whisper_model_loader to_whisper(const murel_model_loader* loader) {
    whisper_model_loader out{};
    out.context = loader->context;
    out.read = loader->read;
    out.eof = loader->eof;
    out.close = loader->close;
    return out;
}

// The model's header read ahead of whisper.cpp, checked, then handed on in front of the rest of
// the stream. whisper.cpp trusts the header's sizes and stops the process on absurd ones; a
// damaged file must fail the load instead.
struct CheckedSource {
    const murel_model_loader* inner;
    unsigned char head[48];
    size_t filled = 0;
    size_t position = 0;

    static size_t read(void* self, void* out, size_t size) {
        auto* s = static_cast<CheckedSource*>(self);
        size_t n = std::min(size, s->filled - s->position);
        std::memcpy(out, s->head + s->position, n);
        s->position += n;
        if (n < size) n += s->inner->read(s->inner->context, static_cast<char*>(out) + n, size - n);
        return n;
    }
    static bool eof(void* self) {
        auto* s = static_cast<CheckedSource*>(self);
        return s->position == s->filled && s->inner->eof(s->inner->context);
    }
    static void close(void* self) {
        auto* s = static_cast<CheckedSource*>(self);
        s->inner->close(s->inner->context);
    }
};

// Empty when the header is usable, else what is wrong with it.
std::string header_problem(const unsigned char* head, size_t filled) {
    if (filled < 48) return "the model file is too short";
    int32_t v[12];
    std::memcpy(v, head, sizeof v);
    const int32_t vocab = v[1], audio_ctx = v[2], audio_state = v[3], audio_head = v[4], audio_layer = v[5],
                  text_ctx = v[6], text_state = v[7], text_head = v[8], text_layer = v[9], mels = v[10],
                  ftype = v[11];
    auto in = [](int32_t x, int32_t lo, int32_t hi) { return x >= lo && x <= hi; };
    if (!in(vocab, 1, 1 << 20) || !in(audio_ctx, 1, 1 << 16) || !in(text_ctx, 1, 1 << 16) || !in(mels, 1, 1024))
        return "the model header holds impossible sizes";
    if (!in(audio_state, 1, 1 << 14) || audio_state != text_state || !in(audio_head, 1, audio_state) ||
        !in(text_head, 1, text_state) || audio_state % audio_head != 0 || text_state % text_head != 0)
        return "the model header holds impossible widths";
    if (!in(audio_layer, 1, 256) || !in(text_layer, 1, 256)) return "the model header holds impossible layer counts";
    if (ftype < 0) return "the model header holds an unknown weight type";
    return {};
}

struct StopRequest {
    murel_stop_fn stop;
    void* user_data;
};

// whisper.cpp's hook before each encoder pass: false skips the rest of the recognition.
bool encoder_begin(whisper_context*, whisper_state*, void* user_data) {
    const auto* request = static_cast<const StopRequest*>(user_data);
    return !request->stop(request->user_data);
}

// The processor back-end module's setter of this thread's stop check (cpu_compute_stop.c, built
// into each processor back-end module). Looked up once the back-ends are loaded; none in a module
// built without it, and a recognition then stops between the engine's steps only.
using CpuSetStop = void (*)(ggml_abort_callback stop, void* data);

CpuSetStop cpu_set_stop() {
    static std::atomic<CpuSetStop> found{nullptr};
    if (CpuSetStop known = found.load()) return known;
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_reg_t reg = cpu ? ggml_backend_dev_backend_reg(cpu) : nullptr;
    // Any function of the module will do to find it; this one every processor back-end offers.
    void* inside = reg ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr;
    auto setter = reinterpret_cast<CpuSetStop>(murel_engine_detail::module_symbol(inside, "murel_cpu_set_stop"));
    if (setter) found.store(setter);
    return setter;
}

// The recognition's stop check inside the processor back-end's computations on this thread, for
// the life of one whisper_full call.
class CpuStopScope {
public:
    CpuStopScope(murel_stop_fn stop, void* user_data) : set_(stop ? cpu_set_stop() : nullptr) {
        if (set_) set_(stop, user_data);
    }
    ~CpuStopScope() {
        if (set_) set_(nullptr, nullptr);
    }
    CpuStopScope(const CpuStopScope&) = delete;
    CpuStopScope& operator=(const CpuStopScope&) = delete;

private:
    CpuSetStop set_;
};

}  // namespace

extern "C" {

size_t murel_decode_params_size(void) { return sizeof(murel_decode_params); }

uintptr_t murel_load_backends(const char* folder) {
    clear_error();
    if (!folder) {
        fail("no back-end folder given");
        return 0;
    }
    murel_engine_detail::keep_thread_runtime();
    ggml_backend_load_all_from_path(folder);
    const size_t count = ggml_backend_reg_count();
    if (count == 0) fail(std::string("no ggml back-end library in ") + folder);
    return count;
}

int32_t murel_device_count(void) { return static_cast<int32_t>(ggml_backend_dev_count()); }

int32_t murel_device_type(int32_t i) {
    ggml_backend_dev_t dev = device(i);
    if (!dev) return -1;
    return static_cast<int32_t>(ggml_backend_dev_type(dev));
}

const char* murel_device_name(int32_t i) {
    ggml_backend_dev_t dev = device(i);
    return dev ? ggml_backend_dev_name(dev) : nullptr;
}

const char* murel_device_description(int32_t i) {
    ggml_backend_dev_t dev = device(i);
    return dev ? ggml_backend_dev_description(dev) : nullptr;
}

const char* murel_device_backend(int32_t i) {
    ggml_backend_dev_t dev = device(i);
    if (!dev) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    return reg ? ggml_backend_reg_name(reg) : nullptr;
}

void murel_device_memory(int32_t i, uint64_t* free_bytes, uint64_t* total_bytes) {
    ggml_backend_dev_t dev = device(i);
    if (!dev) return;
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(dev, &free, &total);
    if (free_bytes) *free_bytes = free;
    if (total_bytes) *total_bytes = total;
}

uint32_t murel_device_probe(int32_t i) {
    clear_error();
    ggml_backend_dev_t dev = device(i);
    if (!dev) {
        fail("no device " + std::to_string(i));
        return 0;
    }
    ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
    if (!backend) {
        fail(std::string("the device ") + ggml_backend_dev_name(dev) + " could not be initialized");
        return 0;
    }
    ggml_backend_free(backend);
    return 1;
}

const char* murel_cpu_features(void) {
    static std::once_flag once;
    static std::string text;
    static bool found = false;
    std::call_once(once, [] {
        ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
        if (!reg) return;
        auto get = reinterpret_cast<ggml_backend_get_features_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
        if (!get) return;
        found = true;
        for (const ggml_backend_feature* f = get(reg); f && f->name; ++f) {
            if (!f->value || std::strcmp(f->value, "1") != 0) continue;
            if (!text.empty()) text += ';';
            text += f->name;
            text += "=1";
        }
    });
    return found ? text.c_str() : nullptr;
}

void murel_set_abort_hook(murel_abort_hook_fn hook) { ggml_set_abort_callback(hook); }

void* murel_init(const murel_model_loader* loader, bool use_gpu, bool flash_attn, int32_t device) {
    clear_error();
    if (!loader || !loader->read || !loader->eof || !loader->close) {
        fail("incomplete model loader");
        return nullptr;
    }
    CheckedSource checked{loader, {}};
    checked.filled = loader->read(loader->context, checked.head, sizeof checked.head);
    if (std::string problem = header_problem(checked.head, checked.filled); !problem.empty()) {
        loader->close(loader->context);
        fail(problem);
        return nullptr;
    }
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = use_gpu;
    params.flash_attn = flash_attn;
    params.gpu_device = device;
    whisper_model_loader source{&checked, CheckedSource::read, CheckedSource::eof, CheckedSource::close};
    try {
        whisper_context* ctx = whisper_init_with_params(&source, params);
        if (!ctx) fail("the model data is damaged or not a whisper.cpp model (see the engine log)");
        return ctx;
    } catch (const std::exception& e) {
        fail(std::string("the model could not be set up: ") + e.what());
    } catch (...) {
        fail("the model could not be set up");
    }
    return nullptr;
}

int32_t murel_full(void* ctx, const void* record, const float* samples, int32_t n) {
    return murel_full_stoppable(ctx, record, samples, n, nullptr, nullptr);
}

int32_t murel_full_stoppable(void* ctx, const void* record, const float* samples, int32_t n, murel_stop_fn stop,
                             void* stop_user_data) {
    clear_error();
    if (!ctx || !record || (!samples && n > 0) || n < 0) {
        fail("invalid arguments");
        return MUREL_FULL_BAD_ARGUMENT;
    }
    murel_decode_params in;
    std::memcpy(&in, record, sizeof in);
    StopRequest stop_request{stop, stop_user_data};
    if (!all_zero(in.reserved0, sizeof in.reserved0) || !all_zero(in.reserved1, sizeof in.reserved1) ||
        !all_zero(in.reserved2, sizeof in.reserved2)) {
        fail("the decode record's reserved bytes are not zero");
        return MUREL_FULL_BAD_RECORD;
    }

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = in.threads > 0 ? in.threads : 1;
    params.no_context = in.no_context != 0;
    params.suppress_blank = in.suppress_blank != 0;
    params.single_segment = in.single_segment != 0;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.temperature = in.temperature;
    params.temperature_inc = in.temperature_inc;
    if (in.has_entropy_threshold) params.entropy_thold = in.entropy_threshold;
    if (in.has_logprob_threshold) params.logprob_thold = in.logprob_threshold;
    if (in.has_no_speech_threshold) params.no_speech_thold = in.no_speech_threshold;
    params.language = in.language && *in.language ? in.language : "auto";
    params.detect_language = false;
    params.initial_prompt = in.prompt;
    params.progress_callback = reinterpret_cast<whisper_progress_callback>(in.progress);
    params.progress_callback_user_data = in.progress ? in.progress_user_data : nullptr;
    // whisper.cpp asks before each encoder pass and after it and every decoder step, and the
    // processor back-end after every step of a pass's graph (CpuStopScope below); a stop there
    // ends whisper_full early (failed or with what it had), told apart by asking once more.
    if (stop) {
        params.abort_callback = stop;
        params.abort_callback_user_data = stop_user_data;
        params.encoder_begin_callback = encoder_begin;
        params.encoder_begin_callback_user_data = &stop_request;
    }

    try {
        int status = 0;
        {
            // Inside a pass too, after every step of its graph (the encoder pass takes seconds).
            CpuStopScope inside_passes(stop, stop_user_data);
            status = whisper_full(static_cast<whisper_context*>(ctx), params, samples, n);
        }
        if (stop && stop(stop_user_data)) {
            fail("the recognition was stopped");
            return MUREL_FULL_STOPPED;
        }
        if (status != 0) fail("whisper_full failed with status " + std::to_string(status));
        return status;
    } catch (const std::exception& e) {
        fail(std::string("recognition stopped: ") + e.what());
    } catch (...) {
        fail("recognition stopped");
    }
    return -1;
}

float murel_segment_logprob(void* ctx, int32_t i) {
    auto* c = static_cast<whisper_context*>(ctx);
    if (!c || i < 0 || i >= whisper_full_n_segments(c)) return 0.0f;
    // Average over the text tokens; timestamps and other special tokens do not count.
    const whisper_token eot = whisper_token_eot(c);
    const int n = whisper_full_n_tokens(c, i);
    double sum = 0;
    int count = 0;
    for (int j = 0; j < n; ++j) {
        const whisper_token_data data = whisper_full_get_token_data(c, i, j);
        if (data.id >= eot) continue;
        sum += data.plog;
        ++count;
    }
    return count ? static_cast<float>(sum / count) : 0.0f;
}

void* murel_vad_init(const murel_model_loader* loader, int32_t threads) {
    clear_error();
    if (!loader || !loader->read || !loader->eof || !loader->close) {
        fail("incomplete model loader");
        return nullptr;
    }
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = threads > 0 ? threads : 1;
    params.use_gpu = false;
    whisper_model_loader source = to_whisper(loader);
    try {
        whisper_vad_context* ctx = whisper_vad_init_with_params(&source, params);
        if (!ctx) fail("the voice detector data is damaged (see the engine log)");
        return ctx;
    } catch (const std::exception& e) {
        fail(std::string("the voice detector could not be set up: ") + e.what());
    } catch (...) {
        fail("the voice detector could not be set up");
    }
    return nullptr;
}

int32_t murel_vad_spans(void* vctx, const float* samples, int32_t n, float threshold, int32_t min_speech_ms,
                        int32_t min_silence_ms, float* out, int32_t capacity) {
    clear_error();
    if (!vctx || !samples || n < 0 || capacity < 0 || (!out && capacity > 0)) {
        fail("invalid arguments");
        return -1;
    }
    whisper_vad_params params = whisper_vad_default_params();
    params.threshold = threshold;
    params.min_speech_duration_ms = min_speech_ms;
    params.min_silence_duration_ms = min_silence_ms;
    try {
        whisper_vad_segments* segments =
            whisper_vad_segments_from_samples(static_cast<whisper_vad_context*>(vctx), params, samples, n);
        if (!segments) {
            fail("the voice detector could not process the audio");
            return -1;
        }
        const int count = whisper_vad_segments_n_segments(segments);
        for (int i = 0; i < count && i < capacity; ++i) {
            // The engine reports centiseconds.
            out[2 * i] = whisper_vad_segments_get_segment_t0(segments, i) / 100.0f;
            out[2 * i + 1] = whisper_vad_segments_get_segment_t1(segments, i) / 100.0f;
        }
        whisper_vad_free_segments(segments);
        return count;
    } catch (const std::exception& e) {
        fail(std::string("the voice detector stopped: ") + e.what());
    } catch (...) {
        fail("the voice detector stopped");
    }
    return -1;
}

const char* murel_last_error(void) { return has_error ? last_error.c_str() : nullptr; }

}  // extern "C"
