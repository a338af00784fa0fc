/*
 * Tests phrase_worker, which reads phrases from a channel on its own thread, recognises each one,
 * and records text, seconds, failures and the pinned language in the shared results. Each
 * WorkerRig starts the worker on a channel, sends audio, then closes the sender and joins. Closing
 * the channel is the signal the worker ends on, so results are read only after the join. A
 * scripted recognizer and a fake clock drive the replies, detector spans and time limits.
 * record_phrase is also tested for when it publishes progress.
 */
#include "core/dictation/phrases.h"

#include <gtest/gtest.h>

#include "core/dictation/jobs.h"
#include "scripted.h"

namespace murel::core {
namespace {

using namespace testing;
using Result = std::expected<whisper::Transcript, whisper::EngineError>;

// Owns the sending end of the phrase channel and the worker thread. ended_normally is shared with
// the worker so tests can see that it returned normally once the channel closed.
struct WorkerRig {
    std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    SharedState shared;
    Sender<Phrase> phrases;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended_normally = std::make_shared<std::atomic<bool>>(false);

    explicit WorkerRig(DictationConfig config = default_config()) {
        shared = make_dictation_shared(recognizer, std::move(config), clock);
    }
    // Must be called after the replies are scripted and before any send. The worker receives its
    // own copy of the shared state.
    void start() {
        auto [sender, receiver] = make_channel<Phrase>();
        phrases = std::move(sender);
        thread = std::thread([r = std::make_shared<Receiver<Phrase>>(std::move(receiver)), s = shared, ok = ended_normally] {
            phrase_worker(std::move(*r), s, ok);
        });
    }
    void send(Phrase phrase) { ASSERT_TRUE(phrases.send(std::move(phrase))); }
    // Resetting the sender closes the channel, which lets the worker drain what is queued and
    // return. The destructor repeats this, so a failed assertion does not leave the thread
    // running.
    void close_and_join() {
        phrases.reset();
        if (thread.joinable()) thread.join();
    }
    ~WorkerRig() { close_and_join(); }
};

DictationConfig config_with(std::optional<std::vector<std::string>> languages) {
    DictationConfig config = default_config();
    config.languages = std::move(languages);
    return config;
}

// Phrases are recognised in sending order, each after the previous one. The second request's
// prompt is the first phrase's text, and phrase calls run without a progress callback.
TEST(PhraseWorker, RecognisesPhrasesInOrderWithEarlierTextAsContext) {
    WorkerRig rig(config_with(std::vector<std::string>{}));
    rig.recognizer->push_text("First phrase.", "en");
    rig.recognizer->push_text("Second phrase.", "en");
    rig.start();
    rig.send(loud(3.0));
    rig.send(loud(2.0));
    rig.close_and_join();
    EXPECT_TRUE(rig.ended_normally->load());
    const auto results = rig.shared->results.lock();
    EXPECT_EQ(results->texts, (std::vector<std::string>{"First phrase.", "Second phrase."}));
    EXPECT_EQ(results->phrase_seconds, (std::vector<double>{3.0, 2.0}));
    EXPECT_DOUBLE_EQ(results->done_seconds, 5.0);
    const auto calls = rig.recognizer->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].request.prompt, std::nullopt);
    EXPECT_EQ(calls[1].request.prompt, "First phrase.");
    EXPECT_FALSE(calls[0].with_progress);
}

// When the detector finds no speech, the engine is not called. The phrase's seconds still count as
// done, but no text is recorded.
TEST(PhraseWorker, APhraseWithoutSpeechAddsItsSecondsOnly) {
    WorkerRig rig;
    rig.recognizer->spans = [](std::span<const float>) { return std::vector<whisper::SpeechSpan>{}; };
    rig.start();
    rig.send(quiet(1.5));
    rig.close_and_join();
    EXPECT_EQ(rig.recognizer->call_count(), 0u);
    const auto results = rig.shared->results.lock();
    EXPECT_TRUE(results->texts.empty());
    EXPECT_DOUBLE_EQ(results->done_seconds, 1.5);
    EXPECT_TRUE(results->detector_ran);
    EXPECT_FALSE(results->speech_found);
}

TEST(PhraseWorker, RecognisesOnlyTheSpeechTheDetectorKept) {
    WorkerRig rig;
    rig.recognizer->spans = [](std::span<const float>) { return std::vector<whisper::SpeechSpan>{{1.0, 2.0}}; };
    rig.recognizer->push_text("Kept.");
    rig.start();
    rig.send(loud(3.0));
    rig.close_and_join();
    const auto calls = rig.recognizer->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].samples.size(), 22400u);  // 0.8 s .. 2.2 s
    EXPECT_DOUBLE_EQ(rig.shared->results.lock()->done_seconds, 3.0);
}

// The first phrase blocks and times out after 20 s, and the second gets an engine error. Both
// count as failures, while the third phrase is still recognised.
TEST(PhraseWorker, AFailedOrTimedOutPhraseIsCountedAndTheNextOneStillRecognised) {
    WorkerRig rig;
    auto gate = std::make_shared<Gate>();
    rig.recognizer->push([gate](const Call&, std::size_t) -> Result {
        gate->wait();
        return transcript("too late");
    });
    rig.recognizer->push_error("broken");
    rig.recognizer->push_text("Third.");
    rig.start();
    rig.send(loud(1.0));
    // Ensures the worker is waiting on the first phrase's time limit before the clock is moved.
    ASSERT_TRUE(rig.clock->await_waiters());
    rig.clock->advance(20s);
    // Ensures the worker has stopped waiting on the clock before the next phrases are sent.
    ASSERT_TRUE(rig.clock->await_no_waiters());  // the worker gave up on the first phrase
    rig.send(loud(1.0));
    rig.send(loud(1.0));
    // The third phrase waits for the engine the first one still holds.
    ASSERT_TRUE(rig.clock->await_waiters());
    // Frees the engine, so the third phrase can run and the join can return.
    gate->open();
    rig.close_and_join();
    const auto results = rig.shared->results.lock();
    EXPECT_EQ(results->failures, 2u);
    EXPECT_EQ(results->texts, std::vector<std::string>{"Third."});
    EXPECT_EQ(results->phrase_seconds, std::vector<double>{1.0});  // failed phrases add no seconds
}

// Phrases sent after the cancel reach neither the detector nor the engine. The worker still ends
// normally.
TEST(PhraseWorker, AfterACancelQueuedPhrasesAreDroppedUnrecognised) {
    WorkerRig rig;
    rig.start();
    rig.shared->cancelled = true;
    rig.send(loud(1.0));
    rig.send(loud(1.0));
    rig.close_and_join();
    EXPECT_TRUE(rig.ended_normally->load());
    EXPECT_EQ(rig.recognizer->call_count(), 0u);
    EXPECT_EQ(rig.recognizer->span_calls(), 0u);
    EXPECT_TRUE(rig.shared->results.lock()->phrase_seconds.empty());
}

// The reply sets cancel while it is being recognised, so its text and seconds must not be
// recorded.
TEST(PhraseWorker, AnAnswerArrivingAfterACancelIsDropped) {
    WorkerRig rig;
    auto shared = rig.shared;
    rig.recognizer->push([shared](const Call&, std::size_t) -> Result {
        shared->cancelled = true;
        return transcript("Words.");
    });
    rig.start();
    rig.send(loud(1.0));
    rig.close_and_join();
    EXPECT_TRUE(rig.shared->results.lock()->texts.empty());
    EXPECT_TRUE(rig.shared->results.lock()->phrase_seconds.empty());
}

// In automatic mode, the first phrase that keeps text and reports a language becomes the pinned
// language, and later requests use it. A phrase cleaned away as a catalogue phrase does not pin,
// nor does a reply without a language. A language list, a fixed language, or pinning turned off
// leaves nothing pinned.
TEST(PhraseWorker, TheFirstPhraseThatSaysSomethingFixesTheLanguageInAutomaticMode) {
    using Opt = std::optional<std::string>;
    struct Reply {
        const char* text;
        Opt language;
    };
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> languages;
        bool pin;
        std::vector<Reply> replies;
        Opt pinned;
        Opt third_request_language;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"first phrase pins", std::vector<std::string>{}, true,
         {{"Hello there.", "en"}, {"Zweiter Satz.", "de"}, {"More.", "en"}}, "en", "en",
         {"Hello there.", "Zweiter Satz.", "More."}},
        // A catalogue phrase heard in silence is cleaned away; it must not decide the language.
        {"cleaned-away phrase does not pin", std::vector<std::string>{}, true,
         {{"Thank you for watching.", "ja"}, {"Hello there.", "en"}, {"More.", "en"}}, "en", "en",
         {"Hello there.", "More."}},
        {"no language reported does not pin", std::vector<std::string>{}, true,
         {{"Hello.", std::nullopt}, {"Hallo.", "de"}, {"More.", "de"}}, "de", "de", {"Hello.", "Hallo.", "More."}},
        {"language list pins nothing", std::vector<std::string>{"ru", "en"}, true,
         {{"Hello.", "en"}, {"Привет.", "ru"}, {"More.", "en"}}, std::nullopt, std::nullopt,
         {"Hello.", "Привет.", "More."}},
        {"fixed language pins nothing", std::vector<std::string>{"en"}, true,
         {{"Hello.", "en"}, {"Hi.", "en"}, {"More.", "en"}}, std::nullopt, "en", {"Hello.", "Hi.", "More."}},
        {"pinning switched off", std::vector<std::string>{}, false,
         {{"Hello.", "en"}, {"Hallo.", "de"}, {"More.", "en"}}, std::nullopt, std::nullopt,
         {"Hello.", "Hallo.", "More."}},
    };
    for (const auto& c : cases) {
        DictationConfig config = config_with(c.languages);
        config.pin_first_language = c.pin;
        WorkerRig rig(std::move(config));
        for (const auto& reply : c.replies) rig.recognizer->push_text(reply.text, reply.language);
        rig.start();
        for (int i = 0; i < 3; ++i) rig.send(loud(3.0));
        rig.close_and_join();
        const auto calls = rig.recognizer->calls();
        ASSERT_EQ(calls.size(), 3u) << c.name;
        EXPECT_EQ(calls[2].request.language, c.third_request_language) << c.name;
        const auto results = rig.shared->results.lock();
        EXPECT_EQ(results->pinned_language, c.pinned) << c.name;
        EXPECT_EQ(results->texts, c.texts) << c.name;
        EXPECT_EQ(results->phrase_seconds.size(), 3u) << c.name;
    }
}

// The phrase_fallback_count setting reaches every phrase request as its fallback_count, even when
// it is 0.
TEST(PhraseWorker, PhraseFallbackCountReplacesTheDecodingFallbacks) {
    DictationConfig config = default_config();
    config.phrase_fallback_count = 0;
    WorkerRig rig(std::move(config));
    rig.start();
    rig.send(loud(1.0));
    rig.close_and_join();
    ASSERT_EQ(rig.recognizer->call_count(), 1u);
    EXPECT_EQ(rig.recognizer->calls()[0].request.fallback_count, 0u);
}

// Progress stays at zero until finishing is set. It is then done seconds over total, so (2 + 3) /
// 10 gives 0.5. An empty text adds its seconds but not an entry in texts.
TEST(RecordPhrase, PublishesProgressOnlyWhileFinishing) {
    WorkerRig rig;
    rig.shared->results.lock()->total_seconds = 10.0;
    record_phrase(*rig.shared, "One.", 2.0);
    EXPECT_EQ(rig.shared->progress->load(), 0.0f);
    rig.shared->finishing = true;
    record_phrase(*rig.shared, "", 3.0);
    EXPECT_FLOAT_EQ(rig.shared->progress->load(), 0.5f);
    const auto results = rig.shared->results.lock();
    EXPECT_EQ(results->texts, std::vector<std::string>{"One."});
    EXPECT_EQ(results->phrase_seconds, (std::vector<double>{2.0, 3.0}));
}

}  // namespace
}  // namespace murel::core
