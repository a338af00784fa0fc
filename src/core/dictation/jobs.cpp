/*
 * Runs the recognitions of a dictation. spawn_recognizer puts each on a detached thread and waits
 * for it on the dictation's clock. recognize sends short audio whole and longer audio in
 * pause-split pieces, and recognize_phrase keeps the detected language within the user's list. The
 * shared results, always touched under their lock, hold the recent language, the texts
 * phrase_settings turns into prompt context, and the detector flags. verify_tail re-decodes a tail
 * and drops its last sentence unless the re-decode confirms it.
 */
#include "core/dictation/jobs.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "core/postprocessing/chars.h"
#include "core/vad/pause_splitter.h"
#include "core/postprocessing/hallucinations.h"
#include "core/postprocessing/joining.h"

namespace murel::core {

namespace {

// 30 s at 16000 samples a second is 480000 samples. Anything longer goes through split_at_pauses.
constexpr std::size_t kOneRequestSamples = 30 * 16000;  // up to 30.0 s go to the engine whole
// The piece length handed to split_at_pauses, below the 30-second one-request bound.
constexpr double kPieceSeconds = 28.0;
// Phrases shorter than this take the language last accepted instead of a fresh detection.
constexpr double kShortPhraseSeconds = 2.0;

// The one-use meeting point of a job thread and its caller.
struct JobSlot {
    std::mutex mutex;
    std::condition_variable ready;
    // Empty while `ended` is set means the recognition threw; the caller reports that as an engine
    // that stopped unexpectedly.
    std::optional<std::expected<whisper::Transcript, whisper::EngineError>> result;
    bool ended = false;
};

bool in_list(const std::vector<std::string>& list, const std::string& code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

std::string clean_language(std::string_view code) {
    const std::string trimmed = trim_white_space(code);
    std::string out;
    // Lower-cased so that a code the engine reports, such as " EN", compares equal to the cleaned
    // list entries.
    icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
        .toLower()
        .toUTF8String(out);
    return out;
}

Duration recognition_timeout(std::uint64_t samples, Duration minimum) {
    // Half the audio's duration, never below `minimum`. 100 s of audio allows 50 s; 10 s of audio
    // allows 5 s, which is raised to the 20-second default minimum.
    const double half = static_cast<double>(samples) / kSampleRate * 0.5;
    const auto scaled = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(half));
    return std::max(scaled, minimum);
}

std::expected<whisper::Transcript, whisper::EngineError> recognize(whisper::Recognizer& recognizer,
                                                                   std::span<const float> audio,
                                                                   const RecognitionSettings& settings,
                                                                   const whisper::ProgressFn& progress,
                                                                   const Clock& clock,
                                                                   const whisper::StopFn& stop) {
    const Instant t0 = clock.now();
    auto request_for = [&stop](const RecognitionSettings& s) {
        whisper::DecodeRequest request = decode_request(s);
        request.stop = stop;
        return request;
    };
    // Up to the bound, the audio goes whole and only the reported language is cleaned.
    if (audio.size() <= kOneRequestSamples) {
        auto result = recognizer.transcribe(audio, request_for(settings), progress);
        if (result && result->language) result->language = clean_language(*result->language);
        return result;
    }

    const double total_seconds = static_cast<double>(audio.size()) / kSampleRate;
    RecognitionSettings working = settings;
    double offset = 0.0;
    double done_share = 0.0;
    std::optional<std::string> first_language;
    std::vector<std::string> texts;
    std::vector<whisper::Segment> segments;
    // Pieces are decoded in turn. The first failure returns at once, and the pieces already
    // decoded are discarded.
    for (std::span<const float> piece : split_at_pauses(audio, kPieceSeconds)) {
        const double piece_seconds = static_cast<double>(piece.size()) / kSampleRate;
        const double share = piece_seconds / total_seconds;
        whisper::ProgressFn piece_progress;
        if (progress) {
            // Maps a piece's 0..1 progress onto the whole audio. With pieces of 28 s and 12 s out
            // of 40 s, the second piece at 0.5 reports 0.7 + 0.5 × 0.3 = 0.85. done_share and
            // share are copied, so each piece keeps its own values.
            piece_progress = [&progress, done_share, share](float p) {
                progress(static_cast<float>(done_share + static_cast<double>(p) * share));
            };
        }
        auto result = recognizer.transcribe(piece, request_for(working), piece_progress);
        if (!result) return std::unexpected(std::move(result.error()));
        for (auto segment : result->segments) {
            // Segment times are shifted by the seconds before this piece, which makes them
            // relative to the whole audio.
            segment.start += offset;
            segment.end += offset;
            segments.push_back(std::move(segment));
        }
        offset += piece_seconds;
        if (result->language) {
            std::string language = clean_language(*result->language);
            if (!first_language) first_language = language;
            // When the settings fixed no language, the first one detected is fixed for the
            // following pieces.
            if (!working.language) working.language = language;
        }
        if (!result->text.empty()) texts.push_back(result->text);
        // Each piece's text is appended to the context, so the next piece is primed with
        // everything decoded before it.
        working.context = working.context ? *working.context + " " + result->text : result->text;
        done_share += share;
    }

    whisper::Transcript out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out.text += ' ';
        out.text += texts[i];
    }
    out.segments = std::move(segments);
    out.language = std::move(first_language);
    // The long path measures its time across all pieces on the dictation's clock.
    out.seconds = std::chrono::duration<double>(clock.now() - t0).count();
    return out;
}

RecognitionResult spawn_recognizer(DictationShared& shared, SharedAudio audio, RecognitionSettings settings,
                                   whisper::ProgressFn progress, Duration wait) {
    Clock& clock = *shared.clock;
    // A job of this dictation that timed out may still hold the engine; this job's time only
    // starts once it has returned. An engine still stuck after a whole wait counts as a time-out.
    if (!shared.lane->wait_idle(clock, clock.now() + wait)) return std::unexpected(RecognitionError::timed_out());

    // The job captures its own copies of the slot, lane, recognizer and clock handles, so it can
    // keep running after the caller stops waiting.
    auto slot = std::make_shared<JobSlot>();
    auto lane = shared.lane;
    // Set when the caller stops waiting; the engine then ends the recognition between two steps, so
    // abandoned recognitions never pile up on the processor.
    auto given_up = std::make_shared<std::atomic<bool>>(false);
    // The engine stops when this caller gives up or when the whole dictation is cancelled.
    whisper::StopFn stop = [given_up, cancelled = shared.cancelled.handle()] {
        return given_up->load() || cancelled->load();
    };
    // Entered before the thread starts, so a following call's wait_idle already sees this job. It
    // is left once: by the thread after recognizing, or by the caller when no thread started.
    lane->enter();
    auto body = [slot, lane, recognizer = shared.recognizer, clock = shared.clock, audio = std::move(audio),
                 settings = std::move(settings), progress = std::move(progress), stop = std::move(stop)]() {
        std::optional<std::expected<whisper::Transcript, whisper::EngineError>> result;
        try {
            result = recognize(*recognizer, *audio, settings, progress, *clock, stop);
        } catch (...) {
            result.reset();  // reported to the caller as an engine that stopped unexpectedly
        }
        // The lane is left before the result is published, so the engine is free by the time the
        // caller wakes.
        lane->leave();
        {
            std::lock_guard lock(slot->mutex);
            slot->result = std::move(result);
            slot->ended = true;
        }
        slot->ready.notify_all();
    };
    std::thread thread;
    try {
        // A throwing start and an empty thread both count as failing to start.
        thread = shared.start_thread("murel-decode", std::move(body));
    } catch (...) {
        thread = std::thread();
    }
    if (!thread.joinable()) {
        lane->leave();
        return std::unexpected(
            RecognitionError::engine_failure(whisper::EngineError::failed("could not start a recognition thread")));
    }
    // Detached: nothing joins it, and the caller waits on the slot with its own deadline instead.
    thread.detach();

    std::unique_lock lock(slot->mutex);
    // This second `wait` starts after the idle wait, so a call can take up to twice `wait` before
    // it times out.
    clock.wait_until(lock, slot->ready, clock.now() + wait, [&] { return slot->ended; });
    if (!slot->ended) {
        // Makes the stop callback return true. The job will still fill the slot, which nobody
        // reads.
        given_up->store(true);
        return std::unexpected(RecognitionError::timed_out());
    }
    // No result means the job threw. A result holding an error is the engine's own failure;
    // otherwise the transcript is moved out.
    if (!slot->result) {
        return std::unexpected(
            RecognitionError::engine_failure(whisper::EngineError::failed("the speech engine stopped unexpectedly")));
    }
    if (!*slot->result) return std::unexpected(RecognitionError::engine_failure(std::move(slot->result->error())));
    return std::move(**slot->result);
}

RecognitionResult recognize_phrase(DictationShared& shared, SharedAudio audio, const RecognitionSettings& settings,
                                   whisper::ProgressFn progress) {
    // One wait, computed once, serves every recognition of this phrase, the retry included.
    const Duration wait = recognition_timeout(audio->size(), shared.config.min_recognition_wait);
    // With no language list or with a fixed language, there is no language to enforce.
    if (settings.languages.empty() || settings.language) {
        return spawn_recognizer(shared, audio, settings, std::move(progress), wait);
    }

    RecognitionSettings copy = settings;
    std::optional<std::string> recent;
    {
        auto results = shared.results.lock();
        recent = results->recent_language;
    }
    if (recent && static_cast<double>(audio->size()) / kSampleRate < kShortPhraseSeconds) copy.language = recent;

    // progress is copied rather than moved, since a retry may still need it.
    auto result = spawn_recognizer(shared, audio, copy, progress, wait);
    if (!result) return result;
    // Accepted when the language was fixed, when the engine reported none, or when it reported one
    // from the list.
    const bool accepted =
        copy.language || !result->language || in_list(copy.languages, *result->language);
    if (!accepted) {
        // The engine heard a language the user does not speak: decode again in an allowed one.
        copy.language = recent ? *recent : copy.languages.front();
        result = spawn_recognizer(shared, audio, copy, std::move(progress), wait);
        if (!result) return result;
        // A retry that reports no language is labelled with the language it was forced into.
        if (!result->language) result->language = copy.language;
    }
    const std::optional<std::string>& language = result->language ? result->language : copy.language;
    // Only a language from the user's list becomes the recent one.
    if (language && in_list(copy.languages, *language)) {
        auto results = shared.results.lock();
        results->recent_language = *language;
    }
    return result;
}

RecognitionSettings phrase_settings(const PhraseResults& results, const RecognitionSettings& settings,
                                    std::optional<std::size_t> word_limit) {
    RecognitionSettings copy = settings;
    if (!results.texts.empty()) {
        // The texts joined as they came; joined afresh only when `texts` was filled some other way.
        std::string context = results.joined.count() == results.texts.size() ? results.joined.text(true)
                                                                              : join_texts(results.texts, true);
        // No limit keeps all the context, and 0 leaves `settings`'s own context in place. N keeps
        // the last N words split on single spaces: a limit of 2 on "a b c d" gives "c d".
        if (word_limit) {
            if (*word_limit == 0) {
                context.clear();
            } else {
                std::vector<std::string_view> words;
                std::string_view rest = context;
                while (true) {
                    const auto space = rest.find(' ');
                    words.push_back(rest.substr(0, space));
                    if (space == std::string_view::npos) break;
                    rest.remove_prefix(space + 1);
                }
                // first is 0 when there are no more words than the limit.
                const std::size_t first = words.size() > *word_limit ? words.size() - *word_limit : 0;
                std::string kept;
                for (std::size_t i = first; i < words.size(); ++i) {
                    if (i > first) kept += ' ';
                    kept += words[i];
                }
                context = std::move(kept);
            }
        }
        if (!word_limit || *word_limit != 0) copy.context = std::move(context);
    }
    // A pinned language overrides whatever language the settings had.
    if (results.pinned_language) copy.language = results.pinned_language;
    return copy;
}

SpeechDecision speech_decision(DictationShared& shared, std::span<const float> audio) {
    auto spans = shared.recognizer->speech_spans(audio);
    // No spans means no detector, which is reported apart from finding no speech.
    if (!spans) return NoDetector{};
    std::optional<FilteredSpeech> filtered = speech_filter(audio, *spans);
    {
        auto results = shared.results.lock();
        // Both flags are only ever set to true here.
        results->detector_ran = true;
        if (filtered) results->speech_found = true;
    }
    if (!filtered) return NoSpeech{};
    return std::move(*filtered);
}

std::string verify_tail(DictationShared& shared, std::string_view sentence, std::string_view text, SharedAudio audio,
                        const std::optional<FilteredSpeech>& filtered, const std::optional<std::string>& language) {
    RecognitionSettings settings;
    {
        auto results = shared.results.lock();
        // A word limit of 0 takes no context from earlier text, so the tail is decoded on its own.
        settings = phrase_settings(*results, shared.settings, 0);
    }
    // The language comes from a pin first, then from the one passed in.
    if (!settings.language && language) settings.language = language;
    const Duration wait = recognition_timeout(audio->size(), shared.config.min_recognition_wait);
    auto result = spawn_recognizer(shared, audio, std::move(settings), {}, wait);
    // A failed or timed-out re-decode keeps the text unchanged.
    if (!result) return std::string(text);

    const std::string recheck = post_process(shared, result->text);
    // confirmed means the sentence is mostly contained in the post-processed re-decode. The loop
    // then looks from the end for the last segment that mostly contains it, and may find none.
    const bool confirmed = mostly_contained(sentence, recheck);
    const whisper::Segment* segment = nullptr;
    for (auto it = result->segments.rbegin(); it != result->segments.rend(); ++it) {
        if (mostly_contained(sentence, it->text)) {
            segment = &*it;
            break;
        }
    }
    const FilteredSpeech* speech = filtered ? &*filtered : nullptr;
    // The text is kept only when the re-decode confirms it and the segment verdict is Keep;
    // otherwise its last sentence is dropped.
    if (confirmed && segment_verdict(segment, speech, *audio) == SegmentVerdict::Keep) return std::string(text);
    return drop_last_sentence(text);
}

std::string drop_last_sentence(std::string_view text) {
    // Drops the last of the sentences split_sentences returns and rejoins the rest with single
    // spaces; text with no sentences gives an empty string.
    std::vector<std::string> sentences = split_sentences(text);
    if (sentences.empty()) return {};
    sentences.pop_back();
    std::string out;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (i > 0) out += ' ';
        out += sentences[i];
    }
    return out;
}

}  // namespace murel::core
