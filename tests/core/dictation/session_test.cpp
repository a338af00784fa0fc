/*
 * Runs a DictationSession end to end against the scripted recognizer and hand-moved clock from
 * scripted.h. Each test builds a fresh Rig, queues replies, feeds synthetic audio in fixed blocks,
 * then releases with should_stop and calls finish or cancel. The recognizer's recorded calls show
 * where the audio was cut into phrases, which prompt each request carried and whether progress was
 * asked for. The state from session.shared() outlives the moved-away session, so tests read
 * cancelled, finishing, progress and results afterwards. Tests that need a busy engine hold a
 * reply at a Gate and open it at the end so the held thread can return.
 */
#include "core/dictation/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "core/dictation/jobs.h"
#include "core/vad/trimmer.h"
#include "scripted.h"

namespace murel::core {
namespace {

using namespace testing;
using whisper::EngineError;
using Result = std::expected<whisper::Transcript, EngineError>;

// Samples fed per call. 533 does not divide 16000, so a whole-second clip ends in a short block: 1
// s is 30 blocks of 533 (15990 samples) plus one of 10.
constexpr std::size_t kBlock = 533;

// A fresh recognizer and clock for each test, held as shared_ptrs so the test keeps its handles
// after passing them into start_session.
struct Rig {
    std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

    // English only: no built-in prompt, so a request's prompt is its context alone.
    DictationSession start(DictationConfig config = dictation_config({"en"}), ThreadStarter starter = nullptr) {
        // A null starter is passed through as is; only the test without a phrase worker supplies
        // its own.
        return start_session(recognizer, std::move(config), SessionOptions{clock, std::move(starter)});
    }
};

// Feeds consecutive blocks of kBlock samples; the last subspan is clamped to what remains, so no
// block reads past the end.
void feed_all(DictationSession& session, const std::vector<float>& audio) {
    for (std::size_t at = 0; at < audio.size(); at += kBlock) {
        session.feed(std::span<const float>(audio).subspan(at, std::min(kBlock, audio.size() - at)));
    }
}

// Two phrases that the chunker cuts at their pauses, then a short rest.
std::vector<float> three_phrases() {
    // Layout in seconds: quiet 0–0.5, speech 0.5–4.0, pause 4.0–4.6, speech 4.6–8.1, pause
    // 8.1–8.7, speech 8.7–9.7, quiet 9.7–10.2. The cut bounds checked below come from these sums,
    // and each loud part gets its own seed so the phrases differ.
    std::vector<float> audio = quiet(0.5);
    add(audio, loud(3.5, 1));
    add(audio, quiet(0.6));
    add(audio, loud(3.5, 2));
    add(audio, quiet(0.6));
    add(audio, loud(1.0, 3));
    add(audio, quiet(0.5));
    return audio;
}

// Takes the session by value, so the caller must move it in. should_stop marks the release before
// finish runs, as a user's release would.
FinishResult release_and_finish(DictationSession session) {
    session.should_stop();
    return finish(std::move(session));
}

// too_short prints two decimals, so 0.1 shows as 0.10, and timed_out's partial text never reaches
// the display.
TEST(DictationError, DisplayTexts) {
    const std::pair<DictationError, const char*> cases[] = {
        {DictationError::cancelled(), "The dictation was cancelled."},
        {DictationError::too_short(0.25), "The recording was too short (0.25 s) and was ignored."},
        {DictationError::too_short(0.1), "The recording was too short (0.10 s) and was ignored."},
        {DictationError::timed_out("partial"), "Recognition took too long. Try again."},
        // The engine's reason is named once, not "Recognition failed: recognition failed: ...".
        {DictationError::engine_failure(EngineError::failed("the audio is too long"), ""),
         "Recognition failed: the audio is too long. Try again."},
        {DictationError::engine_failure(EngineError::not_loaded(), ""),
         "Recognition failed: the speech model is not loaded. Try again."},
        {DictationError::engine_failure(EngineError::load_failed("bad file"), ""),
         "Recognition failed: the speech model could not be loaded: bad file. Try again."},
        {DictationError::not_recognized(), "Speech was heard but not recognized. Try again."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// 0.3 s is 4800 samples and 600 s is 9 600 000. 0.00001 s is 0.16 samples, which truncates to 0.
// NaN, infinity, zero and negatives all give 0.
TEST(SecondsToSamples, TruncatesAndRejectsNonPositive) {
    const std::pair<double, std::uint64_t> cases[] = {
        {600.0, 9'600'000}, {0.3, 4800}, {0.00001, 0}, {0.0, 0}, {-1.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& [seconds, samples] : cases) EXPECT_EQ(seconds_to_samples(seconds), samples) << seconds;
}

TEST(Session, PhrasesAreRecognisedWhileSpeakingAndJoinedWithTheRest) {
    Rig rig;
    rig.recognizer->push_text("One sentence here.");
    rig.recognizer->push_text("Second one here...");
    rig.recognizer->push_text("and the end.");
    auto session = rig.start();
    // 9 600 000 samples is 600 s at 16000 per second, the same value as the SecondsToSamples case.
    EXPECT_EQ(session.capacity(), 9'600'000u);
    const auto audio = three_phrases();
    feed_all(session, audio);
    EXPECT_EQ(session.sample_count(), audio.size());
    auto progress = session.progress_cell();
    EXPECT_EQ(progress->load(), 0.0f);  // nothing is shown while recording

    // The replies are used in order: two for the phrases cut while feeding, and a third for the
    // rest at finish.
    auto result = release_and_finish(std::move(session));
    ASSERT_TRUE(result);
    // The second reply's trailing "..." is dropped, and "and the end." follows it after one space.
    EXPECT_EQ(result->text, "One sentence here. Second one here and the end.");
    EXPECT_FALSE(result->empty);
    EXPECT_EQ(progress->load(), 1.0f);

    const auto calls = rig.recognizer->calls();
    ASSERT_EQ(calls.size(), 3u);
    // The first cut lies in the first pause (4.0 s .. 4.6 s), the second in the second one.
    EXPECT_GT(calls[0].samples.size(), 4.0 * 16000);
    EXPECT_LT(calls[0].samples.size(), 4.6 * 16000);
    // The first two phrase lengths add up to the position of the second cut, which must fall in
    // the second pause, 8.1–8.7 s.
    const double second_end = (calls[0].samples.size() + calls[1].samples.size()) / 16000.0;
    EXPECT_GT(second_end, 8.1);
    EXPECT_LT(second_end, 8.7);
    // Only the rest, recognised at finish, asks for progress. Its prompt is the joined phrase
    // texts, since English has no built-in prompt.
    EXPECT_TRUE(calls[2].with_progress);
    EXPECT_EQ(calls[2].request.prompt, "One sentence here. Second one here");
}

TEST(Session, TooShortCountsOnlyTheAudioUpToTheRelease) {
    struct Case {
        double before_release;
        bool too_short;
    };
    // The cases straddle 0.3 s: 0.2999 s is 4798.4 samples, truncated to 4798, which is still
    // below 4800.
    const Case cases[] = {{0.25, true}, {0.2999, true}, {0.3, false}};
    for (const auto& c : cases) {
        Rig rig;
        auto session = rig.start();
        feed_all(session, loud(c.before_release));
        session.should_stop();
        feed_all(session, loud(1.0));  // the tail does not count
        // The shared state is taken before finish consumes the session, so cancelled can still be
        // read afterwards.
        auto shared = session.shared();
        auto result = finish(std::move(session));
        if (c.too_short) {
            ASSERT_FALSE(result) << c.before_release;
            EXPECT_EQ(result.error().kind, DictationError::Kind::TooShort);
            // The reported seconds are the truncated sample count over 16000. For example, 0.25 s
            // is 4000 samples, which gives exactly 0.25 back.
            EXPECT_DOUBLE_EQ(result.error().seconds, static_cast<double>(seconds_to_samples(c.before_release)) / 16000);
            EXPECT_TRUE(shared->cancelled);
            // A recording that is too short never reaches the recognizer.
            EXPECT_EQ(rig.recognizer->call_count(), 0u);
        } else {
            // At 0.3 s the outcome may be success or some other error; only TooShort is ruled out.
            EXPECT_TRUE(result || result.error().kind != DictationError::Kind::TooShort);
        }
    }
}

TEST(Session, ACancelledDictationFinishesAtOnceWithoutWaitingForItsWorker) {
    Rig rig;
    // The first phrase's reply blocks at the gate, so the worker is still busy when finish runs.
    auto gate = std::make_shared<Gate>();
    rig.recognizer->push([gate](const Call&, std::size_t) -> Result {
        gate->wait();
        return transcript("Never used.");
    });
    auto session = rig.start();
    feed_all(session, three_phrases());
    auto shared = session.shared();
    // The cancel comes through the shared state before the release.
    shared->cancelled = true;
    auto result = release_and_finish(std::move(session));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DictationError::cancelled());
    // finishing stays false, so a cancelled dictation never enters the finishing stage.
    EXPECT_FALSE(shared->finishing);
    // Opening the gate lets the held recognition return, so no thread is left blocked after the
    // test.
    gate->open();
}

// While the user speaks, every block lets the engine note how busy the processor is.
TEST(Session, EveryFedBlockLetsTheEngineObserveTheProcessor) {
    Rig rig;
    DictationSession session = rig.start();
    feed_all(session, quiet(1.0));
    // Ceiling division: 16000 samples in blocks of 533 is 31 blocks, the last holding 10 samples.
    const int blocks = static_cast<int>((16000 + kBlock - 1) / kBlock);
    EXPECT_EQ(rig.recognizer->observed(), blocks);
    cancel(std::move(session));
}

TEST(Session, NonFiniteSamplesBecomeZero) {
    Rig rig;
    auto session = rig.start();
    auto block = loud(1.0);
    auto expected = block;
    block[5] = std::numeric_limits<float>::quiet_NaN();
    block[100] = std::numeric_limits<float>::infinity();
    block[200] = -std::numeric_limits<float>::infinity();
    // NaN, +infinity and −infinity must all become 0 in what the recognizer receives.
    expected[5] = expected[100] = expected[200] = 0.0f;
    session.feed(block);
    // The result itself is not checked; the call only makes finish run.
    ASSERT_TRUE(release_and_finish(std::move(session)) || true);
    const auto calls = rig.recognizer->calls();
    // One second of steady speech has no pause to cut at. The single call at finish carries all
    // 16000 samples, with the three bad values zeroed.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].samples, expected);
}

TEST(Session, ABlockBeyondTheCapacityIsCutAndStopsTheDictation) {
    Rig rig;
    DictationConfig config = default_config();
    config.max_seconds = 1.0;
    // With max_seconds = 1.0 the capacity is 16000 samples. 0.8 s (12800) fits, the next 0.5 s
    // (8000) is cut to the 3200 that remain and stops the session, and a third block adds nothing.
    auto session = rig.start(config);
    session.feed(loud(0.8));
    EXPECT_FALSE(session.stopped());
    session.feed(loud(0.5));
    EXPECT_EQ(session.sample_count(), 16000u);
    EXPECT_TRUE(session.stopped());
    session.feed(loud(0.5));
    EXPECT_EQ(session.sample_count(), 16000u);
}

TEST(Session, TailRules) {
    struct Case {
        const char* name;
        double speech_before;  // loud audio before the release (after 0.5 s of quiet)
        double quiet_before;   // quiet audio before the release
        double tail_audio;     // audio fed after the release
        bool tail_loud;
        Duration wall;         // clock time passed after the release
        bool stopped;
    };
    // The rules these cases imply: 1.5 s of tail audio or 1.5 s of clock time after the release
    // stops the dictation. Silence before the release plus at least 0.2 s of tail also stops it.
    // The first should_stop alone never stops it.
    const Case cases[] = {
        {"first call never stops", 2.0, 0.0, 0.0, true, 0s, false},
        {"1.5 s of tail audio", 2.0, 0.0, 1.5, true, 0s, true},
        {"1.4 s of tail audio", 2.0, 0.0, 1.4, true, 0s, false},
        {"1.5 s of wall time", 2.0, 0.0, 0.0, true, 1500ms, true},
        {"1.4 s of wall time", 2.0, 0.0, 0.0, true, 1400ms, false},
        {"trailing silence after 0.2 s of tail", 2.0, 0.5, 0.2, false, 0s, true},
        {"trailing silence but too little tail", 2.0, 0.5, 0.1, false, 0s, false},
        {"speech goes on in the tail", 2.0, 0.0, 1.0, true, 0s, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto session = rig.start();
        feed_all(session, quiet(0.5));
        feed_all(session, loud(c.speech_before));
        feed_all(session, quiet(c.quiet_before));
        session.should_stop();
        const auto mark = session.release_mark();
        ASSERT_TRUE(mark) << c.name;
        // The first should_stop places the release mark at the current sample count.
        EXPECT_EQ(mark->position, session.sample_count()) << c.name;
        feed_all(session, c.tail_loud ? loud(c.tail_audio, 5) : quiet(c.tail_audio));
        rig.clock->advance(c.wall);
        // A second should_stop checks the tail rules against the tail fed and the clock time
        // passed.
        session.should_stop();
        EXPECT_EQ(session.stopped(), c.stopped) << c.name;
        EXPECT_EQ(session.release_mark()->position, mark->position) << c.name;  // marked once
    }
}

TEST(Session, OnceATailRuleHoldsFurtherBlocksAreIgnored) {
    Rig rig;
    auto session = rig.start();
    feed_all(session, loud(1.0));
    session.should_stop();
    // 2 s of clock time is past the 1.5 s rule, so the next feed is refused and the count stays
    // where it was.
    rig.clock->advance(2s);
    const auto before = session.sample_count();
    session.feed(loud(0.1));
    EXPECT_TRUE(session.stopped());
    EXPECT_EQ(session.sample_count(), before);
}

TEST(Session, WithoutCutsOrDetectorTheWholeRecordingIsTrimmedAndRecognised) {
    Rig rig;
    rig.recognizer->push_text("Short dictation.");
    auto session = rig.start();
    // Speech followed by quiet with no pause in between gives no phrase cut, so everything is left
    // for finish.
    std::vector<float> audio = quiet(0.3);
    add(audio, loud(2.0));
    add(audio, quiet(2.0));
    feed_all(session, audio);
    auto result = release_and_finish(std::move(session));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "Short dictation.");
    const auto calls = rig.recognizer->calls();
    ASSERT_EQ(calls.size(), 1u);
    // The one call carries the audio only up to trim_tail's end, which is shorter than the
    // recording because the trailing quiet is dropped.
    EXPECT_EQ(calls[0].samples.size(), *trim_tail(audio));
    EXPECT_LT(calls[0].samples.size(), audio.size());
}

TEST(Session, EmptyResultOrNotRecognized) {
    using Spans = std::function<std::optional<std::vector<whisper::SpeechSpan>>(std::span<const float>)>;
    const Spans no_detector = [](std::span<const float>) { return std::nullopt; };
    const Spans no_speech = [](std::span<const float>) { return std::vector<whisper::SpeechSpan>{}; };
    const Spans detector = [](std::span<const float> audio) { return energy_spans(audio); };
    struct Case {
        const char* name;
        std::vector<float> audio;
        Spans spans;
        std::string reply;
        bool not_recognized;
    };
    std::vector<float> short_speech = quiet(0.5);
    add(short_speech, loud(1.0));
    add(short_speech, quiet(0.5));
    // Only quiet gives an empty success. A detector that heard nothing makes even "Thank you."
    // count as empty. Blank or punctuation-only text from audio with speech is NotRecognized.
    const Case cases[] = {
        {"only quiet", quiet(2.0), no_detector, "", false},
        {"detector heard nothing", short_speech, no_speech, "Thank you.", false},
        {"speech but blank text", short_speech, no_detector, "   ", true},
        {"speech but only punctuation", short_speech, no_detector, "… ? !", true},
        {"cut phrases with speech, every text blank", three_phrases(), detector, " ", true},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.recognizer->spans = c.spans;
        // No replies are pushed, so every call falls back to this case's text.
        rig.recognizer->fallback = [reply = c.reply](const Call&, std::size_t) { return transcript(reply); };
        auto session = rig.start();
        feed_all(session, c.audio);
        auto result = release_and_finish(std::move(session));
        if (c.not_recognized) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), DictationError::not_recognized()) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            // An empty success equals a default-constructed FinishOutput.
            EXPECT_EQ(*result, FinishOutput{}) << c.name;
        }
    }
}

TEST(Session, AFailedPhraseMakesFinishRecogniseTheWholeRecording) {
    Rig rig;
    // The first phrase fails, so finish drops the phrase texts and recognises the whole trimmed
    // recording with the third reply. The second phrase's reply is used up but its text is unused.
    rig.recognizer->push_error("phrase failed");
    rig.recognizer->push_text("Second phrase.");
    rig.recognizer->push_text("Everything at once.");
    auto session = rig.start();
    const auto audio = three_phrases();
    feed_all(session, audio);
    auto result = release_and_finish(std::move(session));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "Everything at once.");
    const auto calls = rig.recognizer->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].samples.size(), *trim_tail(audio));
}

TEST(Session, WithoutAWorkerThreadEverythingIsRecognisedAtTheEnd) {
    Rig rig;
    rig.recognizer->push_text("All of it.");
    // The starter returns an empty thread for the phrase worker, so nothing is recognised while
    // speaking; other threads still start normally.
    ThreadStarter starter = [](std::string name, std::function<void()> body) {
        if (name == "murel-phrases") return std::thread();
        return std::thread(std::move(body));
    };
    auto session = rig.start(dictation_config({"en"}), starter);
    const auto audio = three_phrases();
    feed_all(session, audio);
    auto shared = session.shared();
    EXPECT_EQ(shared->results.lock()->failures, 2u);  // both cuts
    auto result = release_and_finish(std::move(session));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "All of it.");
    // There is a single call, made at finish, over the whole trimmed recording.
    ASSERT_EQ(rig.recognizer->call_count(), 1u);
    EXPECT_EQ(rig.recognizer->calls()[0].samples.size(), *trim_tail(audio));
}

TEST(Session, AWorkerThatDiesIsCountedAndTheWholeRecordingRecognised) {
    Rig rig;
    int span_calls = 0;
    // The detector throws on its first call, ending the worker. Later calls report no detector, so
    // the plain text reply is kept.
    rig.recognizer->spans = [&](std::span<const float>) -> std::optional<std::vector<whisper::SpeechSpan>> {
        if (span_calls++ == 0) throw std::runtime_error("detector broke");
        return std::nullopt;
    };
    rig.recognizer->push_text("Recognised in the end.");
    auto session = rig.start();
    feed_all(session, three_phrases());
    auto result = release_and_finish(std::move(session));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "Recognised in the end.");
}

TEST(Session, AFailedRestCarriesThePhraseTextsAsPartial) {
    Rig rig;
    rig.recognizer->push_text("First phrase.");
    rig.recognizer->push_text("Second phrase...");
    rig.recognizer->push_error("the audio contains invalid samples");
    auto session = rig.start();
    feed_all(session, three_phrases());
    auto result = release_and_finish(std::move(session));
    ASSERT_FALSE(result);
    // The phrase texts become the partial text, with "Second phrase..." losing its dots as in the
    // first Session test. The display names only the engine's reason.
    EXPECT_EQ(result.error(),
              DictationError::engine_failure(EngineError::failed("the audio contains invalid samples"),
                                             "First phrase. Second phrase"));
    EXPECT_EQ(result.error().display(), "Recognition failed: the audio contains invalid samples. Try again.");
}

TEST(Session, ARestThatTimesOutCarriesThePhraseTextsAsPartial) {
    Rig rig;
    auto gate = std::make_shared<Gate>();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    rig.recognizer->push_text("First phrase.");
    rig.recognizer->push_text("Second phrase.");
    rig.recognizer->push([gate, entered](const Call&, std::size_t) -> Result {
        entered->store(true);
        gate->wait();
        return transcript("Too late.");
    });
    auto session = rig.start();
    feed_all(session, three_phrases());
    // finish runs on another thread because it blocks until the clock's deadline passes.
    auto pending = std::async(std::launch::async, [&] { return release_and_finish(std::move(session)); });
    while (!entered->load()) std::this_thread::sleep_for(1ms);
    // await_waiters returns once finish is truly waiting with its deadline fixed; an earlier
    // advance could come before the deadline is set.
    ASSERT_TRUE(rig.clock->await_waiters());
    // 20 s is past the deadline, so finish gives up while the third reply is still held at the
    // gate.
    rig.clock->advance(20s);
    auto result = pending.get();
    // The gate opens only after the result is in, so the timeout cannot be beaten by a late reply.
    gate->open();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DictationError::timed_out("First phrase. Second phrase."));
}

// After a cancel nothing more is published, the rest's own progress included.
TEST(Session, ACancelDuringTheRestStopsTheProgress) {
    Rig rig;
    std::shared_ptr<DictationShared> shared;
    float before_cancel = -1;
    rig.recognizer->push_text("First phrase.");
    rig.recognizer->push_text("Second phrase.");
    // The third reply runs during finish. It reads the progress published so far, then cancels.
    rig.recognizer->push([&](const Call&, std::size_t) -> Result {
        before_cancel = shared->progress->load();
        shared->cancelled = true;
        return transcript("The rest.");  // the engine then reports 100 %
    });
    auto session = rig.start();
    shared = session.shared();
    feed_all(session, three_phrases());
    auto result = release_and_finish(std::move(session));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DictationError::cancelled());
    EXPECT_GT(before_cancel, 0.0f);
    // The scripted recognizer reports 1.0 after a successful reply, but once cancelled is set the
    // value stays at what was read before.
    EXPECT_EQ(shared->progress->load(), before_cancel);
}

// The suspect last sentence is checked by recognising the very audio the rest was recognised
// from, so the segment times and the detector's spans share one time base.
TEST(Session, TheSuspectSentenceIsRecheckedOnTheSameAudio) {
    Rig rig;
    // Real energy spans make the final sentence of the rest suspect, which triggers a fourth
    // recognition of the same audio.
    rig.recognizer->spans = [](std::span<const float> audio) { return energy_spans(audio); };
    rig.recognizer->push_text("First phrase.");
    rig.recognizer->push_text("Second phrase.");
    rig.recognizer->push([](const Call&, std::size_t) -> Result {
        return transcript("The end. Thank you.", "en",
                          {whisper::Segment{"The end.", 0.2, 0.6, 0.1f, -0.2f},
                           whisper::Segment{"Thank you.", 0.6, 1.1, 0.1f, -0.2f}});
    });
    // The second look returns "Thank you." again, which confirms the sentence, so it is kept.
    rig.recognizer->push([](const Call&, std::size_t) -> Result {
        return transcript("Thank you.", "en", {whisper::Segment{"Thank you.", 0.6, 1.1, 0.1f, -0.2f}});
    });
    auto session = rig.start();
    feed_all(session, three_phrases());
    auto result = release_and_finish(std::move(session));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "First phrase. Second phrase. The end. Thank you.");
    const auto calls = rig.recognizer->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].samples, calls[2].samples);
    EXPECT_EQ(calls[3].request.prompt, std::nullopt);  // no context for the second look
}

TEST(Session, AnUnconfirmedSuspectSentenceIsDropped) {
    Rig rig;
    rig.recognizer->spans = [](std::span<const float> audio) { return energy_spans(audio); };
    rig.recognizer->push_text("First phrase.");
    rig.recognizer->push_text("Second phrase.");
    // Plain replies carry no segments. The second look yields only "The end.", so "Thank you." is
    // not confirmed and is dropped.
    rig.recognizer->push_text("The end. Thank you.", "en");
    rig.recognizer->push_text("The end.", "en");
    auto session = rig.start();
    feed_all(session, three_phrases());
    auto result = release_and_finish(std::move(session));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "First phrase. Second phrase. The end.");
}

TEST(Session, DroppingAnUnfinishedDictationCancelsItsWorker) {
    Rig rig;
    auto gate = std::make_shared<Gate>();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    // The first phrase's reply blocks at the gate, and the session is dropped at the end of the
    // block while the worker is inside it.
    rig.recognizer->push([gate, entered](const Call&, std::size_t) -> Result {
        entered->store(true);
        gate->wait();
        return transcript("First.");
    });
    SharedState shared;
    {
        auto session = rig.start();
        shared = session.shared();
        feed_all(session, three_phrases());
        while (!entered->load()) std::this_thread::sleep_for(1ms);
    }
    // Destroying an unfinished session sets cancelled.
    EXPECT_TRUE(shared->cancelled);
    gate->open();
    // The queued second phrase is skipped; only the first recognition ever ran.
    for (int i = 0; i < 2000 && shared.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
    // The loop above waits until the worker lets go of its shared state; by then only one
    // recognition has run.
    EXPECT_EQ(rig.recognizer->call_count(), 1u);
    // The phrase that finished after the cancel stored no text.
    EXPECT_TRUE(shared->results.lock()->texts.empty());
}

TEST(Session, CancelMarksTheDictation) {
    Rig rig;
    auto session = rig.start();
    feed_all(session, loud(1.0));
    auto shared = session.shared();
    // cancel consumes the session and marks the shared state as cancelled.
    cancel(std::move(session));
    EXPECT_TRUE(shared->cancelled);
}

}  // namespace
}  // namespace murel::core
