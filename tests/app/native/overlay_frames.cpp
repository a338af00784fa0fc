#include "overlay_frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace murel::test {

namespace {

constexpr int kTop = OverlayFrames::kTop, kBottom = OverlayFrames::kBottom, kMiddle = OverlayFrames::kMiddle;
constexpr int kShadow = OverlayFrames::kShadow;

double luminance(const Rgb& p) { return 0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b; }

std::string rgb(const Rgb& p) {
    return "rgb(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ")";
}

// Whether (x, y) lies in the capsule's box (columns first..last, rows kTop..kBottom) but in one of
// its corners beyond the rounded ends (radius 28, and the ends' smoothing).
bool in_corner(int x, int y, int first, int last) {
    if (x < first || x > last || y < kTop || y > kBottom) return false;
    const int ex = x < first + 28 ? first + 28 - x : (x > last - 28 ? x - (last - 28) : 0);
    const int ey = y < kTop + 28 ? kTop + 28 - y : (y > kBottom - 28 ? y - (kBottom - 28) : 0);
    return ex > 0 && ey > 0 && ex * ex + ey * ey > 31 * 31;
}

}  // namespace

bool desktop_around_capsule(const Picture& desktop, const Picture& shown, std::string& why) {
    const auto dark = [](const Rgb& p) { return p.r + p.g + p.b < 3 * 90; };
    int first = -1, last = -1;
    for (int x = 0; x < shown.width; ++x)
        if (dark(shown.at(x, kMiddle)) && !dark(desktop.at(x, kMiddle))) {
            if (first < 0) first = x;
            last = x;
        }
    if (first < 0) {
        why = "no capsule";
        return false;
    }
    // Its edge, lighter than its body, and the edge's smoothing.
    first -= 3;
    last += 3;
    const auto describe = [&](const char* where, int x, int y, const Rgb& now, const Rgb& was) {
        return fmt::format("({}, {}) {} the capsule at {}..{}: {}, the desktop {}", x, y, where, first, last, rgb(now),
                           rgb(was));
    };
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) {
            const int dx = std::max({first - x, x - last, 0}), dy = std::max({kTop - y, y - kBottom, 0});
            const bool far = dx > kShadow || dy > kShadow;
            const bool corner = in_corner(x, y, first, last);
            const Rgb& was = desktop.at(x, y);
            const Rgb& now = shown.at(x, y);
            if (far && !(now == was)) {
                why = describe("away from", x, y, now, was);
                return false;
            }
            if (corner && luminance(now) < 0.6 * luminance(was)) {
                why = describe("darker than a shadow in a corner of", x, y, now, was);
                return false;
            }
        }
    return true;
}

void OverlayFrames::judge(const Picture& frame, bool recording) {
    ++frames_;
    ++total_;
    const auto box = capsule(frame);
    std::string why;
    if (box) {
        if (!seen_at_) seen_at_ = std::chrono::steady_clock::now();
        seen_box_ = seen_box_ ? Box{std::min(seen_box_->first, box->first), std::max(seen_box_->last, box->last)}
                              : *box;
    }
    if (box && recording && reference_) {
        why = as_reference(frame);
    } else if (seen_box_) {
        why = around(frame, *seen_box_);
    } else {
        for (int y = 0; y < frame.height && why.empty(); ++y)
            for (int x = 0; x < frame.width && why.empty(); ++x)
                if (!(frame.at(x, y) == desktop_.at(x, y))) why = describe("before the capsule, at", x, y, frame);
    }
    if (why.empty()) {
        const auto black = std::count(frame.pixels.begin(), frame.pixels.end(), Rgb{0, 0, 0});
        // Everything around the capsule is as it must be, but a part of its shape shows black: a
        // part whose picture is not on it yet.
        if (black > 200) why = std::to_string(black) + " black pixels";
    }
    // Whether the window was on the screen, asked once the frame is known to be faulty. A frame
    // all black once the window has been unmapped is the window manager's: openbox's frame
    // around the window, its background bared for a moment between the window's unmap and the
    // frame's own (xcompmgr shows it for one frame, now and then). It is counted, not failed.
    if (!why.empty() && state_) {
        const std::string state = state_();
        const bool all_black = std::all_of(frame.pixels.begin(), frame.pixels.end(),
                                           [](const Rgb& p) { return p == Rgb{0, 0, 0}; });
        if (all_black && state != "shown") {
            ++frame_flashes_;
            return;
        }
        why += " (the window " + state + ")";
    }
    if (!why.empty()) {
        // The first fault of each showing, and how many of its frames are faulty.
        if (faults_.empty() || !faults_.back().starts_with(showing_ + ",")) {
            faulty_ = 0;
            faults_.push_back(showing_ + ", frame " + std::to_string(frames_) + ": " + why);
        }
        ++faulty_;
        faults_.back() = faults_.back().substr(0, faults_.back().find(" [")) + " [" + std::to_string(faulty_) +
                         " faulty frames of " + std::to_string(frames_) + " so far]";
        if (!faulty_frame_) {
            faulty_frame_ = true;
            write_png(frame, artefacts() / ("overlay-fault-" + name_ + ".png"), 2);
        }
    }
}

void OverlayFrames::keep_as_reference(const Picture& frame) {
    if (reference_ || !seen_at_ || std::chrono::steady_clock::now() - *seen_at_ < 1s) return;
    if (auto box = capsule(frame)) {
        reference_ = frame;
        reference_box_ = *box;
        write_png(frame, artefacts() / ("overlay-" + name_ + ".png"), 2);
    }
}

std::string OverlayFrames::describe(const char* where, int x, int y, const Picture& frame) const {
    return std::string(where) + " (" + std::to_string(x) + ", " + std::to_string(y) + "): " +
           rgb(frame.at(x, y)) + ", the wallpaper " + rgb(desktop_.at(x, y));
}

std::optional<OverlayFrames::Box> OverlayFrames::capsule(const Picture& frame) const {
    const auto stands_out = [&](int x) {
        const double wallpaper = luminance(desktop_.at(x, kMiddle));
        return std::abs(luminance(frame.at(x, kMiddle)) - wallpaper) > 0.35 * std::abs(wallpaper - 24);
    };
    Box box;
    for (int x = 0; x < frame.width; ++x)
        if (stands_out(x)) {
            if (box.first < 0) box.first = x;
            box.last = x;
        }
    if (box.first < 0) return std::nullopt;
    box.first -= 3;  // its light edge and the edge's smoothing
    box.last += 3;
    return box;
}

std::string OverlayFrames::around(const Picture& frame, const Box& box) const {
    const bool same_place = reference_ && reference_box_ == box;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            const int dx = std::max({box.first - x, x - box.last, 0}), dy = std::max({kTop - y, y - kBottom, 0});
            const Rgb& now = frame.at(x, y);
            if (dx > kShadow || dy > kShadow) {
                // The wallpaper's own, within a few levels: while the capsule shrinks and
                // fades out, the dark run on row 84 is narrower than the capsule, whose faint
                // remains then lie past the box found. What is left behind by a fault (an
                // earlier capsule, a trail of the exit, a black window) is tens of levels off.
                const Rgb& was = desktop_.at(x, y);
                constexpr int allowed = 12;
                if (std::abs(now.r - was.r) > allowed || std::abs(now.g - was.g) > allowed ||
                    std::abs(now.b - was.b) > allowed)
                    return describe("away from the capsule, at", x, y, frame);
                continue;
            }
            const bool inside = dx == 0 && dy == 0;
            const bool corner = in_corner(x, y, box.first, box.last);
            if (inside && !corner) continue;
            const double floor = same_place ? luminance(reference_->at(x, y)) - 10
                                            : 0.6 * luminance(desktop_.at(x, y));
            if (luminance(now) < floor)
                return describe(corner ? "darker than a shadow in a corner, at" : "darker than a shadow, at", x, y,
                                frame) +
                       (same_place ? ", the first showing " + rgb(reference_->at(x, y)) : std::string());
        }
    return {};
}

std::string OverlayFrames::as_reference(const Picture& frame) const {
    const Box& box = reference_box_;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            const bool inside = x >= box.first && x <= box.last && y >= kTop && y <= kBottom;
            const bool corner = in_corner(x, y, box.first, box.last);
            if (inside && !corner) continue;
            if (std::abs(luminance(frame.at(x, y)) - luminance(reference_->at(x, y))) > 12)
                return describe(y > kBottom ? "under the capsule, unlike the first showing, at"
                                            : "around the capsule, unlike the first showing, at",
                                x, y, frame) +
                       ", the first showing " + rgb(reference_->at(x, y));
        }
    return {};
}

}  // namespace murel::test
