/*
 * Collects a dictation's audio as it is fed, cuts it into phrases at pauses and hands each phrase
 * over a channel to the worker thread, so most of the text is ready when recording ends. The
 * session's State owns the sample buffer, the chunker, the release mark and the worker.
 * DictationShared carries what both threads use: settings, the locked results, the cancelled and
 * finishing flags and progress. The calls run start_session, then feed and should_stop while
 * recording, then finish or cancel, each of which consumes the session. finish joins the worker,
 * recognises only the audio after the last cut (or the whole recording once any phrase failed) and
 * joins the texts.
 */
#include "core/dictation/session.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "core/dictation/jobs.h"
#include "core/dictation/phrases.h"
#include "core/postprocessing/hallucinations.h"
#include "core/postprocessing/joining.h"
#include "core/vad/chunker.h"
#include "core/vad/trimmer.h"

namespace murel::core {

namespace {

// With phrases already sent, a recording whose chunker counted under 0.1 s of speech in all and
// whose unsent rest is under 3 s skips both the detector and the rest's recognition.
constexpr double kQuickSkipSpeechSeconds = 0.1;
constexpr double kQuickSkipRestSeconds = 3.0;
// Audio left after trimming or speech filtering must reach 0.2 s to be recognised at all.
constexpr double kShortestRemainderSeconds = 0.2;
// When no phrase was cut and less than 0.3 s of speech was counted, an empty text becomes a plain
// empty output instead of an error.
constexpr double kNothingSaidSeconds = 0.3;

double to_seconds(std::uint64_t samples) { return static_cast<double>(samples) / kSampleRate; }

// U8_NEXT advances i even over an ill-formed byte sequence and then yields a negative code point,
// which is skipped. Any alphabetic character, or any character with a numeric type, counts. Text
// made only of punctuation gives false, and finish then treats it as no text.
bool has_letter_or_digit(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue;
        if (u_isUAlphabetic(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
    }
    return false;
}

std::string join_pieces(const std::vector<std::string>& pieces, bool drop_trailing) {
    return join_texts(pieces, drop_trailing);
}

}  // namespace

// A non-finite or non-positive product gives 0. A product at or above the largest uint64
// saturates, because converting an out-of-range double is undefined. Anything else is truncated,
// so a product of 7999.9 becomes 7999.
std::uint64_t seconds_to_samples(double seconds) {
    const double product = seconds * kSampleRate;
    if (!std::isfinite(product) || product <= 0.0) return 0;
    if (product >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(product);
}

std::string DictationError::display() const {
    switch (kind) {
        case Kind::Cancelled: return "The dictation was cancelled.";
        case Kind::TooShort: return fmt::format("The recording was too short ({:.2f} s) and was ignored.", seconds);
        case Kind::TimedOut: return "Recognition took too long. Try again.";
        case Kind::EngineFailure: {
            // The engine's own text already begins "recognition failed: "; the reason is named once.
            const std::string reason =
                engine.kind == whisper::EngineError::Kind::Failed ? engine.detail : engine.display();
            return fmt::format("Recognition failed: {}. Try again.", reason);
        }
        case Kind::NotRecognized: return "Speech was heard but not recognized. Try again.";
    }
    // Reached only for a kind outside the listed enumerators.
    return {};
}

struct DictationSession::State {
    struct Worker {
        Sender<Phrase> sender;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended_normally;
    };

    explicit State(const DictationConfig& config)
        : chunker(ChunkerTuning{config.frame_seconds, config.min_speech_seconds, config.pause_seconds,
                                config.force_after_seconds, config.force_window_seconds}) {}

    PhraseChunker chunker;
    std::optional<Worker> worker;
    // All accepted audio, never longer than capacity; feed drops whatever does not fit.
    std::vector<float> samples;
    std::uint64_t capacity = 0;
    // Set once, by the first should_stop, and never moved afterwards.
    std::optional<ReleaseMark> release_mark;
    SharedState shared;
    // Samples before this index have already been cut off as phrases. Each new phrase starts here,
    // so phrases are consecutive and never overlap.
    std::uint64_t sent_until = 0;
    // A latch: once it is true, feed ignores every further block.
    bool stopped = false;

    bool full() const { return samples.size() >= capacity; }

    // The after-release rules: enough tail audio or wall time, or enough trailing silence.
    bool tail_over() const {
        if (!release_mark) return false;
        const DictationConfig& config = shared->config;
        // The min keeps a release position beyond the buffer from wrapping the unsigned
        // subtraction.
        const double audio = to_seconds(samples.size() - std::min<std::uint64_t>(release_mark->position, samples.size()));
        if (audio >= config.tail_max_seconds) return true;
        // Wall time counts as well, so the tail ends even when audio stops arriving.
        const double wall = std::chrono::duration<double>(shared->clock->now() - release_mark->at).count();
        if (wall >= config.tail_max_seconds) return true;
        // Trailing silence, measured in the chunker's own positions; the min keeps it at zero
        // instead of wrapping.
        const double silence = to_seconds(chunker.position() - std::min(chunker.last_speech_end(), chunker.position()));
        // For example, with tail_min_seconds 0.5, tail_extra_seconds 0.25 and tail_silence_seconds
        // 0.4, a release followed by 0.8 s of audio whose last 0.4 s is silent ends the tail.
        return audio >= config.tail_min_seconds + config.tail_extra_seconds && silence >= config.tail_silence_seconds;
    }

    // Stopped, full, or the tail after the release is over.
    bool stop_due() const { return stopped || full() || tail_over(); }

    // Closing the sender ends the worker's receive loop once its queue is drained. Detaching
    // instead of joining lets the caller return at once, while the worker keeps its own reference
    // to the shared state.
    void close_worker_unjoined() {
        if (!worker) return;
        worker->sender.reset();
        if (worker->thread.joinable()) worker->thread.detach();
        worker.reset();
    }
};

DictationSession::DictationSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
DictationSession::DictationSession(DictationSession&&) noexcept = default;
// The old state is moved into a local that is destroyed at the end of the block, so its worker is
// cancelled and released like that of any dropped session.
DictationSession& DictationSession::operator=(DictationSession&& other) noexcept {
    if (this != &other) {
        DictationSession dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

// A session that was finished or moved from has no state. The cancelled flag is set only when
// there is a worker, so the worker skips the phrases still queued.
DictationSession::~DictationSession() {
    if (!state_) return;
    if (state_->worker) state_->shared->cancelled.store(true);
    state_->close_worker_unjoined();
}

// If start_thread throws or returns an unjoinable thread, the session runs without a worker. Every
// phrase send then counts as a failure, and finish recognises the whole recording instead.
DictationSession start_session(whisper::RecognizerPtr recognizer, DictationConfig config, SessionOptions options) {
    auto state = std::make_unique<DictationSession::State>(config);
    state->capacity = seconds_to_samples(config.max_seconds);
    state->shared = make_dictation_shared(std::move(recognizer), std::move(config), std::move(options.clock),
                                          std::move(options.start_thread));

    auto [sender, receiver] = make_channel<Phrase>();
    auto ended_normally = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
        thread = state->shared->start_thread(
            "murel-phrases", [receiver = std::make_shared<Receiver<Phrase>>(std::move(receiver)),
                              shared = state->shared, ended_normally]() mutable {
                phrase_worker(std::move(*receiver), std::move(shared), std::move(ended_normally));
            });
    } catch (...) {
        thread = std::thread();
    }
    if (thread.joinable()) {
        state->worker = DictationSession::State::Worker{std::move(sender), std::move(thread), std::move(ended_normally)};
    }
    return DictationSession(std::move(state));
}

void DictationSession::feed(std::span<const float> block) {
    State& s = *state_;
    // A block that arrives after cancellation, or once a stop is due, is dropped and the stopped
    // latch is set.
    if (s.shared->cancelled.load() || s.stop_due()) {
        s.stopped = true;
        return;
    }
    // While the user speaks the engine notes how busy the processor is, so that the recognitions
    // to come get as many threads as it can give.
    if (s.shared->recognizer) s.shared->recognizer->observe_processor();

    std::vector<float> cleaned;
    // Non-finite samples are zeroed in a local copy, because the caller's block is read-only.
    if (std::any_of(block.begin(), block.end(), [](float x) { return !std::isfinite(x); })) {
        cleaned.assign(block.begin(), block.end());
        for (float& x : cleaned) {
            if (!std::isfinite(x)) x = 0.0f;
        }
        block = cleaned;
    }

    // Only the part of the block that fits under capacity is kept, and only that part goes to the
    // chunker, so chunker positions stay equal to buffer indices.
    const std::size_t room = s.capacity > s.samples.size() ? static_cast<std::size_t>(s.capacity - s.samples.size()) : 0;
    const std::size_t n = std::min(block.size(), room);
    s.samples.insert(s.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));

    for (std::uint64_t cut : s.chunker.chunk_cuts(block.first(n))) {
        // Each cut is clamped to the buffer, and cuts at or before sent_until are skipped, so no
        // empty or repeated phrase is sent. For example, sent_until 16000 and a cut at 40000 send
        // samples 16000 to 39999.
        const std::uint64_t c = std::min<std::uint64_t>(cut, s.samples.size());
        if (c <= s.sent_until) continue;
        Phrase phrase(s.samples.begin() + static_cast<std::ptrdiff_t>(s.sent_until),
                      s.samples.begin() + static_cast<std::ptrdiff_t>(c));
        s.sent_until = c;
        const bool sent = s.worker && s.worker->sender.send(std::move(phrase)).has_value();
        // A phrase that could not be sent, because there is no worker or the channel is closed,
        // counts as a failure, which makes finish fall back to the whole recording.
        if (!sent) {
            auto results = s.shared->results.lock();
            results->failures += 1;
        }
    }

    // Checked again so that the block which fills the buffer or ends the tail sets stopped at
    // once.
    if (s.stop_due()) s.stopped = true;
}

// The first call records where recording was released: the current length, or the pressed index
// when that is earlier. Later calls only re-check whether a stop is due.
void DictationSession::should_stop(std::optional<std::uint64_t> pressed) {
    State& s = *state_;
    if (!s.release_mark) {
        std::uint64_t position = s.samples.size();
        if (pressed) position = std::min<std::uint64_t>(position, *pressed);
        s.release_mark = ReleaseMark{position, s.shared->clock->now()};
    }
    if (s.stop_due()) s.stopped = true;
}

bool DictationSession::stop_due() const { return state_->stop_due(); }
std::size_t DictationSession::sample_count() const { return state_->samples.size(); }
std::uint64_t DictationSession::capacity() const { return state_->capacity; }
bool DictationSession::stopped() const { return state_->stopped; }
std::optional<ReleaseMark> DictationSession::release_mark() const { return state_->release_mark; }
std::uint64_t DictationSession::sent_until() const { return state_->sent_until; }
const DictationConfig& DictationSession::config() const { return state_->shared->config; }
const SharedState& DictationSession::shared() const { return state_->shared; }
std::shared_ptr<std::atomic<float>> DictationSession::progress_cell() const { return state_->shared->progress; }

void cancel(DictationSession session) {
    session.state_->shared->cancelled.store(true);
    // Dropping the session closes the phrase channel; the worker skips what is queued and ends.
}

FinishResult finish(DictationSession session) {
    // Moving the state out leaves the consumed session empty, so its destructor neither cancels
    // nor detaches anything.
    auto state = std::move(session.state_);
    DictationSession::State& s = *state;
    DictationShared& shared = *s.shared;
    const DictationConfig& config = shared.config;

    s.stopped = true;
    auto samples = std::make_shared<std::vector<float>>(std::move(s.samples));
    // Leaves the moved-from buffer definitely empty.
    s.samples.clear();
    const std::uint64_t length = samples->size();
    const std::uint64_t last = std::min<std::uint64_t>(s.sent_until, length);
    // Speech over the whole recording, as counted by the chunker's frames.
    const double speech = static_cast<double>(s.chunker.speech_frames()) * config.frame_seconds;
    // Audio after the release does not count toward the minimum length.
    const std::uint64_t stop_position = s.release_mark ? s.release_mark->position : length;
    const double length_seconds = to_seconds(length);

    if (shared.cancelled.load()) {
        s.close_worker_unjoined();
        return std::unexpected(DictationError::cancelled());
    }
    if (to_seconds(stop_position) < config.min_seconds) {
        // Setting cancelled makes the worker skip its queued phrases before it is let go.
        shared.cancelled.store(true);
        s.close_worker_unjoined();
        return std::unexpected(DictationError::too_short(to_seconds(stop_position)));
    }

    double done;
    {
        auto results = shared.results.lock();
        // From here on record_phrase on the worker measures progress against the real recording
        // length.
        results->total_seconds = length_seconds;
        done = results->done_seconds;
    }
    shared.finishing.store(true);
    publish_progress(shared, done / std::max(length_seconds, 0.001));

    if (s.worker) {
        auto worker = std::move(*s.worker);
        s.worker.reset();
        // Closing the sender lets the worker finish every queued phrase and end, and the join
        // waits for all of them. A worker that ended through an exception never set
        // ended_normally, so that counts as a failure.
        worker.sender.reset();
        worker.thread.join();
        if (!worker.ended_normally->load()) {
            auto results = shared.results.lock();
            results->failures += 1;
        }
        // A cancel that arrived during the wait wins over any result.
        if (shared.cancelled.load()) return std::unexpected(DictationError::cancelled());
    }

    bool fallback;
    {
        auto results = shared.results.lock();
        fallback = results->failures > 0;
    }
    // After any failure the phrase texts are incomplete. The whole recording is then recognised
    // from sample 0 and those texts are left out; otherwise only the audio after the last cut is
    // recognised.
    const std::uint64_t start = fallback ? 0 : last;
    std::span<const float> rest(samples->data() + start, samples->size() - start);

    SharedAudio kept_audio;
    std::optional<FilteredSpeech> filtered;
    const bool quick_skip =
        last > 0 && speech < kQuickSkipSpeechSeconds && !fallback && to_seconds(rest.size()) < kQuickSkipRestSeconds;
    if (!quick_skip) {
        SpeechDecision decision = speech_decision(shared, rest);
        // Without a detector the rest is trimmed. With one, only its speech spans are kept and
        // remembered for verify_tail. NoSpeech keeps nothing, and in every case less than 0.2 s is
        // not recognised.
        if (std::holds_alternative<NoDetector>(decision)) {
            if (auto trimmed = trim_tail(rest); trimmed && to_seconds(*trimmed) >= kShortestRemainderSeconds) {
                kept_audio = std::make_shared<const std::vector<float>>(rest.begin(),
                                                                        rest.begin() + static_cast<std::ptrdiff_t>(*trimmed));
            }
        } else if (auto* found = std::get_if<FilteredSpeech>(&decision)) {
            if (to_seconds(found->audio.size()) >= kShortestRemainderSeconds) {
                kept_audio = std::make_shared<const std::vector<float>>(found->audio);
                filtered = std::move(*found);
            }
        }
        const double kept = kept_audio ? to_seconds(kept_audio->size()) : 0.0;
        // Everything except the kept audio counts as done; for example, 10 s recorded with 2 s
        // kept publishes 0.8.
        publish_progress(shared, (length_seconds - kept) / std::max(length_seconds, 0.001));
    }

    std::string rest_text;
    if (kept_audio) {
        const double kept = to_seconds(kept_audio->size());
        RecognitionSettings settings;
        {
            auto results = shared.results.lock();
            settings = phrase_settings(*results, shared.settings, config.context_words);
        }
        // The rest's own progress; like every other value it is published only while the
        // dictation is finishing and not cancelled.
        std::weak_ptr<DictationShared> weak = s.shared;
        // The callback holds only a weak reference, so a late call from a job thread never keeps
        // the shared state alive. With p 0.5, 2 s kept and a 10 s recording it publishes (1 + 8) /
        // 10 = 0.9.
        whisper::ProgressFn progress = [weak, kept, length_seconds](float p) {
            if (auto owner = weak.lock()) {
                publish_progress(*owner,
                                 (static_cast<double>(p) * kept + length_seconds - kept) / std::max(length_seconds, 0.001));
            }
        };
        auto result = recognize_phrase(shared, kept_audio, settings, std::move(progress));
        if (!result) {
            // Cancellation wins over the failure. Otherwise the phrase texts go back as partial
            // text, except in fallback, where they are left out of the result as well.
            if (shared.cancelled.load()) return std::unexpected(DictationError::cancelled());
            std::string partial;
            if (!fallback) {
                auto results = shared.results.lock();
                partial = join_pieces(results->texts, true);
            }
            if (result.error().kind == RecognitionError::Kind::TimedOut) {
                return std::unexpected(DictationError::timed_out(std::move(partial)));
            }
            return std::unexpected(DictationError::engine_failure(result.error().engine, std::move(partial)));
        }
        std::string joined;
        {
            auto results = shared.results.lock();
            // The earlier texts are joined so that suspect_tail can compare them with the rest's
            // text and transcript.
            joined = join_pieces(results->texts, true);
        }
        rest_text = collapse_repeats(post_process(shared, result->text));
        const auto suspect = suspect_tail(rest_text, joined, *result, shared.catalogue);
        if (suspect && !fallback) {
            // The second look recognises exactly the audio recognised above, in whose time base
            // the detector's spans and the segments both lie.
            rest_text = verify_tail(shared, *suspect, rest_text, kept_audio, filtered, result->language);
        }
    }

    if (shared.cancelled.load()) return std::unexpected(DictationError::cancelled());

    std::string final_text;
    bool nothing_heard;
    {
        auto results = shared.results.lock();
        std::vector<std::string> pieces;
        if (!fallback) pieces = results->texts;
        if (!rest_text.empty()) pieces.push_back(rest_text);
        final_text = join_pieces(pieces, false);
        // Nothing counts as heard when no phrase was cut and less than 0.3 s of speech was
        // counted, or when the detector ran and found no speech.
        nothing_heard = (last == 0 && speech < kNothingSaidSeconds) || (results->detector_ran && !results->speech_found);
    }
    // Text without any letter or digit is treated as empty.
    if (!has_letter_or_digit(final_text)) final_text.clear();

    if (final_text.empty()) {
        // Silence gives an empty output rather than an error; missing text despite heard speech is
        // NotRecognized.
        if (nothing_heard) return FinishOutput{};
        return std::unexpected(DictationError::not_recognized());
    }
    // Progress reaches 1.0 only for a result that has text.
    publish_progress(shared, 1.0);
    return FinishOutput{std::move(final_text), false};
}

}  // namespace murel::core
