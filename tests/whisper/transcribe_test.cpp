// The decode record, transcription and the span search over a fake library.
#include "fake_library.h"
#include "whisper/backend.h"

#include "common/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

using namespace murel::whisper;
using namespace murel::whisper::testing;
using ::testing::ElementsAre;

namespace {

// Reads a T from the given byte offset with memcpy, so a field is taken from its raw bytes
// whatever the alignment of that offset.
template <class T>
T at(const unsigned char* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// Holds a copy of the first 72 bytes of a DecodeParams, so the test can check each field at its
// byte offset rather than through its name; the static_assert below keeps the size the same as the
// struct's.
struct Record {
    unsigned char bytes[72];
    explicit Record(const DecodeParams& p) { std::memcpy(bytes, &p, sizeof bytes); }
};

// Each test's engine runs over the fake library with the speech context and five threads unless a
// test asks for another count, which lets a test see its own count arrive in the engine's
// parameters.
std::unique_ptr<Engine> engine(std::int32_t threads = 5) {
    return std::make_unique<Engine>(fake_library(), kSpeechContext, "CPU", threads, false);
}

}  // namespace

// Checks the record byte by byte: one case with the request's defaults, a prompt and a progress
// function, and one whose thresholds are all absent, with no fallbacks, other switch values and
// neither prompt nor progress.
TEST(whisper_decode_params, layout_and_values) {
    static_assert(sizeof(DecodeParams) == 72);
    static const char* kLang = "en";
    static const char* kPrompt = "Hello.";
    const ProgressFn progress = [](float) {};

    struct Case {
        const char* what;
        DecodeRequest request;
        bool with_progress;
    };
    DecodeRequest absent;
    absent.entropy_threshold = std::nullopt;
    absent.logprob_threshold = std::nullopt;
    absent.no_speech_threshold = std::nullopt;
    absent.fallback_count = 0;
    absent.switch_a = 0;
    absent.switch_b = 1;
    absent.switch_c = 0;
    absent.temperature = 0.4f;
    Case cases[] = {{"defaults", DecodeRequest{}, true}, {"absent values", absent, false}};

    for (const auto& c : cases) {
        // The first argument, 7, must come out as the int32 at offset 0; the prompt pointer goes
        // in only in the case that has progress.
        Record r(detail::decode_params(7, c.request, kLang, c.with_progress ? kPrompt : nullptr, c.with_progress, &progress));
        const unsigned char* b = r.bytes;
        const DecodeRequest& q = c.request;
        EXPECT_EQ(at<std::int32_t>(b, 0), 7) << c.what;
        // Bytes 4 to 7 and 14 to 15 must stay zero in both cases.
        EXPECT_EQ(at<std::uint32_t>(b, 4), 0u) << c.what;
        // The switches are not stored in the order of their names: switch_c is at byte 8, then
        // switch_a and switch_b.
        EXPECT_EQ(b[8], q.switch_c) << c.what;
        EXPECT_EQ(b[9], q.switch_a) << c.what;
        EXPECT_EQ(b[10], q.switch_b) << c.what;
        // Bytes 11 to 13 flag whether each threshold is present; an absent one also leaves its
        // float at 24, 28 or 32 as 0.
        EXPECT_EQ(b[11], q.entropy_threshold ? 1 : 0) << c.what;
        EXPECT_EQ(b[12], q.logprob_threshold ? 1 : 0) << c.what;
        EXPECT_EQ(b[13], q.no_speech_threshold ? 1 : 0) << c.what;
        EXPECT_EQ(at<std::uint16_t>(b, 14), 0u) << c.what;
        EXPECT_EQ(at<float>(b, 16), q.temperature) << c.what;
        // The temperature step is written only when fallbacks are allowed: the "absent values"
        // case has fallback_count 0, so offset 20 holds 0.0 there.
        EXPECT_EQ(at<float>(b, 20), q.fallback_count ? q.temperature_step : 0.0f) << c.what;
        EXPECT_EQ(at<float>(b, 24), q.entropy_threshold.value_or(0.0f)) << c.what;
        EXPECT_EQ(at<float>(b, 28), q.logprob_threshold.value_or(0.0f)) << c.what;
        EXPECT_EQ(at<float>(b, 32), q.no_speech_threshold.value_or(0.0f)) << c.what;
        // After four zero bytes come four 8-byte pointers: the language, the prompt, a progress
        // function at 56 that is set only when progress is wanted, and at 64 the address of the
        // caller's ProgressFn.
        EXPECT_EQ(at<std::uint32_t>(b, 36), 0u) << c.what;
        EXPECT_EQ(at<const char*>(b, 40), kLang) << c.what;
        EXPECT_EQ(at<const char*>(b, 48), c.with_progress ? kPrompt : nullptr) << c.what;
        EXPECT_EQ(at<void*>(b, 56) != nullptr, c.with_progress) << c.what;
        EXPECT_EQ(at<const void*>(b, 64), c.with_progress ? static_cast<const void*>(&progress) : nullptr) << c.what;
    }
    // The values every request of the system carries.
    Record r(detail::decode_params(4, DecodeRequest{}, kLang, nullptr, false, nullptr));
    // A default request carries a step of 0.2 and thresholds of 2.4, -1.0 and 0.6.
    EXPECT_EQ(at<float>(r.bytes, 20), 0.2f);
    EXPECT_EQ(at<float>(r.bytes, 24), 2.4f);
    EXPECT_EQ(at<float>(r.bytes, 28), -1.0f);
    EXPECT_EQ(at<float>(r.bytes, 32), 0.6f);
}

// With no samples the answer is made without the engine: the language text comes back exactly as
// given, not trimmed or lower-cased, and progress is never reported.
TEST(whisper_transcribe, empty_buffer_answers_without_the_engine) {
    FakeScope fake;
    auto e = engine();
    DecodeRequest request;
    request.language = " EN ";
    int progress_calls = 0;
    auto t = e->transcribe({}, request, [&](float) { ++progress_calls; });
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->text, "");
    EXPECT_TRUE(t->segments.empty());
    EXPECT_EQ(t->language, " EN ");
    EXPECT_EQ(t->seconds, 0.0);
    EXPECT_EQ(fake->full_calls, 0);
    EXPECT_EQ(progress_calls, 0);
}

// Samples are checked before the language and the language before the prompt, as the first and
// third cases show; an accepted language is trimmed and its ASCII letters lower-cased before it is
// sent, and a missing or blank one is sent as "auto".
TEST(whisper_transcribe, validation_order_and_texts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::vector<float> samples;
        std::optional<std::string> language;
        std::optional<std::string> prompt;
        std::string error;  // empty: accepted
        std::string sent_language;
    } cases[] = {
        {"NaN before a bad language", {0.1f, nan}, "xx1", std::nullopt, "the audio contains invalid samples", ""},
        {"infinity", {inf}, std::nullopt, std::nullopt, "the audio contains invalid samples", ""},
        {"language before prompt", {0.1f}, "english", std::string("a\0b", 3),
         "the language \"english\" is not supported by the speech model", ""},
        {"digit", {0.1f}, "e1", std::nullopt, "the language \"e1\" is not supported by the speech model", ""},
        {"four letters", {0.1f}, "engl", std::nullopt, "the language \"engl\" is not supported by the speech model", ""},
        {"one letter", {0.1f}, "e", std::nullopt, "the language \"e\" is not supported by the speech model", ""},
        {"unknown to the engine, lower-cased", {0.1f}, " XX ", std::nullopt,
         "the language \"xx\" is not supported by the speech model", ""},
        {"non-ASCII letters stay", {0.1f}, "ÉN", std::nullopt, "the language \"Én\" is not supported by the speech model", ""},
        {"NUL in the prompt", {0.1f}, "en", std::string("a\0b", 3), "the prompt contains a NUL character", ""},
        {"trimmed and lower-cased", {0.1f}, " EN ", std::nullopt, "", "en"},
        {"three letters known to the engine", {0.1f}, "haw", std::nullopt, "", "haw"},
        {"none is automatic", {0.1f}, std::nullopt, std::nullopt, "", "auto"},
        {"blank is automatic", {0.1f}, " \t", std::nullopt, "", "auto"},
    };
    // Each case gets its own fake and engine, so the call counts and the last language start
    // fresh.
    for (const auto& c : cases) {
        FakeScope fake;
        auto e = engine();
        DecodeRequest request;
        request.language = c.language;
        request.prompt = c.prompt;
        auto t = e->transcribe(c.samples, request, nullptr);
        if (c.error.empty()) {
            ASSERT_TRUE(t.has_value()) << c.what << ": " << t.error().display();
            EXPECT_EQ(fake->last_language, c.sent_language) << c.what;
        } else {
            ASSERT_FALSE(t.has_value()) << c.what;
            // The error text names the language after trimming and lower-casing (" XX " becomes
            // "xx"), and a rejected request never makes the full call.
            EXPECT_EQ(t.error(), EngineError::failed(c.error)) << c.what;
            EXPECT_EQ(fake->full_calls, 0) << c.what;
        }
    }
}

// Percentages from the engine are scaled and clamped to 0..1: -5 gives 0, 42 gives 0.42 and 250
// gives 1; the sixth value, 1.0, is reported after the five calls the fake makes.
TEST(whisper_transcribe, prompt_and_progress_reach_the_engine) {
    FakeScope fake;
    auto e = engine(3);
    std::vector<float> progress;
    fake->during_full = [&](const DecodeParams& p) {
        ASSERT_NE(p.progress, nullptr);
        for (int percent : {-5, 0, 42, 100, 250}) p.progress(kSpeechContext, nullptr, percent, p.progress_user_data);
    };
    DecodeRequest request;
    request.prompt = "";
    ASSERT_TRUE(e->transcribe(std::vector<float>(16, 0.0f), request, [&](float f) { progress.push_back(f); }).has_value());
    // The thread count asked for at construction, 3, is what the engine's parameters carry.
    EXPECT_EQ(fake->last_prompt, std::nullopt);  // empty prompt: null pointer
    EXPECT_EQ(fake->last_params.threads, 3);
    EXPECT_THAT(progress, ElementsAre(0.0f, 0.0f, 0.42f, 1.0f, 1.0f, 1.0f));

    // With no progress callback the engine gets no progress function at all.
    fake->during_full = [](const DecodeParams& p) { EXPECT_EQ(p.progress, nullptr); };
    request.prompt = "Glossary: ggml.";
    ASSERT_TRUE(e->transcribe(std::vector<float>(16, 0.0f), request, nullptr).has_value());
    EXPECT_EQ(fake->last_prompt, "Glossary: ggml.");
}

// Segment times come in hundredths of a second (150 becomes 1.5 s), a missing text becomes empty,
// and the invalid byte 0xFF becomes U+FFFD.
TEST(whisper_transcribe, segments_text_and_language) {
    FakeScope fake;
    auto e = engine();
    fake->segments = {{" Hello", 0, 150, 0.1f, -0.5f},
                      {" world.", 150, 420, 0.2f, -0.25f},
                      {std::nullopt, 420, 430, 0.9f, -3.0f},
                      {std::string("\xff ok", 4), 430, 500, 0.0f, 0.0f}};
    // Language id 2 is the one expected back as "ru".
    fake->lang_id = 2;
    DecodeRequest request;
    request.language = "en";
    auto t = e->transcribe(std::vector<float>(100, 0.0f), request, nullptr);
    ASSERT_TRUE(t.has_value());
    // The four texts are joined as the engine gave them, " Hello world." then "" then "\xFF ok",
    // and only the leading space of the whole goes, so there is no space before the fourth text.
    EXPECT_EQ(t->text, "Hello world.\xEF\xBF\xBD ok");
    ASSERT_EQ(t->segments.size(), 4u);
    EXPECT_EQ(t->segments[0].text, "Hello");
    EXPECT_EQ(t->segments[1].text, "world.");
    EXPECT_DOUBLE_EQ(t->segments[1].start, 1.5);
    EXPECT_DOUBLE_EQ(t->segments[1].end, 4.2);
    EXPECT_FLOAT_EQ(t->segments[1].no_speech_prob, 0.2f);
    EXPECT_FLOAT_EQ(t->segments[1].logprob, -0.25f);
    EXPECT_EQ(t->segments[2].text, "");
    EXPECT_EQ(t->language, "ru");  // the detected language wins over the request
    EXPECT_GE(t->seconds, 0.0);

    // Without a detected language the requested text is returned untouched, even with its leading
    // space.
    fake->lang_id = -1;
    request.language = " EN";
    t = e->transcribe(std::vector<float>(100, 0.0f), request, nullptr);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->language, " EN");  // none detected: the request's text unchanged
    fake->lang_id = 99;             // an id the engine has no code for
    request.language = std::nullopt;
    t = e->transcribe(std::vector<float>(100, 0.0f), request, nullptr);
    EXPECT_EQ(t->language, std::nullopt);
}

// A nonzero status is reported with its number; the library's error text, when there is one, is
// appended after a space with its trailing newline removed, and progress is never reported on
// failure.
TEST(whisper_transcribe, engine_failure_texts) {
    FakeScope fake;
    auto e = engine();
    int progress_calls = 0;
    fake->full_status = -7;
    auto t = e->transcribe(std::vector<float>(10, 0.0f), DecodeRequest{}, [&](float) { ++progress_calls; });
    EXPECT_EQ(t.error(), EngineError::failed("whisper.cpp returned status -7"));
    EXPECT_EQ(t.error().display(), "recognition failed: whisper.cpp returned status -7");
    fake->error = "encoder failed\n";
    t = e->transcribe(std::vector<float>(10, 0.0f), DecodeRequest{}, nullptr);
    EXPECT_EQ(t.error(), EngineError::failed("whisper.cpp returned status -7 encoder failed"));
    EXPECT_EQ(progress_calls, 0);
}

// A recognition the caller gives up on: the engine asks between its steps and stops at the next
// one; a recognition given up before it started never reaches the engine.
TEST(whisper_transcribe, a_stopped_recognition_ends_at_the_engines_next_step) {
    // With a stop function the engine takes the stoppable call instead of the full one; the fake
    // runs ten steps and asks whether to stop before the work and after each step.
    FakeScope fake;
    auto e = engine();
    std::atomic<bool> given_up{false};
    DecodeRequest request;
    request.stop = [&] { return given_up.load(); };
    fake->steps = 10;
    // The caller gives up during step 2, so the question after step 2 is the last one, the fourth.
    fake->during_step = [&](int step) {
        if (step == 2) given_up = true;
    };
    auto t = e->transcribe(std::vector<float>(100, 0.0f), request, nullptr);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind, EngineError::Kind::Failed);
    EXPECT_EQ(fake->stoppable_calls, 1);
    EXPECT_EQ(fake->stop_asked, 4);  // before the work and after steps 0, 1 and 2
    EXPECT_EQ(fake->full_calls, 0);

    // Given up while it waited for the engine: not started at all.
    t = e->transcribe(std::vector<float>(100, 0.0f), request, nullptr);
    // The second run is given up before it starts: the stoppable call count stays 1 and the error
    // says the recognition was stopped.
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), EngineError::failed("the recognition was stopped"));
    EXPECT_EQ(fake->stoppable_calls, 1);

    // Not given up: the whole run, with its result.
    given_up = false;
    fake->during_step = nullptr;
    fake->segments = {{" Hello.", 0, 100, 0.0f, 0.0f}};
    t = e->transcribe(std::vector<float>(100, 0.0f), request, nullptr);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->text, "Hello.");
    // A run that is never stopped asks eleven more times: once before the work and once after each
    // of the ten steps.
    EXPECT_EQ(fake->stop_asked, 4 + 11);

    // A stop function that throws counts as a stop; nothing crosses into the engine.
    request.stop = []() -> bool { throw std::runtime_error("gone"); };
    EXPECT_FALSE(e->transcribe(std::vector<float>(100, 0.0f), request, nullptr).has_value());
}

// Each recognition takes the cap however busy the machine was over about the last second; the
// count and the processors that were free are logged.
TEST(whisper_transcribe, every_recognition_takes_the_cap_and_logs_the_free_processors) {
    // The meter reads the fake processor times through `times`, counts 8 processors and takes its
    // time from `now`; the engine's thread cap is 6.
    FakeScope fake;
    murel::log::ScopedCapture cap;
    using Clock = ProcessorMeter::Clock;
    Clock::time_point now{};
    ProcessorTimes times;
    auto meter = std::make_shared<ProcessorMeter>([&] { return std::optional(times); }, 8u, [&] { return now; });
    Engine e(fake_library(), kSpeechContext, "CPU", 6, false, meter);

    auto threads_of_next_run = [&] {
        // 24000 samples is 1.5 s at 16000 samples a second, the length every logged line names.
        EXPECT_TRUE(e.transcribe(std::vector<float>(24000, 0.0f), DecodeRequest{}, nullptr).has_value());
        return fake->last_params.threads;
    };
    EXPECT_EQ(threads_of_next_run(), 6);  // nothing to compare with yet
    EXPECT_TRUE(cap->contains("recognizing 1.5 s of audio with 6 threads (free processors not measured)"));

    struct Case {
        const char* what;
        // Free processors are (idle + own) / 800 of eight processors: 300 + 100 gives 4.00 and 320
        // gives 3.20; the thread count stays the cap in every case.
        std::uint64_t idle, own;  // of 800 units of all processors' time over one second
        std::int32_t threads;
        const char* logged;
    } cases[] = {
        {"idle machine", 800, 0, 6, "with 6 threads (8.00 processors free)"},  // eight free, the cap is six
        {"four busy", 400, 0, 6, "with 6 threads (4.00 processors free)"},
        {"own recognition counts as free", 300, 100, 6, "with 6 threads (4.00 processors free)"},
        {"three and a fifth free", 320, 0, 6, "with 6 threads (3.20 processors free)"},
        {"one free", 100, 0, 6, "with 6 threads (1.00 processors free)"},
        {"fully busy", 0, 0, 6, "with 6 threads (0.00 processors free)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        now += std::chrono::seconds(30);  // earlier readings are too old to be used
        // A reading is taken here and the next one a second later, when the recognition starts, so
        // the difference covers that second only.
        e.observe_processor();
        const ProcessorTimes before = times;
        now += std::chrono::seconds(1);
        times.total = before.total + 800;
        times.idle = before.idle + c.idle;
        times.own = before.own + c.own;
        EXPECT_EQ(threads_of_next_run(), c.threads);
        EXPECT_TRUE(cap->contains(std::string("recognizing 1.5 s of audio ") + c.logged));
    }
}

// The detector's room grows with the audio: 511 samples make no call, 512 give room for 4, 6720
// for 5 and 16000 for 6; a count above the room is asked again with that count, at most three
// calls in all, and a count above what the audio can hold gets no answer.
TEST(whisper_speech_spans, capacity_and_retry_rules) {
    struct Case {
        const char* what;
        std::size_t samples;
        std::vector<std::int32_t> counts;
        std::vector<std::int32_t> capacities;  // of the calls made
        std::optional<std::size_t> spans;      // none: no answer
    } cases[] = {
        {"511 samples: empty without a call", 511, {0}, {}, 0},
        {"512 samples: capacity 4", 512, {2}, {4}, 2},
        {"6720 samples: capacity 5", 6720, {0}, {5}, 0},
        {"9 spans with room for 5: asked again with 9", 6720, {9, 9}, {5, 9}, 9},
        {"failure", 16000, {-1}, {6}, std::nullopt},
        {"a count that keeps growing is not chased forever", 6720, {9, 12, 15, 18}, {5, 9, 12}, std::nullopt},
        {"more spans than the audio can hold", 6720, {100000}, {5}, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeScope fake;
        auto e = engine();
        e->set_detector(kDetectorContext);
        fake->vad_counts = c.counts;
        // Span i runs from i to i + 0.5 seconds, so every span returned can be checked by its
        // index.
        for (int i = 0; i < 20; ++i) fake->vad_pairs.emplace_back(i * 1.0f, i * 1.0f + 0.5f);
        auto spans = e->speech_spans(std::vector<float>(c.samples, 0.0f));
        EXPECT_EQ(fake->vad_capacities, c.capacities) << c.what;
        ASSERT_EQ(spans.has_value(), c.spans.has_value()) << c.what;
        if (spans) {
            ASSERT_EQ(spans->size(), *c.spans) << c.what;
            for (std::size_t i = 0; i < spans->size(); ++i)
                EXPECT_EQ((*spans)[i], SpeechSpan(i * 1.0, i * 1.0 + 0.5)) << c.what;
        }
        // The engine is released while this case's fake is still in scope.
        e.reset();
    }
}

// With no detector set, and with a NaN sample, no answer comes and the detector is never called.
TEST(whisper_speech_spans, no_detector_bad_samples_and_failure_log) {
    FakeScope fake;
    auto e = engine();
    EXPECT_EQ(e->speech_spans(std::vector<float>(16000, 0.0f)), std::nullopt);
    e->set_detector(kDetectorContext);
    std::vector<float> samples(16000, 0.0f);
    samples[100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(e->speech_spans(samples), std::nullopt);
    EXPECT_TRUE(fake->vad_capacities.empty());

    fake->vad_counts = {-1};
    fake->error = "graph failed";
    murel::log::ScopedCapture cap;
    // A failure logs one warning for the murel_whisper target, with the library's error text after
    // a space.
    EXPECT_EQ(e->speech_spans(std::vector<float>(16000, 0.0f)), std::nullopt);
    ASSERT_EQ(cap->lines().size(), 1u);
    EXPECT_EQ(cap->lines()[0].level, murel::log::Level::Warn);
    EXPECT_EQ(cap->lines()[0].target, "murel_whisper");
    EXPECT_EQ(cap->lines()[0].message, "the voice detector failed graph failed");
    fake->error = std::nullopt;
    cap->clear();
    e->speech_spans(std::vector<float>(16000, 0.0f));
    ASSERT_EQ(cap->lines().size(), 1u);
    // Without an error text the message still ends with the space.
    EXPECT_EQ(cap->lines()[0].message, "the voice detector failed ");
    e.reset();
}
