#pragma once
// A desktop double for the insertion's decisions: a fake clock that moves only when the insertion
// sleeps or waits, a focus that can be refused or handed over late, modifiers held until a given
// time, and a clipboard that other programs can change right after the paste. Everything the
// insertion does is written to `journal` with its time in milliseconds ("120 paste").
#include "app/insert/desktop.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murel::testing {

using namespace std::chrono_literals;
namespace ins = murel::app::insert;

class FakeDesktop : public ins::Desktop {
public:
    // --- what the test sets up ---
    ins::WindowHandle foreground = 10;
    bool focus_call_succeeds = true;
    std::optional<std::chrono::milliseconds> focus_arrives_after = 0ms;  // none: never
    bool elevated = false;
    std::chrono::milliseconds modifiers_up_at{0};
    std::optional<ins::SavedClipboard> clipboard_before = ins::SavedClipboard{{0, "UTF8_STRING", "UTF8_STRING", 8, "old"}};
    std::optional<ins::ClipboardError> write_error;
    int writes_before_error = 0;  // the writes that succeed before write_error comes
    std::optional<std::chrono::milliseconds> fetched_after;  // after Ctrl+V; none: never fetched
    std::function<void(FakeDesktop&)> after_paste;           // another program acting meanwhile
    ins::WindowKind kind;                                    // what the focused window is
    bool keys_sent = true;                                   // false: no key can be sent
    bool taken = true;  // false: nobody ever fetched the pasted text
    // Typing stops before these strokes of the text, counted from its first one: each such stroke
    // cannot be typed once (the window may not have handled the keys of every spare key code yet).
    std::vector<std::size_t> stalls;

    // --- what the clipboard holds ---
    std::uint32_t sequence = 40;
    std::optional<std::string> text;

    // --- what happened ---
    std::vector<std::string> journal;
    std::vector<ins::Stroke> typed;
    std::optional<ins::SavedClipboard> restored;

    long long ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count(); }
    void note(std::string what) { journal.push_back(fmt::format("{} {}", ms(), what)); }

    Clock::time_point now() override { return start_ + elapsed_; }
    void sleep(std::chrono::milliseconds duration) override { elapsed_ += duration; }

    ins::WindowHandle foreground_window() override {
        if (pending_focus_ && focus_arrives_after && elapsed_ >= focus_asked_ + *focus_arrives_after) {
            foreground = *pending_focus_;
            pending_focus_.reset();
        }
        return foreground;
    }
    bool set_foreground_window(ins::WindowHandle window) override {
        note(fmt::format("focus {}", window));
        if (focus_call_succeeds) {
            pending_focus_ = window;
            focus_asked_ = elapsed_;
        }
        return focus_call_succeeds;
    }
    bool foreground_needs_clipboard() override { return elevated; }
    bool modifiers_down() override { return elapsed_ < modifiers_up_at; }

    ins::WindowKind focused_window_kind() override { return kind; }
    ins::TypedStrokes type_strokes(const std::vector<ins::Stroke>& strokes) override {
        // The strokes asked for are the text's last ones; the first call asks for all of them.
        if (!strokes_in_text_) strokes_in_text_ = strokes.size();
        const std::size_t first = *strokes_in_text_ - strokes.size();
        std::size_t count = strokes.size();
        for (auto stall = stalls.begin(); stall != stalls.end(); ++stall)
            if (*stall >= first && *stall - first < count) {
                count = *stall - first;
                stalls.erase(stall);
                break;
            }
        note(count == strokes.size() ? "type" : fmt::format("type {}", count));
        typed.insert(typed.end(), strokes.begin(), strokes.begin() + static_cast<std::ptrdiff_t>(count));
        return {count, keys_sent};
    }
    bool send_paste(ins::PasteKey key) override {
        note(key == ins::PasteKey::CtrlV ? "paste" : key == ins::PasteKey::CtrlShiftV ? "paste ctrl+shift+v" : "paste shift+insert");
        pasted_at_ = elapsed_;
        if (after_paste) after_paste(*this);
        return keys_sent;
    }

    std::optional<ins::SavedClipboard> save_clipboard(ins::Selection selection) override {
        note(fmt::format("save{}", suffix(selection)));
        return clipboard_before;
    }
    std::expected<std::uint32_t, ins::ClipboardError> set_clipboard_text(ins::Selection selection,
                                                                         std::string_view value) override {
        note(fmt::format("write{} {}", suffix(selection), value));
        if (write_error && writes_++ >= writes_before_error) return std::unexpected(*write_error);
        text = std::string(value);
        return ++sequence;
    }
    bool wait_for_paste(ins::Selection, Clock::time_point deadline) override {
        note(fmt::format("wait until {}", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start_).count()));
        auto until = deadline - start_;
        if (fetched_after && pasted_at_ + *fetched_after < until) until = pasted_at_ + *fetched_after;
        if (until > elapsed_) elapsed_ = std::chrono::duration_cast<std::chrono::milliseconds>(until);
        return taken;
    }
    std::uint32_t clipboard_sequence(ins::Selection) override { return sequence; }
    std::optional<std::string> clipboard_text(ins::Selection) override { return text; }
    void restore_clipboard(ins::Selection selection, ins::SavedClipboard saved, std::string_view) override {
        note(fmt::format("restore{}", suffix(selection)));
        restored = std::move(saved);
    }

    // Another program puts `value` on the clipboard (none: something that is not text).
    void copy_elsewhere(std::optional<std::string> value) {
        ++sequence;
        text = std::move(value);
    }

private:
    // The journal names the selection when it is not the clipboard.
    static std::string suffix(ins::Selection selection) {
        return selection == ins::Selection::Primary ? " primary" : "";
    }

    Clock::time_point start_{};
    std::chrono::milliseconds elapsed_{0};
    std::chrono::milliseconds pasted_at_{0};
    std::chrono::milliseconds focus_asked_{0};
    std::optional<ins::WindowHandle> pending_focus_;
    std::optional<std::size_t> strokes_in_text_;
    int writes_ = 0;
};

}  // namespace murel::testing
