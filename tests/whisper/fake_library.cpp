/*
 * Serves the fake engine's function table, which works on whichever Fake a FakeScope has
 * installed: each entry records its call in the Fake's record fields and answers from its set-up
 * fields. The table is a function-local static built once, so it outlives scopes, but any call
 * made while no scope is live throws std::logic_error through fake(). Device entries look up by
 * index through dev, and on a bad index fall back to -1 or null, or leave their outputs unwritten.
 * Both init entries can drain the model loader, counting the bytes read.
 */
#include "fake_library.h"

#include <stdexcept>
#include <vector>

namespace murel::whisper::testing {
namespace {

// Set by FakeScope's constructor and set to null by its destructor, whatever was installed before,
// so only one fake is live at a time.
Fake* current = nullptr;

Fake& fake() {
    if (!current) throw std::logic_error("no fake library installed");
    return *current;
}

// The negative check comes first because casting -1 to size_t would wrap to a huge index; an index
// equal to the size also gives null.
const FakeDevice* dev(std::int32_t i) {
    if (i < 0 || static_cast<std::size_t>(i) >= fake().devices.size()) return nullptr;
    return &fake().devices[static_cast<std::size_t>(i)];
}

// A language's id is its position here: "en" is 0 and "yue" is 4.
const std::vector<std::string> kLanguages = {"en", "de", "ru", "haw", "yue"};

// Reads 4096-byte chunks until the loader reports its end; the cap of 100000 chunks, about 400 MB,
// ends the loop for a loader that never does.
void consume(const ModelLoader* loader) {
    std::vector<char> chunk(4096);
    for (int i = 0; i < 100000 && !loader->eof(loader->context); ++i)
        fake().bytes_read += loader->read(loader->context, chunk.data(), chunk.size());
}

}  // namespace

FakeScope::FakeScope() { current = &fake_; }
FakeScope::~FakeScope() { current = nullptr; }

const Library& fake_library() {
    static const Library library{
        .decode_params_size = [] { return fake().params_size; },
        .load_backends =
            [](const char* folder) {
                // A null folder is recorded as an empty string so the record stays one string per
                // call.
                fake().loaded_folders.emplace_back(folder ? folder : "");
                return fake().load_result;
            },
        .device_count = [] { return static_cast<std::int32_t>(fake().devices.size()); },
        .device_type = [](std::int32_t i) { return dev(i) ? dev(i)->type : -1; },
        .device_name = [](std::int32_t i) { return dev(i) ? dev(i)->name.c_str() : nullptr; },
        .device_description = [](std::int32_t i) { return dev(i) ? dev(i)->description.c_str() : nullptr; },
        .device_backend = [](std::int32_t i) { return dev(i) ? dev(i)->backend.c_str() : nullptr; },
        .device_memory =
            [](std::int32_t i, std::uint64_t* a, std::uint64_t* b) {
                // An unknown device leaves both outputs as the caller set them.
                if (!dev(i)) return;
                *a = dev(i)->memory_a;
                *b = dev(i)->memory_b;
            },
        .device_probe =
            [](std::int32_t i) {
                fake().probes.push_back(i);
                return fake().probe_result;
            },
        .cpu_features = [] { return fake().cpu_features ? fake().cpu_features->c_str() : nullptr; },
        .set_abort_hook = [](AbortHook hook) { fake().abort_hook = hook; },
        .init =
            [](const ModelLoader* loader, bool use_gpu, bool flag, std::int32_t device) -> void* {
                // Every init is recorded before its answer, so failing calls appear in inits too.
                fake().inits.push_back({use_gpu, flag, device});
                if (fake().read_whole_model) consume(loader);
                if (use_gpu) return fake().gpu_init_ok ? kGpuContext : nullptr;
                return fake().cpu_init_ok ? kSpeechContext : nullptr;
            },
        .full =
            [](void*, const DecodeParams* params, const float*, std::int32_t) {
                Fake& f = fake();
                ++f.full_calls;
                // The language and prompt texts are copied so a test can read them after the call
                // returns.
                f.last_params = *params;
                f.last_language = params->language ? std::optional<std::string>(params->language) : std::nullopt;
                f.last_prompt = params->prompt ? std::optional<std::string>(params->prompt) : std::nullopt;
                if (f.during_full) f.during_full(*params);
                return f.full_status;
            },
        .full_stoppable =
            [](void*, const DecodeParams* params, const float*, std::int32_t, StopCallback stop,
               void* user_data) -> std::int32_t {
                Fake& f = fake();
                ++f.stoppable_calls;
                f.last_params = *params;
                f.last_language = params->language ? std::optional<std::string>(params->language) : std::nullopt;
                f.last_prompt = params->prompt ? std::optional<std::string>(params->prompt) : std::nullopt;
                // The engine asks between its steps: before the work and after each step.
                for (int step = 0; step <= f.steps; ++step) {
                    ++f.stop_asked;
                    if (stop(user_data)) return kFullStopped;
                    if (step < f.steps && f.during_step) f.during_step(step);
                }
                if (f.during_full) f.during_full(*params);
                return f.full_status;
            },
        .segment_logprob =
            [](void*, std::int32_t i) { return fake().segments.at(static_cast<std::size_t>(i)).logprob; },
        .vad_init =
            [](const ModelLoader* loader, std::int32_t flag) -> void* {
                fake().vad_inits.push_back(flag);
                if (fake().read_whole_model) consume(loader);
                return fake().vad_init_ok ? kDetectorContext : nullptr;
            },
        .vad_spans =
            [](void*, const float*, std::int32_t n, float, std::int32_t, std::int32_t, float* out, std::int32_t capacity) {
                Fake& f = fake();
                // The call's index is the number of earlier calls; with vad_counts {2, 5} the
                // first call answers 2 and every later call answers 5.
                const std::size_t call = f.vad_capacities.size();
                f.vad_capacities.push_back(capacity);
                f.vad_sample_counts.push_back(n);
                const std::int32_t count = f.vad_counts[std::min(call, f.vad_counts.size() - 1)];
                // Writes each span as a start, end pair, stopping at the answer's count, the
                // capacity or the scripted pairs, whichever is fewest; the count is returned even
                // when fewer pairs fit.
                for (std::int32_t i = 0; i < count && i < capacity && static_cast<std::size_t>(i) < f.vad_pairs.size(); ++i) {
                    out[2 * i] = f.vad_pairs[static_cast<std::size_t>(i)].first;
                    out[2 * i + 1] = f.vad_pairs[static_cast<std::size_t>(i)].second;
                }
                return count;
            },
        .last_error = [] { return fake().error ? fake().error->c_str() : nullptr; },
        .log_set = [](LogCallback callback, void*) { fake().log_callback = callback; },
        .version = [] { return "1.9.1"; },
        .lang_id =
            [](const char* code) {
                // Codes match exactly, so "EN" gives -1.
                for (std::size_t i = 0; i < kLanguages.size(); ++i)
                    if (kLanguages[i] == code) return static_cast<int>(i);
                return -1;
            },
        .lang_str =
            [](int id) {
                return id >= 0 && static_cast<std::size_t>(id) < kLanguages.size() ? kLanguages[static_cast<std::size_t>(id)].c_str()
                                                                                   : nullptr;
            },
        .full_n_segments = [](void*) { return static_cast<int>(fake().segments.size()); },
        .full_get_segment_text =
            [](void*, int i) {
                // at() throws std::out_of_range for an index past the scripted segments; a segment
                // without text answers null.
                const auto& text = fake().segments.at(static_cast<std::size_t>(i)).text;
                return text ? text->c_str() : nullptr;
            },
        .full_get_segment_t0 = [](void*, int i) { return fake().segments.at(static_cast<std::size_t>(i)).t0; },
        .full_get_segment_t1 = [](void*, int i) { return fake().segments.at(static_cast<std::size_t>(i)).t1; },
        .full_get_segment_no_speech_prob =
            [](void*, int i) { return fake().segments.at(static_cast<std::size_t>(i)).no_speech_prob; },
        .full_lang_id = [](void*) { return fake().lang_id; },
        .free = [](void* ctx) { fake().freed.push_back(ctx); },
        .vad_free = [](void* ctx) { fake().vad_freed.push_back(ctx); },
    };
    return library;
}

}  // namespace murel::whisper::testing
