#pragma once
// WebUi: the shell's `Ui`. The model status goes into the shared state, the tray and a "state"
// event; each overlay state becomes one "overlay" event to every page and, when an overlay window
// exists, a native show (without activation) or a hide 280 ms after a hidden state; the last text is
// kept for copying; recognition times become the speed figures (speed.json).
//
// Any thread may call any operation. Each `overlay` call is one closure on the main loop that emits
// the event, advances the overlay generation and decides about the window, so calls take effect in
// the order they were made and a delayed hide (a main-loop timer that compares the generation) never
// hides a newer state.
#include "app/controller/ui.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace murel::app::shell {

class Shell;

inline constexpr std::chrono::milliseconds OVERLAY_HIDE_DELAY{280};

class WebUi : public Ui, public std::enable_shared_from_this<WebUi> {
public:
    // `shell` outlives the object; `overlay_window` tells whether the overlay window exists.
    WebUi(Shell& shell, bool overlay_window);

    void set_status(const Status& status) override;
    void overlay(const OverlayState& state) override;
    void set_last(const std::string& text) override;
    void record_speed(double seconds) override;

    // True while the overlay window is shown (set by a shown state, cleared only by a hide). Any thread.
    bool overlay_shown() const { return shown_->load(); }
    std::uint64_t overlay_generation() const { return generation_->load(); }

private:
    Shell& shell_;
    bool overlay_window_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> shown_ = std::make_shared<std::atomic<bool>>(false);
};

// The new figure for one measurement: (old + seconds) / 2, or the seconds when there was none.
double fold_speed(const std::optional<double>& old, double seconds);

}  // namespace murel::app::shell
