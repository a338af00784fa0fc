// Recognitions the dictation gave up on stop in the engine: twenty dictations whose recognition
// passes its time limit, over the real engine and the generated test model, leave no recognition
// thread behind. Each recognition is held inside the engine (in its progress callback, which the
// engine calls before its first encoder pass) until its caller has given up, so every one of them
// is abandoned while the engine runs it, however fast or slow the machine is: the dictation's clock
// lets the caller's wait run out exactly when its recognition is inside the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dictation/jobs.h"
#include "speech.h"
#include "whisper/backend.h"
#include "test_paths.h"

namespace murel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds every recognition in the engine until its caller gives up; records how each one ended.
class HeldUntilGivenUp final : public whisper::Recognizer {
public:
    explicit HeldUntilGivenUp(whisper::RecognizerPtr inner) : inner_(std::move(inner)) {}
    std::atomic<int> held_count{0};
    std::expected<whisper::Transcript, whisper::EngineError> transcribe(std::span<const float> samples,
                                                                        const whisper::DecodeRequest& request,
                                                                        const whisper::ProgressFn&) override {
        bool held = false;
        whisper::ProgressFn hold = [&](float) {
            if (held) return;
            held = true;
            ++held_count;
            // Bounded so that a broken stop cannot hang the test; the check below then fails.
            for (auto give_up = std::chrono::steady_clock::now() + 60s;
                 !request.stop() && std::chrono::steady_clock::now() < give_up;)
                std::this_thread::sleep_for(1ms);
        };
        auto result = inner_->transcribe(samples, request, hold);
        std::lock_guard lock(mutex_);
        outcomes_.push_back(!held ? "not run" : result ? "finished" : result.error().detail);
        return result;
    }
    std::optional<std::vector<whisper::SpeechSpan>> speech_spans(std::span<const float> samples) override {
        return inner_->speech_spans(samples);
    }
    std::vector<std::string> outcomes() const {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

private:
    whisper::RecognizerPtr inner_;
    mutable std::mutex mutex_;
    std::vector<std::string> outcomes_;
};

// A wait runs out once one more recognition is held in the engine than were given up before.
class GiveUpWhenHeld final : public Clock {
public:
    explicit GiveUpWhenHeld(const HeldUntilGivenUp& recognizer) : recognizer_(recognizer) {}
    Instant now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant,
                    const std::function<bool()>& ready) override {
        for (auto give_up = now() + 60s; now() < give_up;) {
            if (ready()) return true;
            if (recognizer_.held_count.load() > given_up_) break;
            cv.wait_for(lock, 1ms);
        }
        ++given_up_;
        return ready();
    }

private:
    const HeldUntilGivenUp& recognizer_;
    int given_up_ = 0;
};

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

TEST(AbandonedRecognitions, StopInTheEngineAndLeaveNoThreadBehind) {
    auto engine = whisper::load_engine(murel::test::test_model(), true);
    ASSERT_TRUE(engine) << engine.error().display();
    auto recognizer = std::make_shared<HeldUntilGivenUp>(*engine);
    auto audio = std::make_shared<const std::vector<float>>(test::speak("Nobody waits for this recognition any more."));

    auto clock = std::make_shared<GiveUpWhenHeld>(*recognizer);
    constexpr int kDictations = 20;
    for (int i = 0; i < kDictations; ++i) {
        SharedState shared = make_dictation_shared(recognizer, dictation_config({"en"}), clock);
        auto result = spawn_recognizer(*shared, audio, shared->settings, {}, 20s);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), RecognitionError::timed_out());
    }

    // Every abandoned recognition ends on its own; wait for that generously, without a fixed sleep.
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         recognizer->outcomes().size() < kDictations && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(5ms);
    const auto outcomes = recognizer->outcomes();
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kDictations));
    for (const auto& outcome : outcomes)
        EXPECT_EQ(outcome, "whisper.cpp returned status -102 the recognition was stopped");

    // The job threads are gone, and so are the engine's workers: they live only inside a
    // recognition and carry the name of the thread that started them.
    auto recognition_threads = [] {
        int n = 0;
        for (const auto& name : thread_names()) n += name == "murel-decode";
        return n;
    };
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         recognition_threads() > 0 && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(recognition_threads(), 0);
}

}  // namespace
}  // namespace murel::core
