#pragma once
// What the threads of one dictation share: the dictation's fixed inputs, the results of its
// phrases under one lock, the cancel and finishing flags and the finishing progress.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/locked.h"
#include "core/dictation/clock.h"
#include "core/dictation/config.h"
#include "core/postprocessing/joining.h"
#include "core/postprocessing/vocabulary.h"
#include "whisper/recognizer.h"

namespace murel::core {

// Starts a named thread; an empty (non-joinable) thread means the system refused.
using ThreadStarter = std::function<std::thread(std::string name, std::function<void()> body)>;

// The default starter (`spawn_named`).
ThreadStarter default_thread_starter();

struct PhraseResults {
    std::vector<std::string> texts;            // cleaned text of each recognised phrase, never empty
    TextJoiner joined;                         // the same texts joined as they come (add_text)
    std::vector<double> phrase_seconds;        // length of each phrase, recognised or silent
    std::optional<std::string> pinned_language;  // automatic mode: language of the first phrase
    std::optional<std::string> recent_language;  // language-list mode: last accepted language
    double done_seconds = 0.0;
    double total_seconds = 0.0;
    std::uint64_t failures = 0;
    bool detector_ran = false;
    bool speech_found = false;

    // Appends one phrase's text to `texts` and to `joined`.
    void add_text(std::string text) {
        joined.append(text);
        texts.push_back(std::move(text));
    }
};

// Keeps the recognitions of one dictation one after another on the engine. A job that timed out
// keeps the engine busy until it returns; the next job's time limit only starts once the engine
// is free of it, so one slow recognition does not make every later one time out as well.
class JobLane {
public:
    // Marks a job as running on the engine; `leave` must follow once the engine returned.
    void enter();
    void leave();
    // Waits until no job of this dictation is on the engine, at most until `deadline`.
    bool wait_idle(Clock& clock, Instant deadline);

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::uint32_t running_ = 0;
};

// The dictation's cancel flag. Its recognitions keep a handle to it, so one still running when the
// dictation is cancelled, dropped or quit sees it and stops.
class CancelFlag {
public:
    bool load() const { return flag_->load(); }
    void store(bool value) { flag_->store(value); }
    CancelFlag& operator=(bool value) {
        store(value);
        return *this;
    }
    operator bool() const { return load(); }
    std::shared_ptr<const std::atomic<bool>> handle() const { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

struct DictationShared {
    DictationConfig config;
    RecognitionSettings settings;
    CatalogueSets catalogue;
    std::vector<VocabularyRule> vocabulary_rules;
    std::optional<std::string> prompt;
    whisper::RecognizerPtr recognizer;
    std::shared_ptr<std::atomic<float>> progress = std::make_shared<std::atomic<float>>(0.0f);
    Locked<PhraseResults> results;
    CancelFlag cancelled;
    std::atomic<bool> finishing{false};

    ClockPtr clock;
    ThreadStarter start_thread;
    std::shared_ptr<JobLane> lane = std::make_shared<JobLane>();
};

using SharedState = std::shared_ptr<DictationShared>;

// Builds the shared state of a new dictation: settings and prompt from the config, the catalogue
// copied, the vocabulary compiled, progress 0, no results, both flags clear.
SharedState make_dictation_shared(whisper::RecognizerPtr recognizer, DictationConfig config, ClockPtr clock = nullptr,
                                  ThreadStarter start_thread = nullptr);

// Publishes finishing progress: only while finishing and not cancelled, finite values only,
// clamped to 0..1, and the stored value only rises.
void publish_progress(DictationShared& shared, double x);

// The clean-up every recognised text of the dictation goes through: dialogue, prompt echo,
// clean-up rules with the catalogue, vocabulary.
std::string post_process(const DictationShared& shared, std::string_view text);

}  // namespace murel::core
