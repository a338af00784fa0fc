// The insertion's decisions (focus, elevated target, modifier wait, typing or pasting with the
// clipboard saved and put back) over the `Desktop` port, the clipboard error's texts and the
// key-stroke rules of both systems.
#include "app/insert/desktop.h"

#include "common/log.h"
#include "common/utf.h"

#include <algorithm>
#include <atomic>

namespace murel::app::insert {

namespace {

constexpr std::string_view kTarget = "murel::win::insert";
constexpr std::string_view kControllerTarget = "murel::controller";

void show_message(const ShowMessage& show, InsertMessage message) {
    if (show) show(message);
}

std::atomic<std::chrono::milliseconds::rep> g_paste_fetch_limit{PASTE_FETCH_LIMIT.count()};
std::atomic<bool> g_tray_shown{true};

void report_failure(const ShowMessage& show, std::string_view reason) {
    log::error(kControllerTarget, "insertion failed: {}", reason);
    show_message(show, failed_message(reason));
}
void report_failure(const ShowMessage& show, const ClipboardError& error) { report_failure(show, error.display()); }

// Leaves the text in the clipboard and tells the user to paste it; nothing else is touched.
void leave_in_clipboard(Desktop& desktop, const ShowMessage& show, std::string_view text) {
    auto written = desktop.set_clipboard_text(Selection::Clipboard, text);
    if (!written) {
        report_failure(show, written.error());
        return;
    }
    show_message(show, copied_message());
}

// Asks for the focus to go back to `target`; true once it has it. The system may hand it over late
// (a window manager decides), so after the settle time it is looked for a little longer.
bool give_focus_back(Desktop& desktop, WindowHandle target) {
    bool asked = desktop.set_foreground_window(target);
    log::info(kTarget, "focus moved during dictation; restoring target: {}", asked);
    auto asked_at = desktop.now();
    desktop.sleep(FOCUS_SETTLE);
    while (desktop.foreground_window() != target) {
        if (desktop.now() - asked_at >= FOCUS_GIVE_UP) return false;
        desktop.sleep(MODIFIER_POLL);
    }
    return true;
}

void wait_for_modifiers(Desktop& desktop) {
    auto start = desktop.now();
    while (desktop.modifiers_down() && desktop.now() - start < MODIFIER_WAIT_LIMIT) desktop.sleep(MODIFIER_POLL);
}

// Writes `text` to the window's selection, sends its paste key and waits until the window has
// fetched the text; failures are reported. The written text's sequence number (none when writing
// failed) and whether the window took the text.
struct Pasted {
    std::optional<std::uint32_t> sequence;
    bool taken = false;
};
Pasted paste_once(Desktop& desktop, const ShowMessage& show, std::string_view text, const WindowKind& kind) {
    auto sequence = desktop.set_clipboard_text(kind.selection, text);
    if (!sequence) {
        report_failure(show, sequence.error());
        return {};
    }
    // The user learns of a text that went nowhere; the user's clipboard still comes back.
    bool sent = desktop.send_paste(kind.paste_key);
    if (!sent) report_failure(show, KEYS_NOT_SENT);
    auto pasted_at = desktop.now();
    desktop.sleep(PASTE_SETTLE);
    // A paste is served while the target asks for it: the old content goes back only once the
    // target has fetched the text (or the bound has passed), so a slow target never pastes it.
    bool taken = sent && desktop.wait_for_paste(kind.selection, pasted_at + paste_fetch_limit());
    if (sent && !taken) report_failure(show, PASTE_NOT_TAKEN);
    return {*sequence, taken};
}

// Puts the user's `saved` selection back after a paste of `text` (written as `sequence`), unless
// another program changed the selection meanwhile.
void put_back(Desktop& desktop, Selection selection, std::optional<SavedClipboard> saved, std::uint32_t sequence,
              std::string_view text) {
    if (!saved) return;
    bool restore = desktop.clipboard_sequence(selection) == sequence;
    if (!restore) {
        // A clipboard manager may have taken the text over meanwhile: the same text is not a change
        // by the user.
        auto now_text = desktop.clipboard_text(selection);
        restore = now_text && *now_text == text;
    }
    if (!restore) {
        log::info(kTarget, "clipboard changed after the paste; not restoring");
        return;
    }
    desktop.restore_clipboard(selection, std::move(*saved), text);
}

std::optional<SavedClipboard> save_for_paste(Desktop& desktop, Selection selection) {
    auto saved = desktop.save_clipboard(selection);
    if (!saved) log::warn(kTarget, "the clipboard could not be read; what it held will not come back after the paste");
    return saved;
}

void paste(Desktop& desktop, const ShowMessage& show, std::string_view text, const WindowKind& kind) {
    auto saved = save_for_paste(desktop, kind.selection);
    auto pasted = paste_once(desktop, show, text, kind);
    if (pasted.sequence) put_back(desktop, kind.selection, std::move(saved), *pasted.sequence, text);
}

// Types the text. A character that cannot be typed now (X11: every spare key code's last key may
// still be unhandled by its window) is pasted instead, and typing goes on once the window has
// fetched it: that shows it has handled every key sent before, so the codes are free again. When
// typing stalls again at once after such a paste, the rest is pasted. The user's selection is saved
// before the first such paste and put back after the last.
void type(Desktop& desktop, const ShowMessage& show, std::string_view text, const WindowKind& kind) {
    const auto strokes = typing_strokes(text);
    std::optional<SavedClipboard> saved;
    std::optional<std::uint32_t> written;  // the sequence number of the last piece written
    std::string piece;                     // that piece
    bool every_key = true, pasting = false;
    for (std::size_t next = 0; next < strokes.size();) {
        const auto rest = std::vector<Stroke>(strokes.begin() + static_cast<std::ptrdiff_t>(next), strokes.end());
        auto typed = desktop.type_strokes(rest);
        every_key = every_key && typed.every_key;
        const std::size_t count = std::min(typed.count, rest.size());
        if (count == rest.size()) break;
        const std::size_t end = count == 0 && pasting ? strokes.size() : next + count + 1;
        std::string next_piece;
        for (next += count; next < end; ++next)
            append_utf8(next_piece, strokes[next].kind == Stroke::Kind::Enter ? U'\n' : strokes[next].character);
        log::info(kTarget, "a character to type has no key code whose last key the window surely handled; it is pasted");
        if (!pasting) saved = save_for_paste(desktop, kind.selection);
        pasting = true;
        auto pasted = paste_once(desktop, show, next_piece, kind);
        if (pasted.sequence) {
            written = pasted.sequence;
            piece = std::move(next_piece);
        }
        if (!pasted.taken) break;
    }
    if (written) put_back(desktop, kind.selection, std::move(saved), *written, piece);
    if (!every_key) report_failure(show, KEYS_NOT_SENT);
}

}  // namespace

std::chrono::milliseconds paste_fetch_limit() { return std::chrono::milliseconds(g_paste_fetch_limit.load()); }

void set_paste_fetch_limit(std::chrono::milliseconds limit) { g_paste_fetch_limit.store(limit.count()); }

std::chrono::milliseconds longest_insertion() {
    // Each polled wait may run one poll past its limit.
    const auto focus = FOCUS_GIVE_UP + MODIFIER_POLL;
    const auto modifiers = MODIFIER_WAIT_LIMIT + MODIFIER_POLL;
    const auto paste = std::max(PASTE_SETTLE, paste_fetch_limit());
    return focus + modifiers + paste + clipboard_calls_limit();
}

std::string ClipboardError::display() const {
    switch (kind) {
    case Kind::Busy: return "the clipboard is busy";
    case Kind::Write: return fmt::format("the clipboard could not be written: {}", detail);
    }
    return {};
}

InsertMessage copied_message() {
    return {"Copied: press Ctrl+V", MessageIcon::Copied, false, std::chrono::milliseconds(4000)};
}

InsertMessage failed_message(const ClipboardError& error) { return failed_message(error.display()); }

void set_tray_shown(bool shown) { g_tray_shown.store(shown); }

bool tray_shown() { return g_tray_shown.load(); }

InsertMessage failed_message(std::string_view reason) {
    std::string text =
        tray_shown() ? fmt::format("Could not put the text in ({}). It is kept: tray icon → Copy last dictation", reason)
                     : fmt::format("Could not put the text in ({}). It is kept: start Murel again → Diagnostics → Copy",
                                   reason);
    return {std::move(text), MessageIcon::Warning, true, std::chrono::milliseconds(6000)};
}

void insert_text_on(Desktop& desktop, const ShowMessage& show, std::string_view text, InsertMethod method,
                    WindowHandle target) {
    if (target != 0 && desktop.foreground_window() != target && !give_focus_back(desktop, target)) {
        // Keys sent now would land in whatever window holds the focus instead.
        log::info(kTarget, "the target window did not take the focus back; text left in the clipboard");
        leave_in_clipboard(desktop, show, text);
        return;
    }
    if (desktop.foreground_needs_clipboard()) {
        log::info(kTarget, "focused window runs elevated; text left in the clipboard");
        leave_in_clipboard(desktop, show, text);
        return;
    }
    wait_for_modifiers(desktop);
    const WindowKind kind = desktop.focused_window_kind();
    std::string safe;
    if (kind.terminal) {
        log::debug(kTarget, "the focused window is a terminal ({})", kind.name);
        safe = terminal_text(text);
        text = safe;
    }
    if (method == InsertMethod::Type) {
        type(desktop, show, text, kind);
        return;
    }
    paste(desktop, show, text, kind);
}

std::string terminal_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        if (cp == U'\r' || cp == U'\n') {
            // "\r\n" is one line break.
            if (cp == U'\r' && i < text.size() && text[i] == '\n') ++i;
            out += ' ';
        } else if (cp == U'\t') {
            out += ' ';
        } else if (cp == 0xFFFD) {
            out += "\uFFFD";
        } else if (!(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

WindowKind x11_window_kind(std::string_view instance, std::string_view class_name) {
    struct Known {
        std::string_view name;  // lower case
        PasteKey key;
        Selection selection;
    };
    static constexpr Known kKnown[] = {
        // Shift+Insert pastes PRIMARY; Ctrl+Shift+V is not bound by default.
        {"xterm", PasteKey::ShiftInsert, Selection::Primary},
        {"uxterm", PasteKey::ShiftInsert, Selection::Primary},
        {"urxvt", PasteKey::ShiftInsert, Selection::Primary},
        {"rxvt", PasteKey::ShiftInsert, Selection::Primary},
        {"rxvt-unicode", PasteKey::ShiftInsert, Selection::Primary},
        {"aterm", PasteKey::ShiftInsert, Selection::Primary},
        {"eterm", PasteKey::ShiftInsert, Selection::Primary},
        // Ctrl+Shift+V pastes the clipboard.
        {"gnome-terminal", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"gnome-terminal-server", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"xfce4-terminal", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"lxterminal", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"mate-terminal", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"tilix", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"terminator", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"guake", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"sakura", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"tilda", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"kgx", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"konsole", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"yakuake", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"qterminal", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"deepin-terminal", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"alacritty", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"kitty", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"org.wezfurlong.wezterm", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"st-256color", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"st", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"terminology", PasteKey::CtrlShiftV, Selection::Clipboard},
        {"cool-retro-term", PasteKey::CtrlShiftV, Selection::Clipboard},
    };
    for (const auto& name : {ascii_lower(class_name), ascii_lower(instance)})
        for (const auto& known : kKnown)
            if (name == known.name) return {known.key, known.selection, true, std::string(known.name)};
    return {};
}

std::vector<Stroke> typing_strokes(std::string_view text) {
    std::vector<Stroke> strokes;
    std::string_view view(text);
    for (std::size_t i = 0; i < view.size();) {
        if (view[i] == '\r' && i + 1 < view.size() && view[i + 1] == '\n') {
            strokes.push_back({Stroke::Kind::Enter, U'\n'});
            i += 2;
            continue;
        }
        char32_t cp = next_code_point(view, i);
        if (cp == U'\n')
            strokes.push_back({Stroke::Kind::Enter, U'\n'});
        else if (cp != 0)
            strokes.push_back({Stroke::Kind::Character, cp});
    }
    return strokes;
}

std::vector<std::vector<KeyInput>> windows_typing_calls(const std::vector<Stroke>& strokes) {
    constexpr std::uint16_t kReturn = 0x0D;
    std::vector<std::vector<KeyInput>> calls;
    auto unit = [&](std::uint16_t value) {
        calls.push_back({{0, value, KEY_UNICODE}, {0, value, KEY_UNICODE | KEY_UP}});
    };
    for (const auto& stroke : strokes) {
        if (stroke.kind == Stroke::Kind::Enter) {
            calls.push_back({{kReturn, 0, 0}, {kReturn, 0, KEY_UP}});
        } else if (stroke.character > 0xFFFF) {
            char32_t v = stroke.character - 0x10000;
            unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else if (stroke.character != 0) {
            unit(static_cast<std::uint16_t>(stroke.character));
        }
    }
    return calls;
}

std::vector<KeyInput> windows_paste_inputs() {
    constexpr std::uint16_t kControl = 0x11, kV = 0x56;
    return {{kControl, 0, 0}, {kV, 0, 0}, {kV, 0, KEY_UP}, {kControl, 0, KEY_UP}};
}

std::uint32_t x11_keysym(char32_t character) {
    switch (character) {
    case 0x08: return 0xFF08;  // BackSpace
    case 0x09: return 0x20;    // space, not the Tab key
    case 0x0A:
    case 0x0D: return 0xFF0D;  // Return
    case 0x1B: return 0xFF1B;  // Escape
    case 0x7F: return 0xFFFF;  // Delete
    default: break;
    }
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) return character;
    return 0x01000000u + static_cast<std::uint32_t>(character);
}

}  // namespace murel::app::insert
