// Key caps, the recording overlay, timed messages, the no-engine message, the level meter and the
// trailing space.
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "app/controller/controller.h"
#include "common/thread.h"

namespace murel::app {

// Maps each hotkey to the short text of its key cap; a value outside the listed enumerators falls
// through the switch and gets "Ctrl".
std::string_view key_cap(Hotkey key) {
    switch (key) {
        case Hotkey::RightCtrl: return "Ctrl";
        case Hotkey::RightAlt: return "Alt";
        case Hotkey::RightShift: return "Shift";
        case Hotkey::CapsLock: return "Caps Lock";
        case Hotkey::ScrollLock: return "ScrLk";
        case Hotkey::Pause: return "Pause";
        case Hotkey::Insert: return "Ins";
        case Hotkey::F8: return "F8";
        case Hotkey::F9: return "F9";
        case Hotkey::F10: return "F10";
        case Hotkey::F11: return "F11";
        case Hotkey::F12: return "F12";
    }
    return "Ctrl";
}

// Long names used beside the key cap. Caps Lock, Pause and the function keys read the same in both
// forms. An unlisted value gets "Right Ctrl", matching the fallback of key_cap.
std::string_view key_long_name(Hotkey key) {
    switch (key) {
        case Hotkey::RightCtrl: return "Right Ctrl";
        case Hotkey::RightAlt: return "Right Alt";
        case Hotkey::RightShift: return "Right Shift";
        case Hotkey::CapsLock: return "Caps Lock";
        case Hotkey::ScrollLock: return "Scroll Lock";
        case Hotkey::Pause: return "Pause";
        case Hotkey::Insert: return "Insert";
        case Hotkey::F8: return "F8";
        case Hotkey::F9: return "F9";
        case Hotkey::F10: return "F10";
        case Hotkey::F11: return "F11";
        case Hotkey::F12: return "F12";
    }
    return "Right Ctrl";
}

// Takes the level steps by value so a caller can move its buffer in. Every activation other than
// OnPress is shown with the verb "Tap".
OverlayRecording recording_overlay(const Settings& settings, bool latched, const std::optional<std::string>& note,
                                   std::vector<float> steps) {
    OverlayRecording r;
    r.steps = std::move(steps);
    r.key = std::string(key_cap(settings.hotkey));
    r.key_name = std::string(key_long_name(settings.hotkey));
    r.key_verb = settings.activation == Activation::OnPress ? "Press" : "Tap";
    r.latched = latched;
    r.note = note;
    return r;
}

// Shows `state` now and hides it after `duration`, unless some other overlay call came in between;
// the wait runs on a detached thread so the caller never blocks.
void flash(const UiHandle& ui, const OverlayState& state, std::chrono::nanoseconds duration,
           const core::ClockPtr& clock) {
    const std::uint64_t seen = ui.show(state);
    // A null clock falls back to the steady clock. The thread keeps its own copy of the pointer,
    // so the clock outlives this call.
    core::ClockPtr timer = clock ? clock : core::steady_clock();
    // The expiry compares and advances the generation in one step, so it never hides a newer state.
    (void)spawn_detached("", [ui, seen, duration, timer] {
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        // Nothing notifies the variable and the predicate never holds, so the wait ends only at
        // the deadline. This makes it a sleep measured on the given clock rather than the system
        // one.
        timer->wait_until(lock, never, timer->now() + duration, [] { return false; });
        lock.unlock();
        // Example: show returned 5; if another show ran meanwhile, the counter reads 6, the
        // compare fails and the newer state stays.
        ui.hide_if_unchanged(seen);
    });
}

// Preparing and ready are shown with the download icon and no problem flag; an error gets the
// warning icon and problem set.
OverlayMessage no_engine_message(const Status& status) {
    if (const auto* p = std::get_if<StatusPreparing>(&status)) {
        if (p->progress) {
            // Progress 0.427 becomes round(42.7) = 43, so the text reads "what — 43%".
            const double percent = std::round(static_cast<double>(*p->progress) * 100.0);
            return {fmt::format("{} \u2014 {:.0f}%", p->what, percent), ResultIcon::Download, false};
        }
        return {p->what, ResultIcon::Download, false};
    }
    if (std::holds_alternative<StatusReady>(status)) return {"Starting\u2026", ResultIcon::Download, false};
    // By this point the only remaining alternative is StatusError.
    return {std::get<StatusError>(status).message, ResultIcon::Warning, true};
}

// Returns a 0..1 meter level. It takes the RMS of the block, converts it to dB and maps the range
// LEVEL_BOTTOM_DB..0 dB linearly onto 0..1. With a bottom of -60 dB, an RMS of 0.1 is -20 dB,
// giving 40/60 ≈ 0.67.
float block_level(std::span<const float> block) {
    double sum = 0.0;
    for (float x : block) {
        // NaN and infinite samples add nothing, yet they still count in the divisor below, so they
        // pull the level toward silence.
        if (std::isfinite(x)) sum += static_cast<double>(x) * static_cast<double>(x);
    }
    const double rms = block.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(block.size()));
    // MIN_RMS keeps log10 finite for an empty or silent block, which then lands at or below the
    // bottom.
    const double db = 20.0 * std::log10(std::max(rms, MIN_RMS));
    // Clamping holds louder-than-full-scale blocks at 1 and anything under the bottom at 0.
    return static_cast<float>(std::clamp((db - LEVEL_BOTTOM_DB) / -LEVEL_BOTTOM_DB, 0.0, 1.0));
}

// Strips trailing spaces and tabs, then adds one space only after ending punctuation or an
// ellipsis. "Hello. \t" gives "Hello. ", "Hello" stays "Hello", and blank input gives "".
std::string with_trailing_space(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return {};
    static constexpr std::string_view ellipsis = "\u2026";
    const char last = text.back();
    // The ellipsis is several bytes in UTF-8, so it is matched as a suffix rather than as the last
    // char.
    const bool mark = last == '!' || last == ',' || last == '.' || last == ':' || last == ';' || last == '?' ||
                      text.ends_with(ellipsis);
    std::string out(text);
    if (mark) out += ' ';
    return out;
}

}  // namespace murel::app
