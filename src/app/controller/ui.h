#pragma once
// The user interface as the controller, the finisher and the model manager see it: the `Ui`
// operations, the overlay states with their JSON form, the model status, and the handle that pairs
// the shared `Ui` with the overlay generation counter. The shell implements `Ui`; tests record it.
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"

namespace murel::app {

// The icon of an overlay message.
enum class ResultIcon : std::uint8_t { Cancelled, NoSpeech, Copied, Download, Warning };

inline std::string_view result_icon_text(ResultIcon icon) {
    switch (icon) {
        case ResultIcon::Cancelled: return "cancelled";
        case ResultIcon::NoSpeech: return "no-speech";
        case ResultIcon::Copied: return "copied";
        case ResultIcon::Download: return "download";
        case ResultIcon::Warning: return "warning";
    }
    return "cancelled";
}

// The overlay's states. `OverlayState` is one of the four.
struct OverlayHidden {
    bool operator==(const OverlayHidden&) const = default;
};
struct OverlayRecording {
    std::vector<float> steps;  // levels 0..1, one per 1/30 s since the previous recording state
    std::string key;           // short key cap ("Ctrl")
    std::string key_name;      // long name ("Right Ctrl")
    std::string key_verb;      // "Press" or "Tap"
    bool latched = false;
    std::optional<std::string> note;
    bool operator==(const OverlayRecording&) const = default;
};
struct OverlayFinishing {
    float progress = 0.0f;
    bool operator==(const OverlayFinishing&) const = default;
};
struct OverlayMessage {
    std::string text;
    ResultIcon icon = ResultIcon::Cancelled;
    bool problem = false;
    bool operator==(const OverlayMessage&) const = default;
};
using OverlayState = std::variant<OverlayHidden, OverlayRecording, OverlayFinishing, OverlayMessage>;

inline std::string_view overlay_mode(const OverlayState& state) {
    static constexpr std::string_view names[] = {"hidden", "recording", "finishing", "message"};
    return names[state.index()];
}

namespace detail {
// The shortest text that reads back to the same 32-bit value; null when not finite.
inline void append_f32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}
inline void append_string(std::string& out, std::string_view text) { out += to_compact(Json(std::string(text))); }
}  // namespace detail

// The payload of the "overlay" event: compact, "mode" first, then the mode's fields in order.
inline std::string overlay_json(const OverlayState& state) {
    std::string out = "{\"mode\":";
    detail::append_string(out, overlay_mode(state));
    if (const auto* r = std::get_if<OverlayRecording>(&state)) {
        out += ",\"steps\":[";
        for (std::size_t i = 0; i < r->steps.size(); ++i) {
            if (i) out += ',';
            detail::append_f32(out, r->steps[i]);
        }
        out += "],\"key\":";
        detail::append_string(out, r->key);
        out += ",\"key_name\":";
        detail::append_string(out, r->key_name);
        out += ",\"key_verb\":";
        detail::append_string(out, r->key_verb);
        out += r->latched ? ",\"latched\":true" : ",\"latched\":false";
        out += ",\"note\":";
        if (r->note) detail::append_string(out, *r->note);
        else out += "null";
    } else if (const auto* f = std::get_if<OverlayFinishing>(&state)) {
        out += ",\"progress\":";
        detail::append_f32(out, f->progress);
    } else if (const auto* m = std::get_if<OverlayMessage>(&state)) {
        out += ",\"text\":";
        detail::append_string(out, m->text);
        out += ",\"icon\":";
        detail::append_string(out, result_icon_text(m->icon));
        out += m->problem ? ",\"problem\":true" : ",\"problem\":false";
    }
    out += '}';
    return out;
}

// The speech model's readiness; JSON tag `kind` ("preparing", "ready", "error").
struct StatusPreparing {
    std::string what;
    std::optional<float> progress;  // 0..1; none when no share can be given
    bool operator==(const StatusPreparing&) const = default;
};
struct StatusReady {
    bool operator==(const StatusReady&) const = default;
};
struct StatusError {
    std::string message;
    bool operator==(const StatusError&) const = default;
};
using Status = std::variant<StatusPreparing, StatusReady, StatusError>;

inline std::string_view status_kind(const Status& status) {
    static constexpr std::string_view names[] = {"preparing", "ready", "error"};
    return names[status.index()];
}

// The speech model in use or being prepared (the settings page's model card).
struct ModelInfo {
    std::string name;
    std::string size;
    std::optional<std::string> gpu;
    bool operator==(const ModelInfo&) const = default;
};

// The first graphics device of the engine's device list.
struct GraphicsCard {
    std::string name;
    bool integrated = false;
    bool operator==(const GraphicsCard&) const = default;
};

// The one way into the user interface. Shared, thread-safe; no operation reports a failure.
class Ui {
public:
    virtual ~Ui() = default;
    virtual void set_status(const Status& status) = 0;
    virtual void overlay(const OverlayState& state) = 0;
    virtual void set_last(const std::string& text) = 0;
    virtual void record_speed(double seconds) = 0;
};

// What the controller and the finisher hold of the interface: the shared `Ui` and the overlay
// generation counter (starts at 0). Copies share both. Every overlay call goes through `show`,
// which increments the counter and calls `overlay` as one step with respect to other callers, so
// an expiring message (see `hide_if_unchanged`) can never hide a newer state.
class UiHandle {
public:
    UiHandle() = default;
    explicit UiHandle(std::shared_ptr<Ui> ui)
        : ui_(std::move(ui)), generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
          order_(std::make_shared<std::mutex>()) {}

    Ui& ui() const { return *ui_; }
    const std::shared_ptr<Ui>& shared_ui() const { return ui_; }
    const std::shared_ptr<std::atomic<std::uint64_t>>& generation_counter() const { return generation_; }
    std::uint64_t generation() const { return generation_->load(); }

    // Increments the generation and calls `overlay`; returns the generation after the call.
    std::uint64_t show(const OverlayState& state) const {
        std::lock_guard lock(*order_);
        generation_->fetch_add(1);
        ui_->overlay(state);
        return generation_->load();
    }

    // Hides the overlay only when no overlay call was made since generation `seen`: the counter is
    // compared and advanced in one atomic step. True when it hid.
    bool hide_if_unchanged(std::uint64_t seen) const {
        std::lock_guard lock(*order_);
        std::uint64_t expected = seen;
        if (!generation_->compare_exchange_strong(expected, seen + 1)) return false;
        ui_->overlay(OverlayHidden{});
        return true;
    }

private:
    std::shared_ptr<Ui> ui_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    std::shared_ptr<std::mutex> order_;
};

}  // namespace murel::app
