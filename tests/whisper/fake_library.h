#pragma once
// A scripted engine library for the binding's unit tests: a device list, probe and load results,
// recognition results and detector answers, with a record of every call.
#include "whisper/library.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murel::whisper::testing {

struct FakeDevice {
    std::int32_t type = 0;
    std::string name;
    std::string description;
    std::string backend;
    std::uint64_t memory_a = 0;  // through the second argument
    std::uint64_t memory_b = 0;  // through the third argument (shown and ranked)
};

struct FakeSegment {
    std::optional<std::string> text;
    std::int64_t t0 = 0;
    std::int64_t t1 = 0;
    float no_speech_prob = 0;
    float logprob = 0;
};

struct InitCall {
    bool use_gpu;
    bool flag;
    std::int32_t device;
};

struct Fake {
    // Set-up.
    std::size_t params_size = 72;
    std::uintptr_t load_result = 1;
    std::vector<FakeDevice> devices;
    std::optional<std::string> cpu_features;
    std::uint32_t probe_result = 1;
    std::optional<std::string> error;  // what murel_last_error answers
    // init: by default a context when the call does not use the graphics device or gpu_ok.
    bool gpu_init_ok = true;
    bool cpu_init_ok = true;
    bool read_whole_model = false;  // the fake init reads the loader to its end
    bool vad_init_ok = true;
    // Recognition.
    std::int32_t full_status = 0;
    std::vector<FakeSegment> segments;
    int lang_id = -1;
    std::function<void(const DecodeParams&)> during_full;
    // The stoppable run: `steps` steps, the stop asked before the first and after each one.
    int steps = 3;
    std::function<void(int step)> during_step;
    // Detector: answers for each call in turn (the last repeats); pairs are written up to capacity.
    std::vector<std::int32_t> vad_counts = {0};
    std::vector<std::pair<float, float>> vad_pairs;

    // Record.
    std::vector<std::string> loaded_folders;
    std::vector<std::int32_t> probes;
    std::vector<InitCall> inits;
    std::vector<std::int32_t> vad_inits;
    int full_calls = 0;
    int stoppable_calls = 0;
    int stop_asked = 0;
    DecodeParams last_params{};
    std::optional<std::string> last_language;
    std::optional<std::string> last_prompt;
    std::vector<std::int32_t> vad_capacities;
    std::vector<std::int32_t> vad_sample_counts;
    std::vector<void*> freed;
    std::vector<void*> vad_freed;
    LogCallback log_callback = nullptr;
    AbortHook abort_hook = nullptr;
    std::size_t bytes_read = 0;
};

// The table over the current fake (one at a time; installed by FakeScope).
const Library& fake_library();

class FakeScope {
public:
    FakeScope();
    ~FakeScope();
    Fake& operator*() { return fake_; }
    Fake* operator->() { return &fake_; }

private:
    Fake fake_;
};

// Contexts the fake hands out.
inline void* const kSpeechContext = reinterpret_cast<void*>(0x1000);
inline void* const kGpuContext = reinterpret_cast<void*>(0x2000);
inline void* const kDetectorContext = reinterpret_cast<void*>(0x3000);

}  // namespace murel::whisper::testing
