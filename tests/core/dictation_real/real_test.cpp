// A whole dictation over the real engine: generated speech with known pauses is fed block by
// block, as the controller does, through the generated test model and the real voice detector.
// The model's weights are random, so its words are nonsense; what is checked is where the
// recording is cut and that the dictation ends without an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "core/dictation/session.h"
#include "speech.h"
#include "test_engine.h"
#include "whisper/backend.h"
#include "test_paths.h"

namespace murel::core {
namespace {

namespace fs = std::filesystem;

const fs::path kModel = murel::test::test_model();
const fs::path kDetector = fs::path(murel::test::shared_fixtures()) / "ggml-silero-v5.1.2.bin";

// Passes everything to the engine and notes the audio of every detector call: the phrase worker
// asks the detector about each phrase exactly as it was cut.
class Recording final : public whisper::Recognizer {
public:
    explicit Recording(whisper::RecognizerPtr inner) : inner_(std::move(inner)) {}
    std::expected<whisper::Transcript, whisper::EngineError> transcribe(std::span<const float> samples,
                                                                        const whisper::DecodeRequest& request,
                                                                        const whisper::ProgressFn& progress) override {
        {
            std::lock_guard lock(mutex_);
            ++transcribe_calls_;
        }
        return inner_->transcribe(samples, request, progress);
    }
    std::optional<std::vector<whisper::SpeechSpan>> speech_spans(std::span<const float> samples) override {
        {
            std::lock_guard lock(mutex_);
            span_sizes_.push_back(samples.size());
        }
        return inner_->speech_spans(samples);
    }
    std::vector<std::size_t> span_sizes() const {
        std::lock_guard lock(mutex_);
        return span_sizes_;
    }
    int transcribe_calls() const {
        std::lock_guard lock(mutex_);
        return transcribe_calls_;
    }

private:
    whisper::RecognizerPtr inner_;
    mutable std::mutex mutex_;
    std::vector<std::size_t> span_sizes_;
    int transcribe_calls_ = 0;
};

TEST(DictationReal, GeneratedSpeechIsCutAtItsPausesAndFinishes) {
    auto engine = test::load_test_engine(kModel);
    ASSERT_TRUE(engine) << engine.error().display();
    auto detector = whisper::load_detector(**engine, kDetector);
    ASSERT_TRUE(detector) << detector.error().display();
    auto recognizer = std::make_shared<Recording>(*engine);

    const std::vector<std::string> sentences = {
        "The weather today is sunny and warm, with a light breeze from the sea in the afternoon.",
        "Please send the quarterly report to the finance team before the meeting on Friday morning.",
        "We will deploy the new version to production after all of the tests have passed.",
    };
    // The pauses as the signal has them: from the last audible sample of a sentence to the first
    // of the next one (espeak's own leading and trailing silence belongs to the pause).
    std::vector<float> audio = test::silence(0.5);
    std::vector<std::pair<std::size_t, std::size_t>> pauses;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const auto spoken = test::speak(sentences[i]);
        const auto [at, end] = test::append(audio, spoken);
        auto audible = [](float x) { return std::fabs(x) > 0.01f; };
        const auto first = std::find_if(spoken.begin(), spoken.end(), audible) - spoken.begin();
        const auto last = spoken.rend() - std::find_if(spoken.rbegin(), spoken.rend(), audible);
        if (!pauses.empty()) pauses.back().second = at + static_cast<std::size_t>(first);
        pauses.emplace_back(at + static_cast<std::size_t>(last), 0);
        test::append(audio, test::silence(i + 1 < sentences.size() ? 0.8 : 0.6));
    }
    pauses.back().second = audio.size();

    DictationConfig config = dictation_config({"en"});
    config.min_recognition_wait = std::chrono::minutes(5);  // a loaded test machine is slow; no time-outs here
    config.phrase_fallback_count = 0;                       // random weights would retry every phrase
    auto session = start_session(recognizer, std::move(config));
    constexpr std::size_t kBlock = 533;  // what the controller drains per turn at 16 kHz
    for (std::size_t at = 0; at < audio.size(); at += kBlock) {
        session.feed(std::span<const float>(audio).subspan(at, std::min(kBlock, audio.size() - at)));
    }
    session.should_stop();
    EXPECT_FALSE(session.stopped());
    const std::uint64_t sent = session.sent_until();
    auto result = finish(std::move(session));

    // The phrase worker asked the detector about each phrase as it was cut, in order; every cut
    // lies inside a pause, one per pause.
    std::vector<std::size_t> cuts;
    std::size_t end = 0;
    for (std::size_t size : recognizer->span_sizes()) {
        end += size;
        if (end > sent) break;
        cuts.push_back(end);
    }
    ASSERT_EQ(cuts.back(), sent);
    ASSERT_GE(cuts.size(), 2u);
    ASSERT_LE(cuts.size(), pauses.size());
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        EXPECT_GT(cuts[i], pauses[i].first) << "cut " << i;
        EXPECT_LT(cuts[i], pauses[i].second) << "cut " << i;
    }
    EXPECT_GE(recognizer->transcribe_calls(), static_cast<int>(cuts.size()));

    // Random weights may say nothing that survives the clean-up; either way there is no failure.
    if (!result) {
        EXPECT_EQ(result.error().kind, DictationError::Kind::NotRecognized) << result.error().display();
    } else {
        EXPECT_EQ(result->empty, result->text.empty());
    }
}

}  // namespace
}  // namespace murel::core
