// The engine's extension functions, called directly over the real back-ends and the generated
// test model.
#include <murel_engine.h>
#include <whisper.h>

#include "speech.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A loader over a stdio file, for the engine's own model reading.
struct FileSource {
    std::FILE* file = nullptr;
    bool end = false;
    murel_model_loader loader{this,
                              [](void* self, void* out, size_t n) {
                                  auto* s = static_cast<FileSource*>(self);
                                  size_t got = std::fread(out, 1, n, s->file);
                                  if (got < n) {
                                      std::memset(static_cast<char*>(out) + got, 0, n - got);
                                      s->end = true;
                                  }
                                  return got;
                              },
                              [](void* self) { return static_cast<FileSource*>(self)->end; },
                              [](void*) {}};
    explicit FileSource(const char* path) : file(std::fopen(path, "rb")) {}
    ~FileSource() {
        if (file) std::fclose(file);
    }
};

std::string text(const char* s) { return s ? s : "(null)"; }

class engine_library : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GT(murel_load_backends(murel::test::program_dir()), 0u); }

    static void* load_model() {
        FileSource source(murel::test::test_model());
        EXPECT_NE(source.file, nullptr);
        return murel_init(&source.loader, false, true, 0);
    }

    static murel_decode_params record(const char* language) {
        murel_decode_params p{};
        p.threads = 2;
        p.no_context = 1;
        p.suppress_blank = 1;
        p.temperature_inc = 0.2f;
        p.language = language;
        return p;
    }
};

}  // namespace

TEST_F(engine_library, decode_record_size) { EXPECT_EQ(murel_decode_params_size(), 72u); }

TEST_F(engine_library, devices_and_features) {
    const int32_t count = murel_device_count();
    ASSERT_GE(count, 1);
    bool cpu = false;
    for (int32_t i = 0; i < count; ++i) {
        if (murel_device_type(i) != 0) continue;
        cpu = true;
        EXPECT_EQ(text(murel_device_backend(i)), "CPU");
        EXPECT_FALSE(text(murel_device_name(i)).empty());
        uint64_t a = 0, b = 0;
        murel_device_memory(i, &a, &b);
        EXPECT_GT(b, 0u);
        EXPECT_EQ(murel_device_probe(i) & 0xFF, 1u);
    }
    EXPECT_TRUE(cpu);
    // Out of range: no device, no text, nothing written.
    EXPECT_EQ(murel_device_type(count), -1);
    EXPECT_EQ(murel_device_name(-1), nullptr);
    EXPECT_EQ(murel_device_backend(count), nullptr);
    uint64_t a = 7, b = 7;
    murel_device_memory(count, &a, &b);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(murel_device_probe(count), 0u);
    EXPECT_NE(murel_last_error(), nullptr);

    // Feature names each followed by "=1", joined by ";".
    const std::string features = text(murel_cpu_features());
    ASSERT_FALSE(features.empty());
    size_t start = 0;
    while (start <= features.size()) {
        size_t end = features.find(';', start);
        std::string piece = features.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_TRUE(piece.size() > 2 && piece.ends_with("=1")) << piece;
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

TEST_F(engine_library, loading_twice_keeps_the_device_list) {
    const int32_t before = murel_device_count();
    EXPECT_GT(murel_load_backends(murel::test::program_dir()), 0u);
    EXPECT_EQ(murel_device_count(), before);
}

TEST_F(engine_library, init_rejects_damaged_data_and_incomplete_loaders) {
    murel_model_loader empty{};
    EXPECT_EQ(murel_init(&empty, false, true, 0), nullptr);
    EXPECT_EQ(text(murel_last_error()), "incomplete model loader");
    EXPECT_EQ(murel_init(nullptr, false, true, 0), nullptr);

    const std::string dir = murel::test::temp_dir("engine");
    const std::string path = dir + "/bad.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite("GGUF", 1, 4, f);
    std::fclose(f);
    FileSource source(path.c_str());
    EXPECT_EQ(murel_init(&source.loader, false, true, 0), nullptr);
    EXPECT_NE(murel_last_error(), nullptr);
    std::remove(path.c_str());
    std::remove(dir.c_str());
}

TEST_F(engine_library, init_checks_the_header_before_the_engine_trusts_it) {
    // magic, vocab, audio ctx/state/heads/layers, text ctx/state/heads/layers, mels, weight type
    using H = std::vector<int32_t>;
    const int32_t magic = 0x67676d6c;
    struct Case {
        const char* what;
        H header;
        std::string error;
    } cases[] = {
        {"short", {magic, 51865, 1500, 64}, "the model file is too short"},
        {"huge vocabulary", {magic, 0x01010101, 1500, 64, 1, 1, 448, 64, 1, 1, 80, 1}, "the model header holds impossible sizes"},
        {"zero mels", {magic, 51865, 1500, 64, 1, 1, 448, 64, 1, 1, 0, 1}, "the model header holds impossible sizes"},
        {"widths differ", {magic, 51865, 1500, 64, 1, 1, 448, 128, 1, 1, 80, 1}, "the model header holds impossible widths"},
        {"heads do not divide", {magic, 51865, 1500, 64, 3, 1, 448, 64, 1, 1, 80, 1}, "the model header holds impossible widths"},
        {"no layers", {magic, 51865, 1500, 64, 1, 0, 448, 64, 1, 1, 80, 1}, "the model header holds impossible layer counts"},
        {"negative type", {magic, 51865, 1500, 64, 1, 1, 448, 64, 1, 1, 80, -1}, "the model header holds an unknown weight type"},
    };
    const std::string dir = murel::test::temp_dir("engine-header");
    for (const auto& c : cases) {
        const std::string path = dir + "/model.bin";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(c.header.data(), sizeof(int32_t), c.header.size(), f);
        std::fclose(f);
        FileSource source(path.c_str());
        EXPECT_EQ(murel_init(&source.loader, false, true, 0), nullptr) << c.what;
        EXPECT_EQ(text(murel_last_error()), c.error) << c.what;
        std::remove(path.c_str());
    }
    std::remove(dir.c_str());
}

TEST_F(engine_library, full_checks_the_record_and_reads_results) {
    void* ctx = load_model();
    ASSERT_NE(ctx, nullptr) << text(murel_last_error());
    std::vector<float> audio = murel::test::speak("Testing one two three.");

    // Non-zero reserved bytes are refused before anything runs.
    for (size_t offset : {4u, 7u, 14u, 15u, 36u, 39u}) {
        murel_decode_params p = record("en");
        reinterpret_cast<unsigned char*>(&p)[offset] = 1;
        EXPECT_EQ(murel_full(ctx, &p, audio.data(), static_cast<int32_t>(audio.size())), MUREL_FULL_BAD_RECORD) << offset;
        EXPECT_EQ(text(murel_last_error()), "the decode record's reserved bytes are not zero");
    }
    murel_decode_params p = record("en");
    EXPECT_EQ(murel_full(nullptr, &p, audio.data(), 10), MUREL_FULL_BAD_ARGUMENT);
    EXPECT_EQ(murel_full(ctx, &p, audio.data(), -1), MUREL_FULL_BAD_ARGUMENT);

    struct Progress {
        std::vector<int32_t> seen;
    } progress;
    p.progress = [](void*, void*, int32_t percent, void* user) { static_cast<Progress*>(user)->seen.push_back(percent); };
    p.progress_user_data = &progress;
    ASSERT_EQ(murel_full(ctx, &p, audio.data(), static_cast<int32_t>(audio.size())), 0) << text(murel_last_error());
    EXPECT_EQ(murel_last_error(), nullptr);
    EXPECT_FALSE(progress.seen.empty());
    // A segment's log-probability is an average of token log-probabilities: at most 0.
    EXPECT_LE(murel_segment_logprob(ctx, 0), 0.0f);
    EXPECT_EQ(murel_segment_logprob(ctx, -1), 0.0f);
    EXPECT_EQ(murel_segment_logprob(ctx, 1 << 20), 0.0f);
    EXPECT_EQ(murel_segment_logprob(nullptr, 0), 0.0f);
    whisper_free(static_cast<whisper_context*>(ctx));
}

// A stop answered while a pass is being computed ends the pass at its next step: the processor
// back-end asks the recognition's stop check after every step of the graph, so a recognition given
// up on in the middle of a long encoder pass does not compute the rest of it. Whether the encoder
// pass completed is read from the engine's own count of its time (it counts only whole passes).
TEST_F(engine_library, a_stop_during_the_encoder_pass_ends_that_pass) {
    void* ctx = load_model();
    ASSERT_NE(ctx, nullptr) << text(murel_last_error());
    auto* wctx = static_cast<whisper_context*>(ctx);
    std::vector<float> audio = murel::test::speak("Testing one two three.");
    auto encoder_passed = [wctx] {
        whisper_timings* timings = whisper_get_timings(wctx);
        const bool passed = timings && timings->encode_ms > 0.0f;
        delete timings;
        return passed;
    };
    struct Asked {
        int count = 0;
        int stop_at = 0;                // 0: never
        int first_after_encoder = 0;    // the first question asked once the encoder pass was whole
        std::function<bool()> passed;
    };
    murel_stop_fn ask = [](void* user) {
        auto* a = static_cast<Asked*>(user);
        ++a->count;
        if (!a->first_after_encoder && a->passed()) a->first_after_encoder = a->count;
        return a->stop_at != 0 && a->count >= a->stop_at;
    };
    murel_decode_params p = record("en");
    const auto n = static_cast<int32_t>(audio.size());

    // Uninterrupted: the engine asks before the encoder pass (the first question) and then after
    // every step of its graphs, long before the pass is whole.
    Asked whole{.passed = encoder_passed};
    whisper_reset_timings(wctx);
    ASSERT_EQ(murel_full_stoppable(ctx, &p, audio.data(), n, ask, &whole), 0) << text(murel_last_error());
    ASSERT_GT(whole.first_after_encoder, 10) << "asked " << whole.count << " times";
    ASSERT_GT(whisper_full_n_segments(wctx), 0);
    const std::string recognised = whisper_full_get_segment_text(wctx, 0);

    // Stopped at the first step of the pass, and half-way through it: the pass is never finished.
    for (int stop_at : {2, whole.first_after_encoder / 2}) {
        SCOPED_TRACE(stop_at);
        Asked stopped{.stop_at = stop_at, .passed = encoder_passed};
        whisper_reset_timings(wctx);
        EXPECT_EQ(murel_full_stoppable(ctx, &p, audio.data(), n, ask, &stopped), MUREL_FULL_STOPPED);
        EXPECT_EQ(text(murel_last_error()), "the recognition was stopped");
        EXPECT_EQ(stopped.count, stop_at + 1);  // the question answered yes, and the one after the run
        EXPECT_EQ(stopped.first_after_encoder, 0);
        EXPECT_FALSE(encoder_passed());
    }

    // The context recognises normally afterwards, with the same result as before.
    ASSERT_EQ(murel_full(ctx, &p, audio.data(), n), 0) << text(murel_last_error());
    ASSERT_GT(whisper_full_n_segments(wctx), 0);
    EXPECT_EQ(std::string(whisper_full_get_segment_text(wctx, 0)), recognised);
    whisper_free(wctx);
}

TEST_F(engine_library, voice_detector_spans) {
    const std::string detector = std::string(murel::test::shared_fixtures()) + "/ggml-silero-v5.1.2.bin";
    FileSource source(detector.c_str());
    ASSERT_NE(source.file, nullptr);
    void* vctx = murel_vad_init(&source.loader, 1);
    ASSERT_NE(vctx, nullptr) << text(murel_last_error());

    std::vector<float> audio = murel::test::silence(1.0);
    murel::test::append(audio, murel::test::speak("One sentence here."));
    murel::test::append(audio, murel::test::silence(1.5));
    murel::test::append(audio, murel::test::speak("And another one there."));
    murel::test::append(audio, murel::test::silence(1.0));
    const auto n = static_cast<int32_t>(audio.size());

    // Capacity 0 only counts; a larger buffer receives the pairs in order.
    const int32_t count = murel_vad_spans(vctx, audio.data(), n, 0.35f, 120, 300, nullptr, 0);
    ASSERT_GE(count, 2);
    std::vector<float> out(2 * static_cast<size_t>(count) + 2, -1.0f);
    EXPECT_EQ(murel_vad_spans(vctx, audio.data(), n, 0.35f, 120, 300, out.data(), count), count);
    for (int32_t i = 0; i < count; ++i) {
        EXPECT_LT(out[2 * i], out[2 * i + 1]);
        if (i > 0) {
            EXPECT_LE(out[2 * i - 1], out[2 * i]);
        }
    }
    EXPECT_EQ(out[2 * count], -1.0f);  // nothing written past the capacity
    EXPECT_GT(out[0], 0.5f);           // the leading second of silence is left out

    EXPECT_LT(murel_vad_spans(nullptr, audio.data(), n, 0.35f, 120, 300, out.data(), 1), 0);
    EXPECT_LT(murel_vad_spans(vctx, audio.data(), n, 0.35f, 120, 300, nullptr, 1), 0);
    whisper_vad_free(static_cast<whisper_vad_context*>(vctx));
}
