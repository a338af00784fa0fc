/*
 * Recognises each phrase the session sends, on the worker thread and in arrival order. For each
 * one it runs the detector step, then the recognition under the language guard, then cleans the
 * text and stores it. Every outcome goes into the dictation's shared results under their lock, and
 * finish reads them after joining this thread. A failed recognition only raises the failure count,
 * which makes finish recognise the whole recording and leave the phrase texts out.
 */
#include "core/dictation/phrases.h"

#include <algorithm>
#include <variant>

#include "common/log.h"
#include "core/dictation/jobs.h"

namespace murel::core {

namespace {

void recognise_one(DictationShared& shared, Phrase phrase) {
    const double seconds = static_cast<double>(phrase.size()) / kSampleRate;
    RecognitionSettings settings;
    {
        // Settings are built per phrase, so each one sees the texts and the pinned language of the
        // phrases before it.
        auto results = shared.results.lock();
        settings = phrase_settings(*results, shared.settings, shared.config.context_words);
    }
    if (shared.config.phrase_fallback_count) settings.fallback_count = *shared.config.phrase_fallback_count;

    SharedAudio audio;
    SpeechDecision decision = speech_decision(shared, phrase);
    // A phrase without speech still adds its seconds, so progress keeps advancing.
    if (std::holds_alternative<NoSpeech>(decision)) {
        record_phrase(shared, {}, seconds);
        return;
    }
    if (auto* speech = std::get_if<FilteredSpeech>(&decision)) {
        audio = std::make_shared<const std::vector<float>>(std::move(speech->audio));
    } else {
        audio = std::make_shared<const std::vector<float>>(std::move(phrase));
    }

    auto result = recognize_phrase(shared, std::move(audio), settings, {});
    // A failure adds neither seconds nor text; the raised failure count alone tells finish to fall
    // back.
    if (!result) {
        auto results = shared.results.lock();
        results->failures += 1;
        return;
    }
    // A dictation cancelled during the recognition stores nothing for this phrase.
    if (shared.cancelled.load()) return;

    std::string text = post_process(shared, result->text);
    // Automatic language mode: the first phrase that says something decides the language. A
    // phrase whose text was cleaned away (a catalogue phrase heard in silence, say) does not.
    if (shared.config.pin_first_language && shared.settings.languages.empty() && !shared.settings.language &&
        !text.empty()) {
        auto results = shared.results.lock();
        // Only the first such phrase pins the language; later ones leave it alone, and a result
        // that reports no language pins nothing.
        if (!results->pinned_language && result->language) results->pinned_language = result->language;
    }
    record_phrase(shared, text, seconds);
}

}  // namespace

void phrase_worker(Receiver<Phrase> phrases, SharedState shared, std::shared_ptr<std::atomic<bool>> ended_normally) {
    try {
        while (auto phrase = phrases.recv()) {
            // After cancellation phrases are still received, so the queue drains, but none of them
            // is recognised.
            if (shared->cancelled.load()) continue;
            recognise_one(*shared, std::move(*phrase));
        }
        // Reached only when the receive loop ended without an exception; finish counts a false
        // flag as a failure.
        if (ended_normally) ended_normally->store(true);
    } catch (const std::exception& e) {
        log::error("murel::dictation", "phrase worker failed: {}", e.what());
    } catch (...) {
        log::error("murel::dictation", "phrase worker failed");
    }
}

void record_phrase(DictationShared& shared, const std::string& text, double seconds) {
    double x;
    {
        auto results = shared.results.lock();
        results->phrase_seconds.push_back(seconds);
        results->done_seconds += seconds;
        if (!text.empty()) results->add_text(text);
        // The 0.001 floor keeps a zero total from dividing by zero; for example, 4 s done of a 10
        // s total gives 0.4.
        x = results->done_seconds / std::max(results->total_seconds, 0.001);
    }
    publish_progress(shared, x);
}

}  // namespace murel::core
