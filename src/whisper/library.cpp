// The function table bound to the engine library: the murel_* extension functions and
// whisper.cpp's public interface.
#include "whisper/library.h"

#include <murel_engine.h>
#include <whisper.h>

#include <atomic>
#include <cstddef>

// ModelLoader and DecodeParams are passed to the engine by reinterpreting pointers, so they must
// match its C structs exactly; these checks stop the build if the sizes, the stop code or the
// language and threshold offsets differ.
static_assert(sizeof(murel::whisper::ModelLoader) == sizeof(murel_model_loader));
static_assert(murel::whisper::kFullStopped == MUREL_FULL_STOPPED);
static_assert(sizeof(murel::whisper::DecodeParams) == sizeof(murel_decode_params));
static_assert(offsetof(murel::whisper::DecodeParams, language) == offsetof(murel_decode_params, language));
static_assert(offsetof(murel::whisper::DecodeParams, no_speech_threshold) ==
              offsetof(murel_decode_params, no_speech_threshold));

namespace murel::whisper {
namespace {

// Holds the caller's callback so the trampoline can forward to it; atomic because the engine may
// log from any thread while log_set replaces it.
std::atomic<LogCallback> installed_log{nullptr};

// Turns the engine's ggml_log_level into a plain int, and does nothing once the stored callback
// has been cleared.
void log_trampoline(ggml_log_level level, const char* text, void* user_data) {
    if (LogCallback callback = installed_log.load()) callback(static_cast<int>(level), text, user_data);
}

// The callback is stored before the trampoline is registered, so a line logged right after
// registration already finds it. A null callback unregisters the trampoline altogether, and
// user_data travels through whisper_log_set back into the trampoline.
void log_set(LogCallback callback, void* user_data) {
    installed_log.store(callback);
    whisper_log_set(callback ? log_trampoline : nullptr, user_data);
}

// Forwards unchanged; the size and offset checks above are what let the engine read DecodeParams
// as its own record.
std::int32_t full(void* ctx, const DecodeParams* params, const float* samples, std::int32_t n) {
    return murel_full(ctx, params, samples, n);
}

std::int32_t full_stoppable(void* ctx, const DecodeParams* params, const float* samples, std::int32_t n,
                            StopCallback stop, void* user_data) {
    return murel_full_stoppable(ctx, params, samples, n, stop, user_data);
}

// The cast relies on the size check above, since the engine reads the loader as its own
// murel_model_loader during the load call.
void* init(const ModelLoader* loader, bool use_gpu, bool flag, std::int32_t device) {
    return murel_init(reinterpret_cast<const murel_model_loader*>(loader), use_gpu, flag, device);
}

void* vad_init(const ModelLoader* loader, std::int32_t flag) {
    return murel_vad_init(reinterpret_cast<const murel_model_loader*>(loader), flag);
}

// Turns the table's untyped context back into a whisper_context for the lambdas below.
auto* as_ctx(void* ctx) { return static_cast<whisper_context*>(ctx); }

}  // namespace

// Built once on first call (a function-local static) and shared by reference for the whole
// process; the designated initialisers must follow Library's member order.
const Library& real_library() {
    static const Library library{
        .decode_params_size = murel_decode_params_size,
        .load_backends = murel_load_backends,
        .device_count = murel_device_count,
        .device_type = murel_device_type,
        .device_name = murel_device_name,
        .device_description = murel_device_description,
        .device_backend = murel_device_backend,
        .device_memory = murel_device_memory,
        .device_probe = murel_device_probe,
        .cpu_features = murel_cpu_features,
        .set_abort_hook = murel_set_abort_hook,
        .init = init,
        .full = full,
        .full_stoppable = full_stoppable,
        .segment_logprob = murel_segment_logprob,
        .vad_init = vad_init,
        .vad_spans = murel_vad_spans,
        .last_error = murel_last_error,
        .log_set = log_set,
        .version = whisper_version,
        .lang_id = whisper_lang_id,
        .lang_str = whisper_lang_str,
        .full_n_segments = [](void* ctx) { return whisper_full_n_segments(as_ctx(ctx)); },
        .full_get_segment_text = [](void* ctx, int i) { return whisper_full_get_segment_text(as_ctx(ctx), i); },
        .full_get_segment_t0 = [](void* ctx, int i) -> std::int64_t { return whisper_full_get_segment_t0(as_ctx(ctx), i); },
        .full_get_segment_t1 = [](void* ctx, int i) -> std::int64_t { return whisper_full_get_segment_t1(as_ctx(ctx), i); },
        .full_get_segment_no_speech_prob =
            [](void* ctx, int i) { return whisper_full_get_segment_no_speech_prob(as_ctx(ctx), i); },
        .full_lang_id = [](void* ctx) { return whisper_full_lang_id(as_ctx(ctx)); },
        .free = [](void* ctx) { whisper_free(as_ctx(ctx)); },
        .vad_free = [](void* vctx) { whisper_vad_free(static_cast<whisper_vad_context*>(vctx)); },
    };
    return library;
}

}  // namespace murel::whisper
