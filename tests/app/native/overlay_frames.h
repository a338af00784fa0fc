#pragma once
// Judging the overlay's pictures on the screen, frame by frame: optimised even where the test
// programs' own code is not, since the tests judge a frame every few milliseconds.
#include "desktop.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murel::test {

// Whether `shown` is the `desktop` around the capsule and its shadow, and the corners of the
// capsule's box outside its rounded ends (radius 28) no darker than the shadow lets them be: the
// capsule is the run of dark pixels across the window's row 84 (its middle, its light edge around
// it). Says what differs in `why`.
bool desktop_around_capsule(const Picture& desktop, const Picture& shown, std::string& why);

// The overlay's part of the screen, frame by frame, over a one-coloured wallpaper: a frame is
// judged by where the capsule is (the run across the window's row 84 that stands out from the
// wallpaper), or was last in this showing once it has faded out.
class OverlayFrames {
public:
    static constexpr int kTop = 56, kBottom = 112, kMiddle = 84;  // the capsule's rows in the 124 px window
    static constexpr int kShadow = 17;                             // 0 4px 12px: 12 px of blur, 4 down
    struct Box {
        int first = -1, last = -1;
        bool operator==(const Box&) const = default;
    };

    OverlayFrames(Picture desktop, std::string name, std::function<std::string()> state = {})
        : desktop_(std::move(desktop)), name_(std::move(name)), state_(std::move(state)) {}

    // A new showing; the frames that follow are judged afresh.
    void start(std::string showing) {
        showing_ = std::move(showing);
        seen_box_.reset();
        seen_at_.reset();
        frames_ = 0;
    }
    // Judges one frame; `recording` says whether the capsule shows a recording: once the first
    // showing's recording has been on screen a while, everything outside its capsule must then look
    // as it did (the band under the capsule, the shadow, the wallpaper around). Otherwise, around
    // the capsules seen so far in this showing (a message may be wider or narrower, the exit
    // shrinks it): the wallpaper beyond their shadow, no shadow darker than a shadow. Records the
    // first faults.
    void judge(const Picture& frame, bool recording);
    // The first showing's recording, once it has been on screen a while, is the reference.
    void keep_as_reference(const Picture& frame);
    // The desktop drew differently from here on (its compositor changed): the next showing's
    // recording becomes the reference.
    void forget_reference() { reference_.reset(); }
    bool seen() const { return seen_at_.has_value(); }
    int frame_flashes() const { return frame_flashes_; }
    const std::vector<std::string>& faults() const { return faults_; }
    int frames() const { return total_; }

private:
    std::string describe(const char* where, int x, int y, const Picture& frame) const;
    // The capsule's columns: the run across row 84 that stands out from the wallpaper by more than a
    // third of the capsule's body (smoke, luminance about 24) would, so a capsule fading out is still
    // found, and the shadow beside it is not.
    std::optional<Box> capsule(const Picture& frame) const;
    // Away from the capsule and its shadow, the wallpaper's own pixels; in the corners of its box
    // outside the rounded ends (radius 28) and in its shadow, nothing darker than a shadow: than the
    // first showing's where it had the capsule at the same place, else than 0.6 of the wallpaper.
    std::string around(const Picture& frame, const Box& box) const;
    // Outside the capsule (its box but for the corners beyond its rounded ends), the first
    // showing's recording, within a few levels: the band under the capsule, its shadow and the
    // wallpaper around it.
    std::string as_reference(const Picture& frame) const;

    Picture desktop_;
    std::string name_;
    std::function<std::string()> state_;
    std::string showing_;
    std::optional<Box> seen_box_;  // every capsule seen in this showing
    std::optional<std::chrono::steady_clock::time_point> seen_at_;
    std::optional<Picture> reference_;
    Box reference_box_;
    std::vector<std::string> faults_;
    bool faulty_frame_ = false;
    int frames_ = 0, total_ = 0, faulty_ = 0, frame_flashes_ = 0;
};

}  // namespace murel::test
