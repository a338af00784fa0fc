#pragma once
// The engine's extension interface: a plain C surface over whisper.cpp and ggml that the binding
// calls beside whisper.cpp's own public functions. Returned strings are borrowed and stay valid
// until the next call of the same function on the same thread (device texts: for the process).
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define MUREL_API __declspec(dllexport)
#else
#define MUREL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The model source handed to murel_init / murel_vad_init (same layout as whisper.cpp's loader).
typedef struct murel_model_loader {
    void* context;
    size_t (*read)(void* context, void* destination, size_t size);
    bool (*eof)(void* context);
    void (*close)(void* context);
} murel_model_loader;

typedef void (*murel_progress_fn)(void* ctx, void* state, int32_t percent, void* user_data);
typedef void (*murel_abort_hook_fn)(const char* message);
// Asked on the recognising thread before and after each of the engine's passes (the encoder, every
// decoder step) and, on the processor, after every step of a pass's computation; true gives the
// recognition up.
typedef bool (*murel_stop_fn)(void* user_data);

// The 72-byte decode record read by murel_full (little-endian, natural alignment):
//   0 i32 threads          4  reserved (zero)
//   8 u8  no_context       9  u8 suppress_blank      10 u8 single_segment
//  11 u8  has_entropy     12  u8 has_logprob         13 u8 has_no_speech    14 reserved (zero)
//  16 f32 temperature     20  f32 temperature_inc    24 f32 entropy_thold
//  28 f32 logprob_thold   32  f32 no_speech_thold    36 reserved (zero)
//  40 language (NUL-terminated, "auto" detects)      48 prompt or null
//  56 progress callback or null                      64 its user data
typedef struct murel_decode_params {
    int32_t threads;
    uint8_t reserved0[4];
    uint8_t no_context;
    uint8_t suppress_blank;
    uint8_t single_segment;
    uint8_t has_entropy_threshold;
    uint8_t has_logprob_threshold;
    uint8_t has_no_speech_threshold;
    uint8_t reserved1[2];
    float temperature;
    float temperature_inc;
    float entropy_threshold;
    float logprob_threshold;
    float no_speech_threshold;
    uint8_t reserved2[4];
    const char* language;
    const char* prompt;
    murel_progress_fn progress;
    void* progress_user_data;
} murel_decode_params;

// Status of murel_full when the record's reserved bytes are not zero.
#define MUREL_FULL_BAD_RECORD (-100)
// Status of murel_full for a null context, record or sample pointer, or a negative count.
#define MUREL_FULL_BAD_ARGUMENT (-101)
// Status of murel_full_stoppable when its stop function gave the recognition up.
#define MUREL_FULL_STOPPED (-102)

MUREL_API size_t murel_decode_params_size(void);
MUREL_API uintptr_t murel_load_backends(const char* folder);
MUREL_API int32_t murel_device_count(void);
MUREL_API int32_t murel_device_type(int32_t i);
MUREL_API const char* murel_device_name(int32_t i);
MUREL_API const char* murel_device_description(int32_t i);
MUREL_API const char* murel_device_backend(int32_t i);
MUREL_API void murel_device_memory(int32_t i, uint64_t* free_bytes, uint64_t* total_bytes);
MUREL_API uint32_t murel_device_probe(int32_t i);
MUREL_API const char* murel_cpu_features(void);
MUREL_API void murel_set_abort_hook(murel_abort_hook_fn hook);
// flash_attn: use flash attention. device: the ordinal among graphics devices (use_gpu only).
MUREL_API void* murel_init(const murel_model_loader* loader, bool use_gpu, bool flash_attn, int32_t device);
MUREL_API int32_t murel_full(void* ctx, const void* params, const float* samples, int32_t n);
// murel_full that ends early, with MUREL_FULL_STOPPED, once `stop` (when not null) answers true.
MUREL_API int32_t murel_full_stoppable(void* ctx, const void* params, const float* samples, int32_t n,
                                       murel_stop_fn stop, void* stop_user_data);
MUREL_API float murel_segment_logprob(void* ctx, int32_t i);
// threads: threads of the detector's own computation.
MUREL_API void* murel_vad_init(const murel_model_loader* loader, int32_t threads);
// Spans of speech as (start, end) second pairs; returns how many were found (possibly more than
// capacity, of which the first capacity are written), negative on failure.
MUREL_API int32_t murel_vad_spans(void* vctx, const float* samples, int32_t n, float threshold,
                                  int32_t min_speech_ms, int32_t min_silence_ms, float* out,
                                  int32_t capacity);
MUREL_API const char* murel_last_error(void);

#ifdef __cplusplus
}
#endif
