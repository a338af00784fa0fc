/*
 * Tests the dictation job helpers against a scripted recognizer and a fake clock. The helpers
 * covered are the recognition time limit, piecewise recognition of long audio, the threaded
 * recognition job with its time limit and stop signal, and the language guard for phrases. Also
 * covered are phrase settings built from earlier text, the speech detector's decision,
 * tail-sentence verification and dropping the last sentence. Each case builds a fresh Fixture, so
 * no scripted replies or shared results carry over between cases. Tests that block the engine open
 * their Gate before returning, so the job thread can finish.
 */
#include "core/dictation/jobs.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "scripted.h"

namespace murel::core {
namespace {

using namespace testing;
using whisper::EngineError;
using whisper::Segment;
using Result = std::expected<whisper::Transcript, EngineError>;

// Bundles a scripted recognizer, a fake clock and the dictation state built from them, so each
// test controls the replies, time and shared results.
struct Fixture {
    std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    SharedState shared;

    // The language list defaults to English only, which acts as a fixed language; an empty list
    // means automatic detection. A null starter leaves the choice of thread starter to
    // make_dictation_shared.
    explicit Fixture(std::optional<std::vector<std::string>> languages = std::vector<std::string>{"en"},
                     ThreadStarter starter = nullptr) {
        DictationConfig config = default_config();
        config.languages = std::move(languages);
        shared = make_dictation_shared(recognizer, std::move(config), clock, std::move(starter));
    }
};

// Wraps loud test audio in the shared, immutable buffer form that the job functions take.
SharedAudio audio_of(double seconds) { return std::make_shared<const std::vector<float>>(loud(seconds)); }

// The limit is half the audio length at 16000 samples per second, but never below the given
// minimum. For example, 41 s of samples gives 20.5 s, and 1,600,001 samples gives 100.0000625 s,
// so the limit is 50,000,031,250 ns.
TEST(RecognitionTimeout, HalfTheAudioButNeverBelowTheMinimum) {
    struct Case {
        std::uint64_t samples;
        Duration expected;
    };
    const Case cases[] = {
        {0, 20s},
        {16000 * 40, 20s},  // half of 40 s is exactly the minimum
        {16000 * 41, 20500ms},
        {16000 * 100, 50s},  // a 100 s piece waits up to 50 s
        {1'600'001, Duration(50'000'031'250)},  // nanosecond precision
    };
    for (const auto& c : cases) EXPECT_EQ(recognition_timeout(c.samples, 20s), c.expected) << c.samples;
    // One second of audio halves to 0.5 s, which is below the 2 s minimum, so the minimum wins.
    EXPECT_EQ(recognition_timeout(16000, 2s), 2s);
}

// Audio up to 30 s goes to the engine in one call, and the reported language is normalised.
TEST(Recognize, ThirtySecondsAreOneRequest) {
    Fixture f(std::vector<std::string>{});
    f.recognizer->push_text("whole", " EN ");
    auto audio = loud(30.0);
    auto result = recognize(*f.recognizer, audio, f.shared->settings, {}, *f.clock);
    ASSERT_TRUE(result);
    EXPECT_EQ(f.recognizer->call_count(), 1u);
    EXPECT_EQ(f.recognizer->calls()[0].samples.size(), audio.size());
    EXPECT_EQ(result->language, "en");  // trimmed and lower-cased
}

// Just over 30 s is split into two pieces that together cover every sample, with the first piece
// at most 28 s long. The second request carries the first piece's text as its prompt and the first
// piece's language, lower-cased. The second piece's segment times are moved later by the first
// piece's length.
TEST(Recognize, LongerAudioGoesInPiecesWithContextLanguageAndShiftedTimes) {
    Fixture f(std::vector<std::string>{});  // automatic language
    f.recognizer->push([](const Call&, std::size_t) {
        return transcript("first part", "DE", {Segment{"first part", 0.0, 1.0, 0.1f, -0.2f}});
    });
    f.recognizer->push([](const Call&, std::size_t) {
        return transcript("second part", "fr", {Segment{"second part", 0.5, 1.5, 0.1f, -0.2f}});
    });
    auto audio = loud(30.1);
    std::vector<float> progress;
    auto result = recognize(*f.recognizer, audio, f.shared->settings, [&](float p) { progress.push_back(p); }, *f.clock);
    ASSERT_TRUE(result);

    const auto calls = f.recognizer->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].samples.size() + calls[1].samples.size(), audio.size());
    EXPECT_LE(calls[0].samples.size(), 28u * 16000u);
    EXPECT_EQ(calls[0].request.language, std::nullopt);
    EXPECT_EQ(calls[0].request.prompt, std::nullopt);
    EXPECT_EQ(calls[1].request.language, "de");  // the first piece's language for the rest
    EXPECT_EQ(calls[1].request.prompt, "first part");

    EXPECT_EQ(result->text, "first part second part");
    EXPECT_EQ(result->language, "de");
    ASSERT_EQ(result->segments.size(), 2u);
    const double first_seconds = calls[0].samples.size() / 16000.0;
    EXPECT_DOUBLE_EQ(result->segments[1].start, 0.5 + first_seconds);
    EXPECT_DOUBLE_EQ(result->segments[1].end, 1.5 + first_seconds);

    // Progress is reported twice per piece. The first report is half of the first piece's share of
    // the audio, the second is that full share, and the last report reaches 1.0.
    ASSERT_EQ(progress.size(), 4u);
    const double share = first_seconds / 30.1;
    EXPECT_NEAR(progress[0], 0.5 * share, 1e-5);
    EXPECT_NEAR(progress[1], share, 1e-5);
    EXPECT_NEAR(progress[3], 1.0, 1e-5);
}

// 61 s of audio would need more than two pieces, but the error on the second piece stops the work,
// so no third call is made.
TEST(Recognize, AFailingPieceEndsTheRecognition) {
    Fixture f(std::vector<std::string>{});
    f.recognizer->push_text("first");
    f.recognizer->push_error("the audio is too long");
    auto audio = loud(61.0);
    auto result = recognize(*f.recognizer, audio, f.shared->settings, {}, *f.clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EngineError::failed("the audio is too long"));
    EXPECT_EQ(f.recognizer->call_count(), 2u);
}

// Each case checks how one kind of job outcome is mapped into a RecognitionError. An exception in
// the engine call and a thread that cannot start both become engine failures with fixed messages.
TEST(SpawnRecognizer, AnswersAndFailuresOfTheJob) {
    struct Case {
        const char* name;
        std::function<Result(const Call&, std::size_t)> reply;
        bool refuse_thread;
        std::optional<RecognitionError> expected;
    };
    const Case cases[] = {
        {"transcript", [](const Call&, std::size_t) -> Result { return transcript("ok"); }, false, std::nullopt},
        {"engine error", [](const Call&, std::size_t) -> Result { return std::unexpected(EngineError::failed("boom")); },
         false, RecognitionError::engine_failure(EngineError::failed("boom"))},
        {"job thread dies", [](const Call&, std::size_t) -> Result { throw std::runtime_error("died"); }, false,
         RecognitionError::engine_failure(EngineError::failed("the speech engine stopped unexpectedly"))},
        {"no thread", [](const Call&, std::size_t) -> Result { return transcript("never"); }, true,
         RecognitionError::engine_failure(EngineError::failed("could not start a recognition thread"))},
    };
    for (const auto& c : cases) {
        ThreadStarter starter;
        // A default-constructed std::thread is not joinable, which stands for a starter that could
        // not create the thread. In that case the engine is never called.
        if (c.refuse_thread) starter = [](std::string, std::function<void()>) { return std::thread(); };
        Fixture f(std::vector<std::string>{"en"}, starter);
        f.recognizer->push(c.reply);
        auto result = spawn_recognizer(*f.shared, audio_of(1.0), f.shared->settings, {}, 20s);
        if (c.expected) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.expected) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->text, "ok");
        }
        EXPECT_EQ(f.recognizer->call_count(), c.refuse_thread ? 0u : 1u) << c.name;
    }
}

// The job waits on the fake clock. At 19 s it is still pending, and at 20 s it gives up with
// timed_out while the engine is still blocked.
TEST(SpawnRecognizer, GivesUpAfterTheWaitAndDropsTheLateAnswer) {
    Fixture f;
    auto gate = std::make_shared<Gate>();
    f.recognizer->push([gate](const Call&, std::size_t) -> Result {
        gate->wait();
        return transcript("late");
    });
    auto pending = std::async(std::launch::async, [&] { return spawn_recognizer(*f.shared, audio_of(1.0), f.shared->settings, {}, 20s); });
    // Waiting until the job is blocked on the clock ensures the advances below are seen by its
    // wait rather than passing before it starts.
    ASSERT_TRUE(f.clock->await_waiters());
    f.clock->advance(19s);
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    f.clock->advance(1s);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RecognitionError::timed_out());
    // Releases the abandoned engine call so its thread can finish after the test's checks.
    gate->open();
}

// Every request carries the job's stop: clear while the caller waits, set once the caller has
// given up on it or the dictation was cancelled, so the engine ends the recognition early.
TEST(SpawnRecognizer, TheEngineIsToldWhenTheJobIsGivenUp) {
    struct Case {
        const char* what;
        bool cancel;  // else the wait runs out
    } cases[] = {{"time limit", false}, {"cancelled dictation", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto gate = std::make_shared<Gate>();
        // The promise hands the request's stop function out of the engine thread, so the test can
        // query it while the engine call is still blocked.
        auto asked = std::make_shared<std::promise<whisper::StopFn>>();
        f.recognizer->push([gate, asked](const Call& call, std::size_t) -> Result {
            asked->set_value(call.request.stop);
            gate->wait();
            return transcript("late");
        });
        auto pending = std::async(std::launch::async, [&] { return spawn_recognizer(*f.shared, audio_of(1.0), f.shared->settings, {}, 20s); });
        const whisper::StopFn stop = asked->get_future().get();
        ASSERT_TRUE(stop);
        EXPECT_FALSE(stop());
        if (c.cancel) {
            // Setting the flag alone must make the stop function report true, without any clock
            // advance.
            f.shared->cancelled = true;
        } else {
            ASSERT_TRUE(f.clock->await_waiters());
            f.clock->advance(20s);
            EXPECT_EQ(pending.get().error(), RecognitionError::timed_out());
        }
        EXPECT_TRUE(stop());
        gate->open();
        // In the cancel case the job result is only collected after the engine returns; its value
        // is not checked here.
        if (c.cancel) pending.get();
    }
}

// A job that timed out keeps the engine busy until it returns. The next job of the dictation must
// get its whole time once the engine is free, instead of timing out behind the stuck one.
TEST(SpawnRecognizer, ATimedOutJobDoesNotUseUpTheNextJobsTime) {
    Fixture f;
    auto gate = std::make_shared<Gate>();
    // The first reply blocks until the gate opens, so the first job times out and leaves the
    // engine busy.
    f.recognizer->push([gate](const Call&, std::size_t) -> Result {
        gate->wait();
        return transcript("stuck");
    });
    auto clock = f.clock;
    // The second reply moves the fake clock 15 s forward itself, standing for the engine's own
    // work time on this job.
    f.recognizer->push([clock](const Call&, std::size_t) -> Result {
        clock->advance(15s);  // the engine needs 15 s for this one
        std::this_thread::sleep_for(50ms);
        return transcript("second");
    });

    auto first = std::async(std::launch::async, [&] { return spawn_recognizer(*f.shared, audio_of(1.0), f.shared->settings, {}, 20s); });
    ASSERT_TRUE(f.clock->await_waiters());
    f.clock->advance(20s);
    ASSERT_FALSE(first.get());

    auto second = std::async(std::launch::async, [&] { return spawn_recognizer(*f.shared, audio_of(1.0), f.shared->settings, {}, 20s); });
    ASSERT_TRUE(f.clock->await_waiters());
    // By now the second job has waited 15 s for the engine, and its call takes another 15 s. That
    // is 30 s since it started, so it only succeeds if its 20 s limit counts from when the engine
    // became free.
    f.clock->advance(15s);  // the stuck recognition returns 15 s later
    gate->open();
    auto result = second.get();
    ASSERT_TRUE(result) << "the second job timed out behind the first";
    EXPECT_EQ(result->text, "second");
}

// If the first call never returns, the second job times out after its 20 s. It never reaches the
// engine, so the call count stays at one.
TEST(SpawnRecognizer, AnEngineThatStaysStuckTimesTheNextJobOutWithoutQueueingMore) {
    Fixture f;
    auto gate = std::make_shared<Gate>();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    f.recognizer->push([gate, entered](const Call&, std::size_t) -> Result {
        entered->store(true);
        gate->wait();
        return transcript("stuck");
    });
    auto first = std::async(std::launch::async, [&] { return spawn_recognizer(*f.shared, audio_of(1.0), f.shared->settings, {}, 20s); });
    while (!entered->load()) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(f.clock->await_waiters());
    f.clock->advance(20s);
    ASSERT_FALSE(first.get());
    auto second = std::async(std::launch::async, [&] { return spawn_recognizer(*f.shared, audio_of(1.0), f.shared->settings, {}, 20s); });
    ASSERT_TRUE(f.clock->await_waiters());
    f.clock->advance(20s);
    auto result = second.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RecognitionError::timed_out());
    EXPECT_EQ(f.recognizer->call_count(), 1u);
    gate->open();
}

// Checks the language guard. When the detected language lies outside the list, the phrase runs
// again in a forced language: the recent language if it is in the list, otherwise the list's first
// entry. A phrase of 1.5 s with a recent language is asked in that language straight away, while
// one of 2.0 s is detected again. A fixed language, or no list, gives one run, and the recent
// language is left alone.
TEST(RecognizePhrase, LanguageGuardOfALanguageList) {
    using Languages = std::vector<std::string>;
    using Opt = std::optional<std::string>;
    struct Case {
        const char* name;
        Languages languages;
        Opt fixed;
        Opt recent;
        double seconds;
        std::vector<Opt> replies;  // language each run reports
        std::vector<Opt> requested;  // language of each request
        Opt result_language;
        Opt recent_after;
    };
    const Case cases[] = {
        {"accepted from the list", {"ru", "en"}, {}, {}, 3.0, {"en"}, {std::nullopt}, "en", "en"},
        {"outside the list: first of the list", {"ru", "en"}, {}, {}, 3.0, {"uk", "ru"}, {std::nullopt, "ru"}, "ru", "ru"},
        {"outside the list: the recent one", {"ru", "en"}, {}, "en", 3.0, {"uk", "en"}, {std::nullopt, "en"}, "en", "en"},
        {"short phrase in the recent language", {"de", "en"}, {}, "de", 1.5, {"de"}, {"de"}, "de", "de"},
        {"long phrase detects again", {"de", "en"}, {}, "de", 2.0, {"en"}, {std::nullopt}, "en", "en"},
        {"no language reported", {"ru", "en"}, {}, {}, 3.0, {std::nullopt}, {std::nullopt}, std::nullopt, std::nullopt},
        {"retry without a language gets the forced one", {"ru", "en"}, {}, {}, 3.0, {"uk", std::nullopt},
         {std::nullopt, "ru"}, "ru", "ru"},
        {"reported code is cleaned", {"ru", "en"}, {}, {}, 3.0, {" EN "}, {std::nullopt}, "en", "en"},
        {"fixed language: one run", {"ru", "en"}, "ru", {}, 3.0, {"uk"}, {"ru"}, "uk", std::nullopt},
        {"no list: one run", {}, {}, {}, 3.0, {"uk"}, {std::nullopt}, "uk", std::nullopt},
    };
    for (const auto& c : cases) {
        Fixture f;
        RecognitionSettings settings = f.shared->settings;
        settings.languages = c.languages;
        settings.language = c.fixed;
        // Seeds the recent language that the guard may use as the forced choice and that it
        // updates from the result.
        f.shared->results.lock()->recent_language = c.recent;
        for (const auto& language : c.replies) f.recognizer->push_text("words", language);
        auto result = recognize_phrase(*f.shared, audio_of(c.seconds), settings, {});
        ASSERT_TRUE(result) << c.name;
        const auto calls = f.recognizer->calls();
        ASSERT_EQ(calls.size(), c.requested.size()) << c.name;
        for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].request.language, c.requested[i]) << c.name;
        EXPECT_EQ(result->language, c.result_language) << c.name;
        EXPECT_EQ(f.shared->results.lock()->recent_language, c.recent_after) << c.name;
    }
}

// When the first run reports a language outside the list and the forced second run fails, that
// failure is returned rather than the first run's text.
TEST(RecognizePhrase, AFailedSecondRunIsTheAnswer) {
    Fixture f;
    RecognitionSettings settings = f.shared->settings;
    settings.languages = {"ru", "en"};
    settings.language.reset();
    f.recognizer->push_text("слова", "uk");
    f.recognizer->push_error("second run failed");
    auto result = recognize_phrase(*f.shared, audio_of(3.0), settings, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RecognitionError::engine_failure(EngineError::failed("second run failed")));
}

// Context is the earlier texts joined with a space. The limit keeps only that many trailing words,
// so a limit of 2 gives "are you?", and a limit of 0 gives no context. Trailing dots are stripped,
// so "Wait..." becomes "Wait". A pinned language replaces the fixed one, and the language list
// passes through unchanged.
TEST(PhraseSettings, ContextFromEarlierTextsAndThePinnedLanguage) {
    struct Case {
        std::vector<std::string> texts;
        std::optional<std::size_t> limit;
        std::optional<std::string> pinned;
        std::optional<std::string> context;
        std::optional<std::string> language;
    };
    const std::vector<std::string> two = {"Hello world.", "How are you?"};
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt, std::nullopt, "en"},
        {two, std::nullopt, std::nullopt, "Hello world. How are you?", "en"},
        {two, 2, std::nullopt, "are you?", "en"},
        {two, 10, std::nullopt, "Hello world. How are you?", "en"},
        {two, 0, std::nullopt, std::nullopt, "en"},
        {{"Wait..."}, std::nullopt, std::nullopt, "Wait", "en"},
        {two, 0, "de", std::nullopt, "de"},
    };
    Fixture f;  // fixed language en
    for (const auto& c : cases) {
        PhraseResults results;
        results.texts = c.texts;
        results.pinned_language = c.pinned;
        const auto settings = phrase_settings(results, f.shared->settings, c.limit);
        EXPECT_EQ(settings.context, c.context);
        EXPECT_EQ(settings.language, c.language);
        EXPECT_EQ(settings.languages, f.shared->settings.languages);
    }
}

// The decision's variant index tells what happened: 0 means no detector ran, 1 means it found no
// speech, and 2 means it found speech. The shared flags record the same outcome.
TEST(SpeechDecision, NotesWhatTheDetectorFound) {
    struct Case {
        std::optional<std::vector<whisper::SpeechSpan>> spans;
        int kind;  // 0 no detector, 1 no speech, 2 speech
        bool detector_ran;
        bool speech_found;
    };
    const Case cases[] = {
        {std::nullopt, 0, false, false},
        {std::vector<whisper::SpeechSpan>{}, 1, true, false},
        {std::vector<whisper::SpeechSpan>{{0.5, 1.0}}, 2, true, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.recognizer->spans = [&](std::span<const float>) { return c.spans; };
        const auto audio = loud(2.0);
        const auto decision = speech_decision(*f.shared, audio);
        EXPECT_EQ(static_cast<int>(decision.index()), c.kind);
        const auto results = f.shared->results.lock();
        EXPECT_EQ(results->detector_ran, c.detector_ran);
        EXPECT_EQ(results->speech_found, c.speech_found);
    }
    // Speech once found stays found.
    Fixture f;
    // After one call finds speech, a later call that finds none must not clear speech_found.
    f.recognizer->spans = [](std::span<const float>) { return std::vector<whisper::SpeechSpan>{{0.5, 1.0}}; };
    speech_decision(*f.shared, loud(2.0));
    f.recognizer->spans = [](std::span<const float>) { return std::vector<whisper::SpeechSpan>{}; };
    speech_decision(*f.shared, loud(2.0));
    EXPECT_TRUE(f.shared->results.lock()->speech_found);
}

// The last sentence is checked by a second run over the audio. It is kept if that run repeats it
// with a segment inside the detected speech, or if the run fails. It is dropped if the run hears
// other words, or if its segment (1.95 to 2.0 s) lies outside the 0.2 to 1.8 s span.
TEST(VerifyTail, KeepsOrDropsTheSuspectSentence) {
    const std::string text = "We ship today. Thank you very much for listening.";
    const std::string sentence = "Thank you very much for listening.";
    struct Case {
        const char* name;
        std::function<Result(const Call&, std::size_t)> reply;
        std::string expected;
    };
    const Case cases[] = {
        {"confirmed and backed",
         [](const Call&, std::size_t) -> Result {
             return transcript("Thank you very much for listening.", "en",
                               {Segment{"Thank you very much for listening.", 0.3, 1.7, 0.1f, -0.3f}});
         },
         text},
        {"second run hears something else",
         [](const Call&, std::size_t) -> Result {
             return transcript("Totally different words here.", "en", {Segment{"Totally different words here.", 0.3, 1.7, 0.1f, -0.3f}});
         },
         "We ship today."},
        {"confirmed but its segment lies outside the speech",
         [](const Call&, std::size_t) -> Result {
             return transcript("Thank you very much for listening.", "en",
                               {Segment{"Thank you very much for listening.", 1.95, 2.0, 0.1f, -0.3f}});
         },
         "We ship today."},
        {"second run fails", [](const Call&, std::size_t) -> Result { return std::unexpected(EngineError::failed("x")); },
         text},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.recognizer->push(c.reply);
        auto audio = audio_of(2.0);
        FilteredSpeech filtered{*audio, {{0.2, 1.8}}};
        EXPECT_EQ(verify_tail(*f.shared, sentence, text, audio, filtered, "en"), c.expected) << c.name;
    }
}

// The check run gets no prompt even when earlier texts exist, and it gets no progress callback.
// Its language is the given one, unless a pinned language exists, which takes priority. Without
// filtered speech, it receives the whole audio.
TEST(VerifyTail, RunsWithoutContextInThePinnedOrGivenLanguage) {
    Fixture f(std::vector<std::string>{});  // automatic language
    {
        auto results = f.shared->results.lock();
        results->texts = {"Earlier text."};
    }
    auto audio = audio_of(1.0);
    verify_tail(*f.shared, "Bye.", "Bye.", audio, std::nullopt, "es");
    {
        auto results = f.shared->results.lock();
        results->pinned_language = "de";
    }
    verify_tail(*f.shared, "Bye.", "Bye.", audio, std::nullopt, "es");
    const auto calls = f.recognizer->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].request.language, "es");
    EXPECT_EQ(calls[0].request.prompt, std::nullopt);
    EXPECT_FALSE(calls[0].with_progress);
    EXPECT_EQ(calls[1].request.language, "de");
    EXPECT_EQ(calls[0].samples, *audio);
}

// Only the final sentence is removed. Text without a closing mark counts as one sentence, so
// nothing is left of it.
TEST(DropLastSentence, RemovesTheLastSentenceOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"One. Two. Three.", "One. Two."},
        {"Only one.", ""},
        {"", ""},
        {"Block A. Floor two. Thanks.", "Block A. Floor two."},
        {"No mark at the end", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(drop_last_sentence(in), out) << in;
}

}  // namespace
}  // namespace murel::core
