#pragma once
// A desktop that hands every call to another one (the system's, as a rule), for the insertion tests
// that change one call of the system's desktop and keep the rest as they are: derive from it and
// override that call. It serves the thread that opened the desktop it wraps.
#include "app/insert/desktop.h"

#include <memory>
#include <utility>

namespace murel::app::insert {

class ForwardingDesktop : public Desktop {
public:
    explicit ForwardingDesktop(std::unique_ptr<Desktop> system) : system_(std::move(system)) {}

    Clock::time_point now() override { return system_->now(); }
    void sleep(std::chrono::milliseconds duration) override { system_->sleep(duration); }
    WindowHandle foreground_window() override { return system_->foreground_window(); }
    bool set_foreground_window(WindowHandle window) override { return system_->set_foreground_window(window); }
    bool foreground_needs_clipboard() override { return system_->foreground_needs_clipboard(); }
    bool modifiers_down() override { return system_->modifiers_down(); }
    WindowKind focused_window_kind() override { return system_->focused_window_kind(); }
    TypedStrokes type_strokes(const std::vector<Stroke>& strokes) override { return system_->type_strokes(strokes); }
    bool send_paste(PasteKey key) override { return system_->send_paste(key); }
    std::optional<SavedClipboard> save_clipboard(Selection selection) override {
        return system_->save_clipboard(selection);
    }
    std::expected<std::uint32_t, ClipboardError> set_clipboard_text(Selection selection,
                                                                    std::string_view text) override {
        return system_->set_clipboard_text(selection, text);
    }
    bool wait_for_paste(Selection selection, Clock::time_point deadline) override {
        return system_->wait_for_paste(selection, deadline);
    }
    std::uint32_t clipboard_sequence(Selection selection) override { return system_->clipboard_sequence(selection); }
    std::optional<std::string> clipboard_text(Selection selection) override {
        return system_->clipboard_text(selection);
    }
    void restore_clipboard(Selection selection, SavedClipboard saved, std::string_view inserted) override {
        system_->restore_clipboard(selection, std::move(saved), inserted);
    }

protected:
    Desktop& system() { return *system_; }

private:
    std::unique_ptr<Desktop> system_;
};

}  // namespace murel::app::insert
