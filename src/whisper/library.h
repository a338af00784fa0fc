#pragma once
// The speech-engine library as the binding calls it: one table of function pointers over the
// engine's extension functions and the whisper.cpp functions the binding uses. The program uses
// the table bound to the real library; tests substitute their own entries (a fake device list,
// a failing probe, a failing model load) to drive the binding's decisions.
#include <cstddef>
#include <cstdint>

namespace murel::whisper {

// The model source handed to the engine; read during the load call only.
struct ModelLoader {
    void* context;
    std::size_t (*read)(void* context, void* destination, std::size_t size);
    bool (*eof)(void* context);
    void (*close)(void* context);
};

using ProgressCallback = void (*)(void* ctx, void* state, std::int32_t percent, void* user_data);
using LogCallback = void (*)(int level, const char* text, void* user_data);
using AbortHook = void (*)(const char* message);
using StopCallback = bool (*)(void* user_data);

// The 72-byte record read by murel_full.
struct DecodeParams {
    std::int32_t threads = 0;
    std::uint8_t reserved0[4] = {};
    std::uint8_t switch_c = 0;
    std::uint8_t switch_a = 0;
    std::uint8_t switch_b = 0;
    std::uint8_t has_entropy_threshold = 0;
    std::uint8_t has_logprob_threshold = 0;
    std::uint8_t has_no_speech_threshold = 0;
    std::uint8_t reserved1[2] = {};
    float temperature = 0;
    float temperature_step = 0;
    float entropy_threshold = 0;
    float logprob_threshold = 0;
    float no_speech_threshold = 0;
    std::uint8_t reserved2[4] = {};
    const char* language = nullptr;
    const char* prompt = nullptr;
    ProgressCallback progress = nullptr;
    void* progress_user_data = nullptr;
};
static_assert(sizeof(DecodeParams) == 72, "the engine reads a 72-byte decode record");

inline constexpr std::size_t kDecodeParamsSize = 72;
inline constexpr std::int32_t kFullStopped = -102;  // MUREL_FULL_STOPPED

struct Library {
    // Extension functions.
    std::size_t (*decode_params_size)();
    std::uintptr_t (*load_backends)(const char* folder);
    std::int32_t (*device_count)();
    std::int32_t (*device_type)(std::int32_t i);
    const char* (*device_name)(std::int32_t i);
    const char* (*device_description)(std::int32_t i);
    const char* (*device_backend)(std::int32_t i);
    void (*device_memory)(std::int32_t i, std::uint64_t* a, std::uint64_t* b);
    std::uint32_t (*device_probe)(std::int32_t i);
    const char* (*cpu_features)();
    void (*set_abort_hook)(AbortHook hook);
    void* (*init)(const ModelLoader* loader, bool use_gpu, bool flag, std::int32_t device);
    std::int32_t (*full)(void* ctx, const DecodeParams* params, const float* samples, std::int32_t n);
    // murel_full that stops early with kFullStopped once `stop` answers true.
    std::int32_t (*full_stoppable)(void* ctx, const DecodeParams* params, const float* samples, std::int32_t n,
                                   StopCallback stop, void* user_data);
    float (*segment_logprob)(void* ctx, std::int32_t i);
    void* (*vad_init)(const ModelLoader* loader, std::int32_t flag);
    std::int32_t (*vad_spans)(void* vctx, const float* samples, std::int32_t n, float threshold,
                              std::int32_t min_speech_ms, std::int32_t min_silence_ms, float* out,
                              std::int32_t capacity);
    const char* (*last_error)();

    // whisper.cpp.
    void (*log_set)(LogCallback callback, void* user_data);
    const char* (*version)();
    int (*lang_id)(const char* code);
    const char* (*lang_str)(int id);
    int (*full_n_segments)(void* ctx);
    const char* (*full_get_segment_text)(void* ctx, int i);
    std::int64_t (*full_get_segment_t0)(void* ctx, int i);
    std::int64_t (*full_get_segment_t1)(void* ctx, int i);
    float (*full_get_segment_no_speech_prob)(void* ctx, int i);
    int (*full_lang_id)(void* ctx);
    void (*free)(void* ctx);
    void (*vad_free)(void* vctx);
};

// The table bound to the engine library shipped beside the program.
const Library& real_library();

}  // namespace murel::whisper
