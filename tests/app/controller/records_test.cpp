/*
 * Checks the pure helpers that turn controller state into what the overlay receives: overlay JSON,
 * icon names, recording overlay fields, messages for a missing engine, block levels and trailing
 * spaces. It then checks UiHandle's timing rules. A UiHandle counts a generation that advances by
 * one on each show and on each hide that takes effect; flash shows a message and, on the fake
 * clock, later hides it only if the generation is still the one its show returned. The last tests
 * use HeldUi to stop a drawing partway through, pinning down both orders in which an expiry and a
 * newer state can meet.
 */
#include "app/controller/controller.h"
#include "app/controller/ui.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <memory>
#include <thread>

#include "../../core/dictation/scripted.h"
#include "doubles.h"

using namespace murel;
using namespace murel::app;
using namespace murel::app::testing;
using namespace std::chrono_literals;

namespace {

TEST(OverlayJson, EachModeIsCompactWithItsKeysInOrder) {
    struct Case {
        const char* name;
        OverlayState state;
        const char* json;
    };
    // JSON cannot hold NaN or infinity; the cases expect both written as null.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The cases fix the exact text: no spaces, keys in a fixed order, whole numbers without a
    // decimal point (1, 0), an absent note as null, and quotes, backslashes and control characters
    // escaped.
    const Case cases[] = {
        {"hidden", OverlayHidden{}, R"({"mode":"hidden"})"},
        {"recording", OverlayRecording{{0.1f, 1.0f, 0.0f}, "Ctrl", "Right Ctrl", "Tap", false, std::nullopt},
         R"({"mode":"recording","steps":[0.1,1,0],"key":"Ctrl","key_name":"Right Ctrl","key_verb":"Tap","latched":false,"note":null})"},
        {"recording with note and non-finite levels",
         OverlayRecording{{nan, inf, 0.333f}, "F8", "F8", "Press", true, "No microphone found \u00b7 listening to \"Line\""},
         "{\"mode\":\"recording\",\"steps\":[null,null,0.333],\"key\":\"F8\",\"key_name\":\"F8\",\"key_verb\":\"Press\","
         "\"latched\":true,\"note\":\"No microphone found \u00b7 listening to \\\"Line\\\"\"}"},
        {"recording without levels", OverlayRecording{{}, "Ins", "Insert", "Tap", false, std::nullopt},
         R"({"mode":"recording","steps":[],"key":"Ins","key_name":"Insert","key_verb":"Tap","latched":false,"note":null})"},
        {"finishing", OverlayFinishing{0.42f}, R"({"mode":"finishing","progress":0.42})"},
        {"finishing, not finite", OverlayFinishing{nan}, R"({"mode":"finishing","progress":null})"},
        {"message", OverlayMessage{"Cancelled", ResultIcon::Cancelled, false},
         R"({"mode":"message","text":"Cancelled","icon":"cancelled","problem":false})"},
        {"message with control characters", OverlayMessage{"a\\b\n\tc", ResultIcon::Warning, true},
         R"({"mode":"message","text":"a\\b\n\tc","icon":"warning","problem":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(overlay_json(c.state), c.json);
    }
}

TEST(OverlayJson, LevelsReadBackToTheSame32BitValue) {
    // Each value must survive writing, parsing as double and casting back to float unchanged, so
    // the writer has to print enough digits. Values such as 1e-7 and 0.99999994, the largest float
    // below 1, catch any rounding.
    for (float v : {0.1f, 1.0f / 3.0f, 0.7071068f, 1e-7f, 0.99999994f}) {
        const std::string json = overlay_json(OverlayFinishing{v});
        const auto parsed = Json::parse(json);
        EXPECT_EQ(static_cast<float>(parsed["progress"].get<double>()), v) << json;
    }
}

TEST(OverlayJson, IconsHaveTheirTexts) {
    EXPECT_EQ(result_icon_text(ResultIcon::Cancelled), "cancelled");
    EXPECT_EQ(result_icon_text(ResultIcon::NoSpeech), "no-speech");
    EXPECT_EQ(result_icon_text(ResultIcon::Copied), "copied");
    EXPECT_EQ(result_icon_text(ResultIcon::Download), "download");
    EXPECT_EQ(result_icon_text(ResultIcon::Warning), "warning");
}

TEST(RecordingOverlay, KeyCapsNamesAndVerbFollowTheSettings) {
    struct Case {
        Hotkey key;
        Activation activation;
        const char* cap;
        const char* name;
        const char* verb;
    };
    // Caps are short forms and names are long forms. Only OnPress gives the verb "Press";
    // TapOrHold and WhileHeld both give "Tap".
    const Case cases[] = {
        {Hotkey::RightCtrl, Activation::TapOrHold, "Ctrl", "Right Ctrl", "Tap"},
        {Hotkey::CapsLock, Activation::OnPress, "Caps Lock", "Caps Lock", "Press"},
        {Hotkey::ScrollLock, Activation::WhileHeld, "ScrLk", "Scroll Lock", "Tap"},
        {Hotkey::Insert, Activation::TapOrHold, "Ins", "Insert", "Tap"},
        {Hotkey::RightAlt, Activation::TapOrHold, "Alt", "Right Alt", "Tap"},
        {Hotkey::RightShift, Activation::TapOrHold, "Shift", "Right Shift", "Tap"},
        {Hotkey::F12, Activation::OnPress, "F12", "F12", "Press"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        Settings settings;
        settings.hotkey = c.key;
        settings.activation = c.activation;
        // The latch flag, the note and the levels are passed through unchanged.
        const auto r = recording_overlay(settings, true, std::string("note"), {0.5f});
        EXPECT_EQ(r.key, c.cap);
        EXPECT_EQ(r.key_name, c.name);
        EXPECT_EQ(r.key_verb, c.verb);
        EXPECT_TRUE(r.latched);
        EXPECT_EQ(r.note, "note");
        EXPECT_EQ(r.steps, std::vector<float>{0.5f});
    }
}

TEST(NoEngineMessage, ShowsTheStatus) {
    struct Case {
        const char* name;
        Status status;
        OverlayMessage expected;
    };
    // Progress is shown as a percentage rounded to the nearest integer: 0.424 gives 42 and 0.426
    // gives 43. Without a fraction the text stands alone. An error becomes a problem message with
    // the warning icon.
    const Case cases[] = {
        {"progress rounds down", StatusPreparing{"Downloading the speech model (574 MB)", 0.424f},
         {"Downloading the speech model (574 MB) \u2014 42%", ResultIcon::Download, false}},
        {"progress rounds up", StatusPreparing{"Downloading the speech model (574 MB)", 0.426f},
         {"Downloading the speech model (574 MB) \u2014 43%", ResultIcon::Download, false}},
        {"no progress", StatusPreparing{"Loading the speech model", std::nullopt},
         {"Loading the speech model", ResultIcon::Download, false}},
        {"ready without engine", StatusReady{}, {"Starting\u2026", ResultIcon::Download, false}},
        {"error", StatusError{"The speech model could not be loaded: x"},
         {"The speech model could not be loaded: x", ResultIcon::Warning, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(no_engine_message(c.status), c.expected);
    }
}

TEST(BlockLevel, MapsRmsOntoTheDecibelScale) {
    // The expectations imply level = (dB + 60) / 60 over the RMS: full scale at 0 dB gives 1, −30
    // dB gives 0.5, and silence gives 0.
    std::vector<float> silence(LEVEL_BLOCK, 0.0f);
    EXPECT_EQ(block_level(silence), 0.0f);
    std::vector<float> full(LEVEL_BLOCK, 1.0f);
    EXPECT_FLOAT_EQ(block_level(full), 1.0f);
    std::vector<float> minus30(LEVEL_BLOCK, static_cast<float>(std::pow(10.0, -30.0 / 20.0)));
    EXPECT_NEAR(block_level(minus30), 0.5f, 1e-5);
    // Non-finite samples count as silence but still count.
    std::vector<float> mixed(LEVEL_BLOCK, std::numeric_limits<float>::quiet_NaN());
    mixed[0] = 1.0f;
    // One sample of 1.0 among 533: RMS is sqrt(1/533) ≈ 0.0433, which is ≈ −27.3 dB, so the level
    // is ≈ 0.545. The NaN samples add nothing to the sum but still count in the divisor.
    EXPECT_NEAR(block_level(mixed), (20 * std::log10(std::sqrt(1.0 / 533)) + 60) / 60, 1e-5);
}

TEST(TrailingSpace, PunctuationGetsOneSpace) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Punctuation at the end gets exactly one space, with any trailing blanks before it dropped.
    // Blank-only text becomes empty. Text ending in a letter or a newline comes back unchanged,
    // and leading blanks are kept.
    const Case cases[] = {
        {"Hello.", "Hello. "},   {"Hello", "Hello"},        {"Wow!  \t", "Wow! "},  {" \t ", ""},
        {"", ""},                {"line\n", "line\n"},      {"so\u2026", "so\u2026 "}, {"a, b,", "a, b, "},
        {"why?", "why? "},       {"list:", "list: "},       {"x;", "x; "},         {" lead.", " lead. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(with_trailing_space(c.in), c.out);
    }
}

struct FlashFixture : ::testing::Test {
    std::shared_ptr<RecordingUi> recorder = std::make_shared<RecordingUi>();
    UiHandle ui{recorder};
    std::shared_ptr<core::testing::FakeClock> clock = std::make_shared<core::testing::FakeClock>();
};

TEST_F(FlashFixture, ExpiryHidesTheMessageAfterItsDuration) {
    // The expiry waits 900 ms on the fake clock, so nothing is hidden until the clock reaches it.
    flash(ui, OverlayMessage{"Cancelled", ResultIcon::Cancelled, false}, 900ms, clock);
    ASSERT_TRUE(clock->await_waiters(1));
    clock->advance(899ms);
    EXPECT_EQ(recorder->overlays().size(), 1u);
    clock->advance(1ms);
    ASSERT_TRUE(recorder->wait_for_overlay_count(2));
    EXPECT_EQ(recorder->mode_sequence(), (std::vector<std::string>{"message", "hidden"}));
    // Two steps: one for the show and one for the hide.
    EXPECT_EQ(ui.generation(), 2u);
}

TEST_F(FlashFixture, ANewerOverlayIsNotHidden) {
    flash(ui, OverlayMessage{"No speech detected", ResultIcon::NoSpeech, false}, 1s, clock);
    ASSERT_TRUE(clock->await_waiters(1));
    // The recording show advances the generation, so the expiry finds it changed and draws
    // nothing.
    ui.show(OverlayRecording{});
    clock->advance(2s);
    // No waiters left means the expiry thread has woken and finished.
    ASSERT_TRUE(clock->await_no_waiters());
    EXPECT_EQ(recorder->mode_sequence(), (std::vector<std::string>{"message", "recording"}));
}

TEST_F(FlashFixture, TwoFlashesHideOnlyOnce) {
    // The second flash supersedes the first. At 1 s the first expiry finds the generation changed
    // and does nothing; at 3 s the second one hides. Three overlay calls result, two messages and
    // one hidden, which fold to message, hidden.
    flash(ui, OverlayMessage{"a", ResultIcon::Warning, true}, 1s, clock);
    flash(ui, OverlayMessage{"b", ResultIcon::Warning, true}, 3s, clock);
    ASSERT_TRUE(clock->await_waiters(2));
    clock->advance(1s);
    clock->advance(2s);
    ASSERT_TRUE(clock->await_no_waiters());
    ASSERT_TRUE(recorder->wait_for_overlay_count(3));
    EXPECT_EQ(recorder->overlays().size(), 3u);
    EXPECT_EQ(recorder->mode_sequence(), (std::vector<std::string>{"message", "hidden"}));
}

// A Ui that holds the first overlay call of one mode at its entry until the test opens the gate,
// so the test decides what another thread tries meanwhile.
class HeldUi final : public Ui {
public:
    explicit HeldUi(std::string held_mode) : held_mode_(std::move(held_mode)) {}
    void set_status(const Status&) override {}
    void set_last(const std::string&) override {}
    void record_speed(double) override {}
    // The wait releases mutex_, so wait_until_held and open can run meanwhile. Only the first
    // state of the held mode is stopped, and its mode is stored only after it is released, so
    // modes_ lists drawings in the order they finished.
    void overlay(const OverlayState& state) override {
        std::unique_lock lock(mutex_);
        if (!held_ && overlay_mode(state) == held_mode_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        }
        modes_.emplace_back(overlay_mode(state));
    }
    void wait_until_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> modes() {
        std::lock_guard lock(mutex_);
        return modes_;
    }

private:
    std::string held_mode_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
    std::vector<std::string> modes_;
};

// The expiry's step in a fixed order: it is drawing its hidden state when a newer state comes.
// The generation was compared and advanced before the drawing, and the newer state is drawn after
// it, never before (which would leave the newer state hidden).
TEST(UiHandle, ANewerStateComingWhileTheExpiryHidesIsDrawnAfterIt) {
    // This holds the expiry's hidden drawing.
    auto held = std::make_shared<HeldUi>("hidden");
    UiHandle ui(held);
    const std::uint64_t seen = ui.show(OverlayMessage{"m", ResultIcon::Warning, true});
    bool hid = false;
    std::thread expiry([&] { hid = ui.hide_if_unchanged(seen); });
    held->wait_until_held();
    // The generation has already moved while the drawing is held, so comparing and advancing
    // happen before the drawing.
    EXPECT_EQ(ui.generation(), seen + 1);
    // This show starts while the expiry is held and must wait behind it, which yields the order
    // hidden, then recording.
    std::thread newer([&] { ui.show(OverlayRecording{}); });
    held->open();
    expiry.join();
    newer.join();
    EXPECT_TRUE(hid);
    EXPECT_EQ(held->modes(), (std::vector<std::string>{"message", "hidden", "recording"}));
    EXPECT_EQ(ui.generation(), seen + 2);
}

// The other order: a newer state is being drawn when the expiry comes. The generation moved before
// the drawing, so the expiry finds it changed and hides nothing.
TEST(UiHandle, AnExpiryComingWhileANewerStateIsDrawnHidesNothing) {
    // This holds the newer recording drawing instead.
    auto held = std::make_shared<HeldUi>("recording");
    UiHandle ui(held);
    const std::uint64_t seen = ui.show(OverlayMessage{"m", ResultIcon::Warning, true});
    std::thread newer([&] { ui.show(OverlayRecording{}); });
    held->wait_until_held();
    // The show advanced the generation before drawing, so the expiry will compare against seen + 1
    // and find it changed.
    EXPECT_EQ(ui.generation(), seen + 1);
    bool hid = true;
    std::thread expiry([&] { hid = ui.hide_if_unchanged(seen); });
    held->open();
    newer.join();
    expiry.join();
    EXPECT_FALSE(hid);
    EXPECT_EQ(held->modes(), (std::vector<std::string>{"message", "recording"}));
}

// Many threads show states while expiries race them: a hidden state from an expiry never lands
// after a state that was shown later than the expired message.
TEST(UiHandle, ExpiryComparesAndAdvancesInOneStep) {
    auto recorder = std::make_shared<RecordingUi>();
    UiHandle ui(recorder);
    // Repeated for 200 rounds, so that both winners of the race are likely to occur.
    for (int round = 0; round < 200; ++round) {
        const std::uint64_t seen = ui.show(OverlayMessage{"m", ResultIcon::Warning, true});
        std::thread shower([&] { ui.show(OverlayRecording{}); });
        // Runs on the test thread and races the show on the other thread.
        const bool hid = ui.hide_if_unchanged(seen);
        shower.join();
        const auto overlays = recorder->overlays();
        ASSERT_GE(overlays.size(), 2u);
        if (hid) {
            // The hide came right after the message; the recording followed it.
            EXPECT_TRUE(std::holds_alternative<OverlayRecording>(overlays.back()));
        }
        // Clears between rounds, so each round's overlays are checked on their own.
        recorder->clear();
    }
}

}  // namespace
