/*
 * Drives finish_job and finisher_loop against a scripted recognizer, a fake clock and a recording
 * Ui. For each outcome it checks what text is inserted, which overlay and status calls are made
 * and in what order, what is logged, and that each job's cancel flag is taken out of the pending
 * list. FinisherRig builds a session from audio, feeds and stops it, registers its flag in pending
 * and wraps everything in a FinishJob; run then finishes that job on the calling thread. Tests
 * that involve deadlines or message expiries run the finisher on its own thread and move the fake
 * clock only once something waits on it.
 */
#include "app/controller/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../core/dictation/scripted.h"
#include "common/log_capture.h"
#include "doubles.h"

using namespace murel;
using namespace murel::app;
using namespace murel::app::testing;
using namespace std::chrono_literals;
using core::testing::FakeClock;
using core::testing::ScriptedRecognizer;

namespace {

// One insert_text call, as the rig received it.
struct Inserted {
    std::string text;
    InsertMethod method;
    WindowHandle target;
};

// Field order matters: previous_sink is filled by set_sink(logs) after logs exists, and the
// destructor puts it back, so each rig's log capture ends when the rig does.
struct FinisherRig {
    std::shared_ptr<RecordingUi> recorder = std::make_shared<RecordingUi>();
    UiHandle ui{recorder};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<log::CaptureSink> logs = std::make_shared<log::CaptureSink>();
    std::shared_ptr<log::Sink> previous_sink = log::set_sink(logs);
    PendingFinishes pending = make_pending_finishes();
    std::vector<Inserted> inserted;
    // The order of the calls the finisher makes for a text: Ui calls and the insertion.
    std::vector<std::string> order;
    FinisherServices services;

    FinisherRig() {
        services.clock = clock;
        // Records the text instead of putting it anywhere, and marks the insertion in order.
        services.insert_text = [this](const UiHandle&, const std::string& text, InsertMethod method, WindowHandle target) {
            inserted.push_back({text, method, target});
            order.push_back("insert");
        };
    }
    ~FinisherRig() { log::set_sink(previous_sink); }

    // Audio is fed in slices of 533 samples, with the last slice shorter, and should_stop then
    // ends the input. The cancel flag is both pushed onto pending and kept in the job. Window 7 is
    // the target, so tests can see it passed through unchanged.
    FinishJob job(const std::vector<float>& audio, InsertMethod method = InsertMethod::Paste) {
        auto session = core::start_session(recognizer, core::dictation_config({"en"}), core::SessionOptions{clock, nullptr});
        for (std::size_t at = 0; at < audio.size(); at += 533) {
            session.feed(std::span<const float>(audio).subspan(at, std::min<std::size_t>(533, audio.size() - at)));
        }
        session.should_stop();
        SharedFlag cancel = make_flag(false);
        pending->lock()->push_back(cancel);
        // The job's start is the fake clock's current time. Since nothing advances the clock in
        // most tests, durations measured from it come out as 0.00 s.
        return FinishJob{std::move(session), clock->now(), cancel, 7, method};
    }
    void run(FinishJob job) { finish_job(ui, pending, services, std::move(job)); }
    // Only message states, in order; progress and hidden states are dropped.
    std::vector<OverlayMessage> messages() const {
        std::vector<OverlayMessage> out;
        for (const auto& s : recorder->overlays()) {
            if (auto* m = as_message(s)) out.push_back(*m);
        }
        return out;
    }
};

// One second of loud audio and then 0.3 s of quiet: long enough not to be dropped as a short
// press, and ending in silence.
std::vector<float> speech(double seconds = 1.0) {
    auto audio = core::testing::loud(seconds);
    core::testing::add(audio, core::testing::quiet(0.3));
    return audio;
}

TEST(Finisher, ATextIsKeptHiddenInsertedWithItsSpaceThenRecorded) {
    FinisherRig rig;
    std::size_t ui_calls_at_insert = 0;
    auto insert = rig.services.insert_text;
    // The wrapper notes how many Ui calls were made before the text goes in. The later size check
    // then proves that exactly one call, the speed record, follows the insertion.
    rig.services.insert_text = [&](const UiHandle& ui, const std::string& text, InsertMethod method, WindowHandle target) {
        ui_calls_at_insert = rig.recorder->calls().size();
        insert(ui, text, method, target);
    };
    rig.recognizer->push_text("Hello there.");
    rig.run(rig.job(speech(), InsertMethod::Type));
    ASSERT_EQ(rig.inserted.size(), 1u);
    // "Hello there." is 12 characters; with the space added after the full stop it becomes the 13
    // that the log reports.
    EXPECT_EQ(rig.inserted[0].text, "Hello there. ");
    EXPECT_EQ(rig.inserted[0].method, InsertMethod::Type);
    EXPECT_EQ(rig.inserted[0].target, 7u);

    std::vector<std::string> calls;
    for (const auto& c : rig.recorder->calls()) {
        if (c.kind == UiCall::SetLast) calls.push_back("set_last:" + c.text);
        if (c.kind == UiCall::RecordSpeed) calls.push_back("record_speed");
        // Finishing states are left out, so the comparison covers only the order of the last text,
        // the hide and the speed record.
        if (c.kind == UiCall::Overlay && !std::holds_alternative<OverlayFinishing>(c.overlay))
            calls.push_back(std::string(overlay_mode(c.overlay)));
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"set_last:Hello there. ", "hidden", "record_speed"}));
    // Progress states come first, the hidden state last; the speed is recorded once the text is in.
    EXPECT_TRUE(std::holds_alternative<OverlayHidden>(rig.recorder->overlays().back()));
    ASSERT_EQ(rig.recorder->calls().size(), ui_calls_at_insert + 1);
    EXPECT_EQ(rig.recorder->calls().back().kind, UiCall::RecordSpeed);
    // The job's cancel flag was taken out of pending once the job ended.
    EXPECT_TRUE(rig.pending->lock()->empty());
    bool logged = false;
    for (const auto& line : rig.logs->lines()) {
        logged |= line.message.starts_with("recognized 13 chars in ") && line.target == "murel::controller";
    }
    EXPECT_TRUE(logged);
}

TEST(Finisher, OutcomesWithoutText) {
    struct Case {
        const char* name;
        std::vector<float> audio;
        std::function<void(ScriptedRecognizer&)> script;
        std::optional<OverlayMessage> message;
        const char* log;
    };
    // A text of only blanks counts as no speech. 0.1 s of loud audio with no trailing quiet is
    // logged as a 0.10 s press and shows nothing. An engine error becomes a problem message that
    // carries the error's text.
    const Case cases[] = {
        {"nothing heard", speech(), [](ScriptedRecognizer& r) { r.push_text("   "); },
         OverlayMessage{"No speech detected", ResultIcon::NoSpeech, false}, nullptr},
        {"too short", core::testing::loud(0.1), [](ScriptedRecognizer&) {}, std::nullopt, "press of 0.10 s ignored"},
        {"engine failure", speech(), [](ScriptedRecognizer& r) { r.push_error("boom"); },
         OverlayMessage{"Recognition failed: boom. Try again.", ResultIcon::Warning, true},
         "dictation failed: Recognition failed: boom. Try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinisherRig rig;
        c.script(*rig.recognizer);
        rig.run(rig.job(c.audio));
        EXPECT_TRUE(rig.inserted.empty());
        if (c.message) {
            ASSERT_EQ(rig.messages().size(), 1u);
            EXPECT_EQ(rig.messages()[0], *c.message);
        } else {
            EXPECT_TRUE(rig.messages().empty());
            EXPECT_TRUE(std::holds_alternative<OverlayHidden>(rig.recorder->overlays().back()));
        }
        if (c.log) {
            EXPECT_TRUE(rig.logs->contains(c.log));
        }
        // None of these outcomes keeps a last text or records a speed.
        for (const auto& call : rig.recorder->calls()) {
            EXPECT_NE(call.kind, UiCall::RecordSpeed);
            EXPECT_NE(call.kind, UiCall::SetLast);
        }
    }
}

// A dictation the controller ended with a message of its own (its input stopped sending): the
// message stays on screen, with no progress over it and no "No speech detected" after it; a text is
// still put in. The stop was no key release, and the log does not say it was.
TEST(Finisher, AJobEndedWithTheControllersMessageLeavesItOnScreen) {
    struct Case {
        const char* name;
        std::function<void(ScriptedRecognizer&)> script;
        std::vector<float> audio;
        std::optional<std::string> inserted;
    } cases[] = {
        {"speech", [](ScriptedRecognizer& r) { r.push_text("Hello there."); }, speech(), "Hello there. "},
        {"nothing heard", [](ScriptedRecognizer& r) { r.push_text("   "); }, speech(), std::nullopt},
        {"too short", [](ScriptedRecognizer&) {}, core::testing::loud(0.1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinisherRig rig;
        c.script(*rig.recognizer);
        FinishJob job = rig.job(c.audio);
        // Not released and with a message already shown: this marks a stop that the controller
        // made itself.
        job.released = false;
        job.message_shown = true;
        rig.run(std::move(job));
        // Not a single overlay call is made, not even finishing progress, so the controller's
        // message stays as it is.
        EXPECT_TRUE(rig.recorder->overlays().empty()) << overlay_mode(rig.recorder->overlays().front());
        EXPECT_EQ(rig.inserted.size(), c.inserted ? 1u : 0u);
        if (c.inserted && !rig.inserted.empty()) EXPECT_EQ(rig.inserted[0].text, *c.inserted);
        for (const auto& line : rig.logs->lines()) EXPECT_EQ(line.message.find("release"), std::string::npos) << line.message;
        // The log reads 0.00 s because the fake clock never moves between the stop and the end of
        // recognition.
        if (c.inserted) EXPECT_TRUE(rig.logs->contains("recognized 13 chars in 0.00 s after the stop"));
    }
}

// A failure after phrases were recognised still inserts them, without a speed record.
TEST(Finisher, AFailureAfterAPhraseInsertsThePartialText) {
    FinisherRig rig;
    rig.recognizer->push_text("First phrase.");
    rig.recognizer->push_error("the audio contains invalid samples");
    // Two loud stretches separated by 0.6 s of quiet lead to more than one recognition call. The
    // first scripted answer yields the text and the next one yields the error.
    std::vector<float> audio = core::testing::quiet(0.5);
    core::testing::add(audio, core::testing::loud(3.5, 1));
    core::testing::add(audio, core::testing::quiet(0.6));
    core::testing::add(audio, core::testing::loud(1.0, 3));
    core::testing::add(audio, core::testing::quiet(0.5));
    rig.run(rig.job(audio));
    ASSERT_EQ(rig.messages().size(), 1u);
    EXPECT_EQ(rig.messages()[0].text, "Recognition failed: the audio contains invalid samples. Try again.");
    ASSERT_EQ(rig.inserted.size(), 1u);
    EXPECT_EQ(rig.inserted[0].text, "First phrase. ");
    // The last Ui call keeps the partial text; the finisher stops there without recording a speed.
    EXPECT_EQ(rig.recorder->calls().back().kind, UiCall::SetLast);
    for (const auto& call : rig.recorder->calls()) EXPECT_NE(call.kind, UiCall::RecordSpeed);
}

// The failed outcomes of the finisher's table: what shows (a 3-second warning, or the overlay
// hidden), what is kept and inserted, and that no speed is ever recorded for them.
TEST(Finisher, FailedOutcomes) {
    // A recognition held up like an engine that does not return, until the deadline passes.
    struct Stall {
        std::shared_ptr<core::testing::Gate> gate = std::make_shared<core::testing::Gate>();
        std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
    };
    // Three loud stretches separated by quiet, so the stalling case gets its two scripted texts
    // and then reaches the call that blocks.
    std::vector<float> three_phrases = core::testing::quiet(0.5);
    core::testing::add(three_phrases, core::testing::loud(3.5, 1));
    core::testing::add(three_phrases, core::testing::quiet(0.6));
    core::testing::add(three_phrases, core::testing::loud(3.5, 2));
    core::testing::add(three_phrases, core::testing::quiet(0.6));
    core::testing::add(three_phrases, core::testing::loud(1.0, 3));
    core::testing::add(three_phrases, core::testing::quiet(0.5));
    std::vector<float> heard = core::testing::quiet(0.5);
    core::testing::add(heard, core::testing::loud(1.0));
    core::testing::add(heard, core::testing::quiet(0.5));

    struct Case {
        const char* name;
        std::vector<float> audio;
        std::function<void(ScriptedRecognizer&, const Stall&)> script;
        bool stalls = false;            // the rest's recognition runs into its deadline
        bool session_cancelled = false;  // the session was cancelled, the job's own flag was not
        std::optional<OverlayMessage> message;  // none: the overlay is hidden
        std::optional<std::string> inserted;
    };
    const OverlayMessage timed_out{"Recognition took too long. Try again.", ResultIcon::Warning, true};
    const OverlayMessage not_recognized{"Speech was heard but not recognized. Try again.", ResultIcon::Warning, true};
    const Case cases[] = {
        {"timed out after two phrases: the phrases are inserted", three_phrases,
         [](ScriptedRecognizer& r, const Stall& stall) {
             r.push_text("First phrase.");
             r.push_text("Second phrase.");
             // The third call marks that it has started, then blocks on the gate, which the test
             // opens only after the finisher has returned.
             r.push([stall](const core::testing::Call&, std::size_t)
                        -> std::expected<whisper::Transcript, whisper::EngineError> {
                 stall.entered->store(true);
                 stall.gate->wait();
                 return core::testing::transcript("Too late.");
             });
         },
         true, false, timed_out, "First phrase. Second phrase. "},
        {"speech heard but not recognized: nothing is inserted", heard,
         [](ScriptedRecognizer& r, const Stall&) {
             // The fallback answers every call with blanks, so speech is heard but nothing usable
             // is recognized.
             r.fallback = [](const core::testing::Call&, std::size_t) { return core::testing::transcript("   "); };
         },
         false, false, not_recognized, std::nullopt},
        {"a cancelled session: hidden", speech(), [](ScriptedRecognizer& r, const Stall&) { r.push_text("Hello."); },
         false, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinisherRig rig;
        Stall stall;
        c.script(*rig.recognizer, stall);
        FinishJob job = rig.job(c.audio);
        // Only the session's shared flag is set; job.cancel stays false.
        if (c.session_cancelled) job.session.shared()->cancelled.store(true);
        // The finisher gets its own thread because, in the stall case, it blocks until this thread
        // moves the clock.
        std::thread finisher([&rig, job = std::move(job)]() mutable { rig.run(std::move(job)); });
        if (c.stalls) {
            while (!stall.entered->load()) std::this_thread::yield();
            ASSERT_TRUE(rig.clock->await_waiters(1));
            rig.clock->advance(20s);
        }
        finisher.join();
        // The gate opens only after the join, so the finisher returned while the stalled call was
        // still blocked. Opening the gate lets that call end.
        stall.gate->open();

        if (c.inserted) {
            ASSERT_EQ(rig.inserted.size(), 1u);
            EXPECT_EQ(rig.inserted[0].text, *c.inserted);
            EXPECT_EQ(rig.recorder->calls().back().kind, UiCall::SetLast);
            EXPECT_EQ(rig.recorder->calls().back().text, *c.inserted);
        } else {
            EXPECT_TRUE(rig.inserted.empty());
            for (const auto& call : rig.recorder->calls()) EXPECT_NE(call.kind, UiCall::SetLast);
        }
        for (const auto& call : rig.recorder->calls()) EXPECT_NE(call.kind, UiCall::RecordSpeed);
        EXPECT_TRUE(rig.pending->lock()->empty());
        if (!c.message) {
            EXPECT_TRUE(rig.messages().empty());
            EXPECT_TRUE(std::holds_alternative<OverlayHidden>(rig.recorder->overlays().back()));
            for (const auto& line : rig.logs->lines()) EXPECT_FALSE(line.message.starts_with("dictation failed"));
            continue;
        }
        // The warning is not hidden by the finisher: it expires by itself after 3 s.
        ASSERT_EQ(rig.messages().size(), 1u);
        EXPECT_EQ(rig.messages()[0], *c.message);
        EXPECT_TRUE(rig.logs->contains("dictation failed: " + c.message->text));
        EXPECT_TRUE(as_message(rig.recorder->overlays().back()));
        // The warning's expiry waits on the fake clock: at 2999 ms the message is still the latest
        // overlay, and one more millisecond hides it.
        ASSERT_TRUE(rig.clock->await_waiters(1));
        rig.clock->advance(2999ms);
        EXPECT_TRUE(as_message(rig.recorder->overlays().back()));
        // Counted before the clock moves: the warning's own thread may hide it at once.
        const auto shown = rig.recorder->overlays().size();
        rig.clock->advance(1ms);
        // The hide is drawn from the expiry's thread, so the test waits for that call instead of
        // reading the list right away.
        ASSERT_TRUE(rig.recorder->wait_for_overlay_count(shown + 1));
        EXPECT_TRUE(std::holds_alternative<OverlayHidden>(rig.recorder->overlays().back()));
    }
}

// With the flag set before the run, at most finishing progress states appear. No message is shown,
// no text is inserted, and the flag still leaves pending.
TEST(Finisher, ACancelledJobShowsAndInsertsNothing) {
    FinisherRig rig;
    rig.recognizer->push_text("Hello.");
    auto job = rig.job(speech());
    job.cancel->store(true);
    rig.run(std::move(job));
    EXPECT_TRUE(rig.inserted.empty());
    for (const auto& s : rig.recorder->overlays()) EXPECT_TRUE(std::holds_alternative<OverlayFinishing>(s));
    EXPECT_TRUE(rig.pending->lock()->empty());
}

// Esc or quit while a dictation is being finished stops its recognition in the engine: the
// engine is told to stop soon after, so the next dictation does not wait behind it. The engine
// here answers only once told to stop, and the clock never moves, so no time limit ends the wait.
TEST(Finisher, EscOrQuitDuringFinishingStopsTheRecognition) {
    struct Case {
        const char* name;
        ControllerMessage message;
        std::vector<OverlayMessage> shown;
    };
    const Case cases[] = {
        {"Esc", ControllerMessage::Hotkey{KEY_CANCEL, std::nullopt}, {{"Cancelled", ResultIcon::Cancelled, false}}},
        {"quit", ControllerMessage::Quit{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinisherRig rig;
        // State shared between the recognition call and the test thread, always read and written
        // under its mutex.
        struct Engine {
            std::mutex mutex;
            std::condition_variable changed;
            bool entered = false;
            bool told = false;
            bool give_up = false;  // the test failed: let the recognition end
        };
        auto engine = std::make_shared<Engine>();
        // The first recognition signals that it has started, then re-checks the request's stop
        // callback every millisecond. It returns an error only once told to stop, or once give_up
        // is set.
        rig.recognizer->push([engine](const core::testing::Call& call, std::size_t)
                                 -> std::expected<whisper::Transcript, whisper::EngineError> {
            std::unique_lock lock(engine->mutex);
            engine->entered = true;
            engine->changed.notify_all();
            // The engine asks between its steps whether to go on.
            while (!engine->give_up && !(call.request.stop && call.request.stop()))
                engine->changed.wait_for(lock, 1ms);
            engine->told = !engine->give_up;
            engine->changed.notify_all();
            return std::unexpected(whisper::EngineError::failed("stopped"));
        });
        rig.recognizer->push_text("Next one.");

        // One channel carries jobs from the controller to the finisher loop; the other carries
        // messages to the controller.
        auto [to_finisher, jobs] = make_channel<FinishJob>();
        auto [to_controller, messages] = make_channel<ControllerMessage>();
        ControllerServices services;
        services.clock = rig.clock;
        Controller controller(ControllerStart{to_finisher, std::move(messages), {}, rig.ui, rig.pending, nullptr},
                              std::move(services));
        std::thread finisher([&rig, jobs = std::move(jobs)]() mutable {
            finisher_loop(FinisherStart{std::move(jobs), rig.ui, rig.pending}, rig.services);
        });
        // Sent straight to the loop. The job's flag sits in the same pending list the controller
        // was built with.
        to_finisher.send(rig.job(speech()));
        {
            std::unique_lock lock(engine->mutex);
            ASSERT_TRUE(engine->changed.wait_for(lock, 60s, [&] { return engine->entered; }));
        }
        // Clears the record, so the messages compared at the end are only those caused by Esc or
        // quit.
        rig.recorder->clear();
        controller_turn(controller, c.message);
        bool told;
        {
            std::unique_lock lock(engine->mutex);
            told = engine->changed.wait_for(lock, 60s, [&] { return engine->told; });
            // If the stop never came, give_up lets the engine thread return, so the test fails
            // instead of hanging.
            engine->give_up = !told;
        }
        // The next dictation, recorded after the cancel, is finished and inserted.
        to_finisher.send(rig.job(speech()));
        // Both senders are dropped, the test's and the one the controller holds, so finisher_loop
        // returns once the queued job is done.
        to_finisher.reset();
        controller.finisher.reset();
        finisher.join();
        EXPECT_TRUE(told) << "the recognition was never told to stop";
        ASSERT_EQ(rig.inserted.size(), 1u);
        EXPECT_EQ(rig.inserted[0].text, "Next one. ");
        // Esc flashes "Cancelled"; quit shows no message at all.
        EXPECT_EQ(rig.messages(), c.shown);
        EXPECT_TRUE(rig.pending->lock()->empty());
    }
}

// The loop runs on the test thread and handles the two queued jobs in order. It returns because
// the sender was reset before it started. "Two" gets no trailing space because it ends without
// punctuation.
TEST(Finisher, JobsRunOneAfterTheOtherUntilTheControllerIsGone) {
    FinisherRig rig;
    rig.recognizer->push_text("One.");
    rig.recognizer->push_text("Two");
    auto [sender, receiver] = make_channel<FinishJob>();
    sender.send(rig.job(speech()));
    sender.send(rig.job(speech()));
    sender.reset();
    finisher_loop(FinisherStart{std::move(receiver), rig.ui, rig.pending}, rig.services);
    ASSERT_EQ(rig.inserted.size(), 2u);
    EXPECT_EQ(rig.inserted[0].text, "One. ");
    EXPECT_EQ(rig.inserted[1].text, "Two");
}

// The insertion's own messages reach the overlay with their icons and last as long as they say.
TEST(InsertMessages, ShowWithTheirIconsForTheirDurations) {
    struct Case {
        const char* name;
        insert::InsertMessage message;
        OverlayMessage shown;
        std::chrono::milliseconds duration;
    };
    const Case cases[] = {
        {"copied", insert::copied_message(), {"Copied: press Ctrl+V", ResultIcon::Copied, false}, 4000ms},
        {"failed", insert::failed_message(insert::ClipboardError::busy()),
         {"Could not put the text in (the clipboard is busy). It is kept: tray icon \u2192 Copy last dictation",
          ResultIcon::Warning, true},
         6000ms},
    };
    // Each case uses a fresh Ui and clock. One millisecond before the duration only the message
    // has been drawn; the last millisecond triggers the hide from the expiry's thread.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = std::make_shared<RecordingUi>();
        UiHandle ui(recorder);
        auto clock = std::make_shared<FakeClock>();
        show_insert_message(ui, c.message, clock);
        ASSERT_TRUE(clock->await_waiters(1));
        clock->advance(c.duration - 1ms);
        ASSERT_EQ(recorder->overlays().size(), 1u);
        EXPECT_EQ(std::get<OverlayMessage>(recorder->overlays()[0]), c.shown);
        clock->advance(1ms);
        ASSERT_TRUE(recorder->wait_for_overlay_count(2));
        EXPECT_TRUE(std::holds_alternative<OverlayHidden>(recorder->overlays()[1]));
    }
}

}  // namespace
