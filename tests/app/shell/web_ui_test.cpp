// WebUi over the fake port: the overlay window's show and delayed hide, the model status, the last
// text and the speed figures.
#include "fake_shell.h"

#include "app/shell/json_text.h"
#include "common/thread.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace murel::app::shell {
namespace {

using testing::ShellRig;
using namespace std::chrono_literals;

const OverlayState kRecording = OverlayRecording{{}, "Ctrl", "Right Ctrl", "Tap", false, std::nullopt};
const OverlayState kHidden = OverlayHidden{};

// One step of a script: an overlay call, or time passing.
struct Step {
    std::optional<OverlayState> state;
    std::chrono::milliseconds wait{0};
};

// The cases pin the hide delay at 280 ms: at 279 ms after the last hidden state no hide has
// happened, and at 280 ms it has. A second hidden state restarts the delay, and a showing state
// inside the delay cancels the pending hide without a second show.
TEST(WebUiOverlay, ShowsAndHidesTheWindowOnlyWhenItMust) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> native;  // window calls, in order
    } cases[] = {
        {"hidden while never shown: no native call, then or later", {{kHidden}, {std::nullopt, 1000ms}}, {}},
        {"recording shows once", {{kRecording}, {kRecording}, {std::nullopt, 1000ms}}, {"show_overlay"}},
        {"hidden hides 280 ms later",
         {{kRecording}, {kHidden}, {std::nullopt, 279ms}},
         {"show_overlay"}},
        {"... and at 280 ms it is hidden",
         {{kRecording}, {kHidden}, {std::nullopt, 280ms}},
         {"show_overlay", "hide_overlay"}},
        {"two hidden states 100 ms apart hide once, 280 ms after the second",
         {{kRecording}, {kHidden}, {std::nullopt, 100ms}, {kHidden}, {std::nullopt, 279ms}},
         {"show_overlay"}},
        {"two hidden states: the one hide",
         {{kRecording}, {kHidden}, {std::nullopt, 100ms}, {kHidden}, {std::nullopt, 280ms}, {std::nullopt, 1000ms}},
         {"show_overlay", "hide_overlay"}},
        {"hidden then recording within 280 ms: stays shown, no second show",
         {{kRecording}, {kHidden}, {std::nullopt, 200ms}, {kRecording}, {std::nullopt, 1000ms}},
         {"show_overlay"}},
        {"the first state after a completed hide shows again",
         {{kRecording}, {kHidden}, {std::nullopt, 300ms}, {kRecording}},
         {"show_overlay", "hide_overlay", "show_overlay"}},
        {"a message shows a hidden window",
         {{OverlayMessage{"Cancelled", ResultIcon::Cancelled, false}}},
         {"show_overlay"}},
        {"a finishing state shows a hidden window", {{OverlayFinishing{0.5f}}}, {"show_overlay"}},
    };
    // A fresh rig per case keeps the native calls and any pending hide from one case out of the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig;
        for (const auto& step : c.steps) {
            if (step.state) rig.shell->ui()->overlay(*step.state);
            rig.port.advance(step.wait);
        }
        EXPECT_EQ(rig.port.native_calls(), c.native);
        // The shell's own visibility must agree with the call log: shown exactly when the last
        // window call was a show, so a hide that is pending but not yet due still counts as shown,
        // as in the 279 ms case.
        EXPECT_EQ(rig.shell->overlay_shown(),
                  !c.native.empty() && c.native.back() == "show_overlay");
    }
}

// make_ui(false) rebuilds the UI without an overlay window: each of the three states still goes
// out as an overlay event, but no native call is made, even after the hide delay has passed.
TEST(WebUiOverlay, WithoutAnOverlayWindowEveryStateIsStillAnEvent) {
    ShellRig rig;
    rig.shell->make_ui(false);
    for (const auto& state : {kRecording, kHidden, OverlayState{OverlayFinishing{0.5f}}}) rig.shell->ui()->overlay(state);
    rig.port.advance(1000ms);
    EXPECT_EQ(rig.port.native_calls(), std::vector<std::string>{});
    EXPECT_EQ(rig.port.events_named("overlay").size(), 3u);
    EXPECT_FALSE(rig.shell->overlay_shown());
}

TEST(WebUiOverlay, CallsFromManyThreadsTakeEffectInCallOrder) {
    // Each call is one step on the main loop: the events go out in the order of the calls, and the
    // window's state follows the last call, whatever thread made it.
    ShellRig rig;
    std::vector<std::thread> threads;
    // One lock covers both recording the expected JSON and making the call, so the order in made
    // is the order in which the calls reached the UI.
    std::mutex order;
    std::vector<std::string> made;
    for (int i = 0; i < 8; ++i) {
        threads.push_back(spawn_named("overlay-caller", [&, i] {
            for (int k = 0; k < 50; ++k) {
                std::lock_guard lock(order);
                // States where i + k is a multiple of 3 are hidden, and the rest are finishing
                // with progress k / 64, so shows and pending hides interleave across the threads.
                OverlayState state = (i + k) % 3 == 0 ? kHidden : OverlayState{OverlayFinishing{float(k) / 64.0f}};
                made.push_back(overlay_json(state));
                rig.shell->ui()->overlay(state);
            }
        }));
    }
    for (auto& t : threads) t.join();
    // Advancing well past the 280 ms delay lets a hide pending from a final hidden state complete
    // before visibility is checked.
    rig.port.advance(1000ms);
    std::vector<std::string> sent;
    for (const auto& e : rig.port.events_named("overlay")) sent.push_back(e.payload);
    EXPECT_EQ(sent, made);
    // The generation is expected to equal the number of overlay calls, 8 threads × 50 calls = 400.
    EXPECT_EQ(rig.shell->ui()->overlay_generation(), made.size());
    const bool last_hidden = made.back() == R"j({"mode":"hidden"})j";
    EXPECT_EQ(rig.shell->overlay_shown(), !last_hidden);
}

TEST(WebUiStatus, StoresTheStatusThenRefreshesTheTrayAndTheState) {
    ShellRig rig;
    rig.shell->ui()->set_status(StatusPreparing{"Loading the speech model", std::nullopt});
    // set_status only queues its work; run drains it, after which the stored status, one tray
    // update and one state emission to the settings target are expected, in that order.
    rig.port.run();
    EXPECT_EQ(read_part(*rig.state->status, Status{}), (Status{StatusPreparing{"Loading the speech model", std::nullopt}}));
    EXPECT_EQ(rig.port.calls, (std::vector<std::string>{"tray Loading the speech model", "emit state"}));
    auto state = Json::parse(rig.port.events.back().payload);
    EXPECT_EQ(state["status"]["what"], "Loading the speech model");
    EXPECT_EQ(rig.port.events.back().target, EventTarget::Settings);
}

// Progress above 1, infinity included, becomes 1, shown as 100%. NaN is treated like no progress,
// giving JSON null and a tray label with no percentage. 0.25 shows as 25%.
TEST(WebUiStatus, ProgressAboveTheWholeIsClampedToOne) {
    struct Case {
        std::optional<float> progress;
        const char* json;
        const char* tray;
    } cases[] = {
        {1.5f, "1", "tray Downloading \u2014 100%"},
        {1.0f, "1", "tray Downloading \u2014 100%"},
        {0.25f, "0.25", "tray Downloading \u2014 25%"},
        {std::numeric_limits<float>::infinity(), "1", "tray Downloading \u2014 100%"},
        {std::nullopt, "null", "tray Downloading"},
        {std::numeric_limits<float>::quiet_NaN(), "null", "tray Downloading"},
    };
    for (const auto& [progress, json, tray] : cases) {
        SCOPED_TRACE(json);
        ShellRig rig;
        rig.shell->ui()->set_status(StatusPreparing{"Downloading", progress});
        rig.port.run();
        // Writing the parsed value back out gives a canonical text, so the comparison does not
        // depend on how the payload was spaced.
        EXPECT_EQ(write_json(Json::parse(rig.port.events.back().payload)["status"]["progress"]), json);
        EXPECT_EQ(rig.port.calls.front(), tray);
    }
}

TEST(WebUiStatus, APoisonedStatusLockStillRefreshesTrayAndState) {
    ShellRig rig;
    // With the status lock poisoned, the new error status is not shown: the tray gets the default
    // ready text instead of "broken", yet the tray refresh and the state emission both still
    // happen.
    rig.state->status->poison();
    rig.shell->ui()->set_status(StatusError{"broken"});
    rig.port.run();
    EXPECT_EQ(rig.port.calls, (std::vector<std::string>{"tray Ready \u2014 tap Right Ctrl or hold it, and speak",
                                                        "emit state"}));
}

TEST(WebUiLast, TheNewTextReplacesTheOldAndIsWhatCopyGives) {
    ShellRig rig;
    // Before any set_last, copy_last fails with a message instead of touching the clipboard.
    EXPECT_EQ(rig.invoke("copy_last"), std::unexpected(std::string("Nothing dictated yet")));
    rig.shell->ui()->set_last("first");
    rig.shell->ui()->set_last("second");
    // Once text is set, copy_last returns "null" and puts the latest text on the clipboard on
    // every call, so two copies give "second" twice.
    EXPECT_EQ(rig.invoke("copy_last"), "null");
    EXPECT_EQ(rig.invoke("copy_last"), "null");
    EXPECT_EQ(rig.log.clipboard, (std::vector<std::string>{"second", "second"}));
    EXPECT_TRUE(rig.port.events.empty());  // set_last emits nothing itself
}

// Each sample is averaged with the stored figure as (old + s) / 2, and an empty figure takes its
// first sample as is: 2 then 1 gives 1.5, then 3 gives (1.5 + 3) / 2 = 2.25. Which figure changes
// follows the back end name: the first three cases move the first figure, while an empty name, a
// CPU name and lowercase "vulkan" move the second, e.g. (3 + 0) / 2 = 1.5.
TEST(WebUiSpeed, HalvingAverageOnTheBackEndInUse) {
    struct Case {
        const char* backend;
        Speed before;
        std::vector<double> seconds;
        Speed after;
    } cases[] = {
        {"Vulkan0 (NVIDIA GeForce RTX 3060)", {std::nullopt, 4.0}, {2.0}, {2.0, 4.0}},
        {"Vulkan0 (NVIDIA GeForce RTX 3060)", {std::nullopt, 4.0}, {2.0, 1.0}, {1.5, 4.0}},
        {"Vulkan0 (NVIDIA GeForce RTX 3060)", {std::nullopt, 4.0}, {2.0, 1.0, 3.0}, {2.25, 4.0}},
        {"", {1.0, std::nullopt}, {0.5}, {1.0, 0.5}},
        {"CPU (AVX2)", {1.0, 3.0}, {1.0}, {1.0, 2.0}},
        {"vulkan", {1.0, 3.0}, {0.0}, {1.0, 1.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        // The second rig argument holds the stored speed the case starts from.
        ShellRig rig({}, c.before);
        write_part(rig.state->backend, std::string(c.backend));
        for (double s : c.seconds) rig.shell->ui()->record_speed(s);
        rig.port.run();
        EXPECT_EQ(read_part(rig.state->speed, Speed{}), c.after);
        // Each sample writes the speed out once and emits one state, so both counts must equal the
        // number of samples.
        ASSERT_EQ(rig.log.speeds_written.size(), c.seconds.size());
        EXPECT_EQ(rig.log.speeds_written.back(), c.after);
        auto states = rig.port.events_named("state");
        ASSERT_EQ(states.size(), c.seconds.size());
        EXPECT_EQ(write_json(Json::parse(states.back().payload)["speed"]), write_json(speed_json(c.after)));
    }
}

TEST(WebUiSpeed, APoisonedSpeedLockWritesNothingButStillEmitsTheState) {
    ShellRig rig({}, Speed{1.0, 1.0});
    // A poisoned speed lock blocks the write of the new average, but record_speed still emits
    // exactly one state event.
    rig.state->speed.poison();
    rig.shell->ui()->record_speed(3.0);
    rig.port.run();
    EXPECT_TRUE(rig.log.speeds_written.empty());
    EXPECT_EQ(rig.port.events_named("state").size(), 1u);
}

}  // namespace
}  // namespace murel::app::shell
