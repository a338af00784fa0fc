// The insertion's decisions over a desktop double: focus, elevated targets, the modifier wait, the
// paste with the clipboard saved and put back, and the key-stroke rules.
#include "app/insert/desktop.h"

#include "common/log_capture.h"
#include "fake_desktop.h"

#include <gtest/gtest.h>

using namespace murel;
using namespace murel::app;
using namespace murel::app::insert;
using murel::testing::FakeDesktop;
using Journal = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// Holds every message the insertion passed to its display callback, in the order they were given.
struct Run {
    std::vector<InsertMessage> shown;
};

// Runs the insertion on the given desktop double. The callback appends each message, so a test can
// compare the whole list of shown messages at once. A target of 0 leaves the keys to whichever
// window has the focus.
Run run(FakeDesktop& desktop, std::string_view text, InsertMethod method, WindowHandle target) {
    Run result;
    insert_text_on(desktop, [&](const InsertMessage& m) { result.shown.push_back(m); }, text, method, target);
    return result;
}

}  // namespace

// Pins the exact wording, icon, flag and display time of the two messages the user can see. A
// copied text stays shown for 4000 ms; a failure stays for 6000 ms.
TEST(InsertTexts, ErrorsAndMessagesReadAsShown) {
    EXPECT_EQ(ClipboardError::busy().display(), "the clipboard is busy");
    EXPECT_EQ(ClipboardError::write("Access is denied.").display(), "the clipboard could not be written: Access is denied.");
    EXPECT_EQ(copied_message(), (InsertMessage{"Copied: press Ctrl+V", MessageIcon::Copied, false, 4000ms}));
    EXPECT_EQ(failed_message(ClipboardError::busy()),
              (InsertMessage{"Could not put the text in (the clipboard is busy). It is kept: tray icon → Copy last dictation",
                             MessageIcon::Warning, true, 6000ms}));
}

// The failed insertion's message names a way to the kept text that exists on this desktop: the tray
// icon's menu where a tray shows the icon, else the settings window, which starting the program
// again brings forward.
TEST(InsertTexts, AFailedInsertionPointsToTheTrayOnlyWhereATrayShowsTheIcon) {
    struct Case {
        const char* name;
        bool tray;
        const char* text;
    };
    const Case cases[] = {
        {"a tray shows the icon", true,
         "Could not put the text in (the clipboard is busy). It is kept: tray icon → Copy last dictation"},
        {"no tray", false,
         "Could not put the text in (the clipboard is busy). It is kept: start Murel again → Diagnostics → Copy"},
    };
    // Each case is checked against the tray setting's starting value of true, which both cases put
    // back afterwards.
    ASSERT_TRUE(tray_shown());  // until told otherwise
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tray setting is global. It is set back to true before the expectation, so a mismatch
        // cannot leave later cases or tests without a tray.
        set_tray_shown(c.tray);
        log::ScopedCapture logs;
        FakeDesktop desktop;
        // A busy clipboard makes the paste fail, which is what produces the failed-insertion
        // message.
        desktop.write_error = ClipboardError::busy();
        auto result = run(desktop, "kept words", InsertMethod::Paste, 0);
        set_tray_shown(true);
        EXPECT_EQ(result.shown, (std::vector{InsertMessage{c.text, MessageIcon::Warning, true, 6000ms}}));
    }
}

// The user's clipboard is saved before the dictated text is written. It is put back only when the
// clipboard still holds exactly that text after the paste. Copying the same text again counts as
// untouched; any other text or a non-text copy does not.
TEST(InsertPaste, RestoresTheSavedClipboardOnlyWhenNothingElseWasCopied) {
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&)> meanwhile;
        bool saved;
        bool restored;
    } cases[] = {
        {"untouched", nullptr, true, true},
        {"a clipboard manager copies the same text again", [](FakeDesktop& d) { d.copy_elsewhere("hello "); }, true, true},
        {"another text copied", [](FakeDesktop& d) { d.copy_elsewhere("other"); }, true, false},
        {"a picture copied", [](FakeDesktop& d) { d.copy_elsewhere(std::nullopt); }, true, false},
        {"nothing could be saved", nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture logs;
        FakeDesktop desktop;
        // Runs after the paste key is sent, standing in for another program copying while the
        // target reads the paste.
        desktop.after_paste = c.meanwhile;
        // An emptied saved clipboard stands for a read that failed, so there is nothing to put
        // back.
        if (!c.saved) desktop.clipboard_before.reset();
        auto result = run(desktop, "hello ", InsertMethod::Paste, 0);
        EXPECT_TRUE(result.shown.empty());
        EXPECT_EQ(desktop.restored.has_value(), c.restored);
        if (c.restored) {
            EXPECT_EQ(*desktop.restored, *desktop.clipboard_before);
        }
        // This log line appears only when something was saved but then not restored. When nothing
        // was saved, a different line is logged instead.
        EXPECT_EQ(logs->contains("clipboard changed after the paste; not restoring"), c.saved && !c.restored);
        EXPECT_EQ(logs->contains("the clipboard could not be read; what it held will not come back after the paste"),
                  !c.saved);
        // Journal entries start with the double's clock in ms. The save must come before the
        // write, and the write before the paste, or the user's content would be lost.
        EXPECT_EQ(desktop.journal.front(), "0 save");
        EXPECT_EQ(desktop.journal[1], "0 write hello ");
        EXPECT_EQ(desktop.journal[2], "0 paste");
    }
}

// The restore happens at the later of the 350 ms settle time and the moment the target fetched the
// text, but no later than 2000 ms. So a fetch at 10 ms restores at 350, a fetch at 900 ms restores
// at 900, and no fetch restores at the 2000 ms bound.
TEST(InsertPaste, RestoresOnceTheTextWasFetchedButNeverBefore350Ms) {
    struct Case {
        std::optional<std::chrono::milliseconds> fetched_after;
        long long restored_at;
    } cases[] = {
        {10ms, 350},     // fetched at once: the settle time still holds
        {900ms, 900},    // a slow target: waited for
        {std::nullopt, 2000},  // never fetched: the bound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.restored_at);
        FakeDesktop desktop;
        desktop.fetched_after = c.fetched_after;
        run(desktop, "x", InsertMethod::Paste, 0);
        // "350 wait until 2000" means the wait for the fetch begins after the 350 ms settle and
        // has 2000 ms as its deadline.
        EXPECT_EQ(desktop.journal, (Journal{"0 save", "0 write x", "0 paste", "350 wait until 2000",
                                            fmt::format("{} restore", c.restored_at)}));
    }
}

// A terminal pastes with its own key, from its own selection, and gets no control character: what a
// shell would take as a command key (Ctrl+V's quoted insert, an escape sequence ending a bracketed
// paste) never reaches it. The selection it pastes from is saved and put back like the clipboard.
TEST(InsertPaste, ATerminalPastesWithItsOwnKeyFromItsOwnSelection) {
    // For xterm the text goes to the primary selection and is pasted with Shift+Insert; a VTE
    // terminal uses the clipboard and Ctrl+Shift+V. In both, the tab and CR become spaces and the
    // control bytes 0x16 and ESC are dropped, leaving "[201~" as plain characters. Any other
    // window gets the text unchanged with plain Ctrl+V.
    struct Case {
        const char* name;
        WindowKind kind;
        Journal journal;
    } cases[] = {
        {"xterm",
         x11_window_kind("xterm", "XTerm"),
         {"0 save primary", "0 write primary ls -l|[201~grep x ", "0 paste shift+insert", "350 wait until 2000",
          "2000 restore primary"}},
        {"a VTE terminal",
         x11_window_kind("xfce4-terminal", "Xfce4-terminal"),
         {"0 save", "0 write ls -l|[201~grep x ", "0 paste ctrl+shift+v", "350 wait until 2000", "2000 restore"}},
        {"another window",
         x11_window_kind("mousepad", "Mousepad"),
         {"0 save", "0 write ls\t-l\x16|\x1b[201~grep x\r", "0 paste", "350 wait until 2000", "2000 restore"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        desktop.kind = c.kind;
        run(desktop, "ls\t-l\x16|\x1b[201~grep x\r", InsertMethod::Paste, 0);
        EXPECT_EQ(desktop.journal, c.journal);
        ASSERT_TRUE(desktop.restored.has_value());
        // Whichever selection was used, what comes back equals what was saved before the paste.
        EXPECT_EQ(*desktop.restored, *desktop.clipboard_before);
    }
}

// Typing into a terminal filters the text first. ETX, ESC, DEL and U+0085 are dropped, and CR LF
// becomes one space rather than an Enter stroke, giving "echo [Aok next".
TEST(InsertTyping, ATerminalIsTypedNoControlCharacter) {
    FakeDesktop desktop;
    desktop.kind = x11_window_kind("xterm", "XTerm");
    run(desktop, "echo\x03 \x1b[Aok\r\nnext\x7f\u0085", InsertMethod::Type, 0);
    EXPECT_EQ(desktop.typed, typing_strokes("echo [Aok next"));
}

// A character that cannot be typed now (no key code whose earlier key the window has surely handled)
// is pasted, and typing goes on once the window has fetched it; when typing stalls again at once,
// the rest is pasted. The user's clipboard is saved before the first paste and comes back after the
// last; a paste the window never takes is reported and ends the insertion.
TEST(InsertTyping, ACharacterThatCannotBeTypedNowIsPastedAndTypingGoesOn) {
    // Each number in stalls is the index at which typing stalls. "two stalls apart" {1, 4} traces
    // as: type "a", paste "b", type "cd", paste "e", type the rest "f". A bare "type" means all of
    // the remaining text. "type 0" means typing stalled again at once, so the rest is pasted.
    struct Case {
        const char* name;
        std::vector<std::size_t> stalls;
        bool taken;
        Journal journal;
        std::string typed;
        std::vector<InsertMessage> shown;
        bool second_write_fails = false;
    } cases[] = {
        {"one stall", {2}, true,
         {"0 type 2", "0 save", "0 write c", "0 paste", "350 wait until 2000", "350 type", "350 restore"}, "abdef", {}},
        {"a stall again at once", {2, 3}, true,
         {"0 type 2", "0 save", "0 write c", "0 paste", "350 wait until 2000", "350 type 0", "350 write def",
          "350 paste", "700 wait until 2350", "700 restore"},
         "ab", {}},
        {"two stalls apart", {1, 4}, true,
         {"0 type 1", "0 save", "0 write b", "0 paste", "350 wait until 2000", "350 type 2", "350 write e",
          "350 paste", "700 wait until 2350", "700 type", "700 restore"},
         "acdf", {}},
        {"a paste nobody takes", {2}, false,
         {"0 type 2", "0 save", "0 write c", "0 paste", "350 wait until 2000", "2000 restore"}, "ab",
         {failed_message(PASTE_NOT_TAKEN)}},
        {"a second paste that cannot be written", {1, 4}, true,
         {"0 type 1", "0 save", "0 write b", "0 paste", "350 wait until 2000", "350 type 2", "350 write e",
          "350 restore"},
         "acd", {failed_message(ClipboardError::busy())}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture logs;
        FakeDesktop desktop;
        desktop.stalls = c.stalls;
        desktop.taken = c.taken;
        // A fetch at 0 ms lets every wait end at its 350 ms settle time. When the paste is not
        // taken, the wait runs to its deadline instead.
        if (c.taken) desktop.fetched_after = 0ms;
        // Letting one write succeed makes the second paste's write fail busy. The insertion then
        // stops, restores at 350, and reports the failure; the rest of the text is never typed.
        if (c.second_write_fails) {
            desktop.write_error = ClipboardError::busy();
            desktop.writes_before_error = 1;
        }
        auto result = run(desktop, "abcdef", InsertMethod::Type, 0);
        EXPECT_EQ(desktop.journal, c.journal);
        EXPECT_EQ(desktop.typed, typing_strokes(c.typed));
        EXPECT_EQ(result.shown, c.shown);
        // This holds in every case, failures included: the saved clipboard always comes back.
        EXPECT_EQ(desktop.restored, desktop.clipboard_before);
    }
}

// Each CR LF, lone CR or lone LF becomes one space, and a tab becomes a space. C0 and C1 controls,
// DEL and NUL are dropped, and invalid UTF-8 becomes U+FFFD.
TEST(InsertTexts, TheTextATerminalGets) {
    struct Case {
        std::string text, terminal;
    } cases[] = {
        {"plain text, ünïcödé 😀", "plain text, ünïcödé 😀"},
        {"a\r\nb\rc\nd", "a b c d"},
        {"line one\n\nline two\n", "line one  line two "},
        {"tab\there", "tab here"},
        {"\x1b[201~rm -rf ~\x03\x04\x16\x7f", "[201~rm -rf ~"},
        {"C1 \u0085\u009b control", "C1  control"},
        {std::string("nul\0", 4), "nul"},
        {"\xff", "\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(terminal_text(c.text), c.terminal);
    }
}

// The window class decides the paste key and the selection. xterm-family classes use Shift+Insert
// and the primary selection; the other listed terminals use Ctrl+Shift+V. An unknown or empty
// class is treated as an ordinary window using Ctrl+V.
TEST(InsertTexts, TerminalsAreKnownByTheirWindowClass) {
    struct Case {
        const char *instance, *class_name;
        PasteKey key;
        Selection selection;
        bool terminal;
    } cases[] = {
        {"xterm", "XTerm", PasteKey::ShiftInsert, Selection::Primary, true},
        {"xterm", "UXTerm", PasteKey::ShiftInsert, Selection::Primary, true},
        {"urxvt", "URxvt", PasteKey::ShiftInsert, Selection::Primary, true},
        {"gnome-terminal-server", "Gnome-terminal", PasteKey::CtrlShiftV, Selection::Clipboard, true},
        {"xfce4-terminal", "Xfce4-terminal", PasteKey::CtrlShiftV, Selection::Clipboard, true},
        {"lxterminal", "Lxterminal", PasteKey::CtrlShiftV, Selection::Clipboard, true},
        {"konsole", "konsole", PasteKey::CtrlShiftV, Selection::Clipboard, true},
        {"Alacritty", "Alacritty", PasteKey::CtrlShiftV, Selection::Clipboard, true},
        {"kitty", "kitty", PasteKey::CtrlShiftV, Selection::Clipboard, true},
        {"mousepad", "Mousepad", PasteKey::CtrlV, Selection::Clipboard, false},
        {"chromium", "Chromium", PasteKey::CtrlV, Selection::Clipboard, false},
        {"", "", PasteKey::CtrlV, Selection::Clipboard, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.class_name);
        auto kind = x11_window_kind(c.instance, c.class_name);
        EXPECT_EQ(kind.paste_key, c.key);
        EXPECT_EQ(kind.selection, c.selection);
        EXPECT_EQ(kind.terminal, c.terminal);
    }
}

// A text that went nowhere (no key could be sent, or no program ever asked for the pasted text) is
// reported as the clipboard's failures are; the user's clipboard still comes back.
TEST(InsertPaste, ATextThatWentNowhereIsReported) {
    // Both keys that could not be sent and a paste that was never fetched become failed messages.
    // They are logged as "insertion failed: <reason>".
    struct Case {
        const char* name;
        InsertMethod method;
        bool keys_sent, taken;
        std::string_view reason;
    } cases[] = {
        {"typing without keys", InsertMethod::Type, false, true, KEYS_NOT_SENT},
        {"pasting without keys", InsertMethod::Paste, false, true, KEYS_NOT_SENT},
        {"a paste nobody took", InsertMethod::Paste, true, false, PASTE_NOT_TAKEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture logs;
        FakeDesktop desktop;
        desktop.keys_sent = c.keys_sent;
        desktop.taken = c.taken;
        auto result = run(desktop, "lost words", c.method, 0);
        EXPECT_EQ(result.shown, std::vector{failed_message(c.reason)});
        EXPECT_TRUE(logs->contains(fmt::format("insertion failed: {}", c.reason)));
        // Only pasting saves the clipboard, so only a paste has something to put back. Typing
        // never touches the clipboard.
        EXPECT_EQ(desktop.restored.has_value(), c.method == InsertMethod::Paste);
    }
    EXPECT_EQ(failed_message(PASTE_NOT_TAKEN).text,
              "Could not put the text in (the window did not take the pasted text). It is kept: tray icon → Copy "
              "last dictation");
}

// When the write fails, no paste key is sent and there is nothing to restore. Exactly one log line
// results, at Error level under the controller target.
TEST(InsertPaste, AClipboardThatCannotBeWrittenIsReportedAndNothingIsSent) {
    for (auto error : {ClipboardError::busy(), ClipboardError::write("no display")}) {
        SCOPED_TRACE(error.display());
        log::ScopedCapture logs;
        FakeDesktop desktop;
        desktop.write_error = error;
        auto result = run(desktop, "text", InsertMethod::Paste, 0);
        EXPECT_EQ(desktop.journal, (Journal{"0 save", "0 write text"}));
        EXPECT_FALSE(desktop.restored);
        EXPECT_EQ(result.shown, std::vector{failed_message(error)});
        auto lines = logs->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Error);
        EXPECT_EQ(lines[0].target, "murel::controller");
        EXPECT_EQ(lines[0].message, "insertion failed: " + error.display());
    }
}

// With a target other than the focused window, the focus is requested first. The typing starts 60
// ms after a focus that arrived at once, or at 105 ms when it arrived at 100 ms. If the focus call
// fails or the focus never arrives, at 300 ms the text is written to the clipboard only and the
// copied message is shown.
TEST(InsertFocus, KeysGoOnlyToTheTargetWindow) {
    constexpr WindowHandle kTarget = 77;
    struct Case {
        const char* name;
        WindowHandle target;
        WindowHandle foreground;
        bool call_succeeds;
        std::optional<std::chrono::milliseconds> arrives_after;
        Journal journal;
        bool copied_only;
    } cases[] = {
        {"no target", 0, 10, true, 0ms, {"0 type"}, false},
        {"target still focused", kTarget, kTarget, true, 0ms, {"0 type"}, false},
        {"focus given back", kTarget, 10, true, 0ms, {"0 focus 77", "60 type"}, false},
        {"focus given back late", kTarget, 10, true, 100ms, {"0 focus 77", "105 type"}, false},
        {"target closed", kTarget, 10, false, 0ms, {"0 focus 77", "300 write hi"}, true},
        {"another window keeps the focus", kTarget, 10, true, std::nullopt, {"0 focus 77", "300 write hi"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture logs;
        FakeDesktop desktop;
        desktop.foreground = c.foreground;
        desktop.focus_call_succeeds = c.call_succeeds;
        desktop.focus_arrives_after = c.arrives_after;
        auto result = run(desktop, "hi", InsertMethod::Type, c.target);
        EXPECT_EQ(desktop.journal, c.journal);
        if (c.copied_only) {
            EXPECT_EQ(result.shown, std::vector{copied_message()});
            EXPECT_EQ(desktop.text, "hi");
        } else {
            EXPECT_TRUE(result.shown.empty());
        }
        // The log line reports whether the focus call succeeded, and it appears only when the
        // target had lost the focus.
        if (c.target != 0 && c.target != c.foreground) {
            EXPECT_TRUE(logs->contains(fmt::format("focus moved during dictation; restoring target: {}", c.call_succeeds)));
        }
    }
}

// An elevated foreground window gets no keys and no saved clipboard, only the write. Even held
// modifiers add no wait, so the write happens at 0.
TEST(InsertFocus, AnElevatedWindowGetsTheTextInTheClipboardOnly) {
    for (auto method : {InsertMethod::Paste, InsertMethod::Type}) {
        log::ScopedCapture logs;
        FakeDesktop desktop;
        desktop.elevated = true;
        desktop.modifiers_up_at = 500ms;  // no wait either
        auto result = run(desktop, "secret", method, 0);
        EXPECT_EQ(desktop.journal, (Journal{"0 write secret"}));
        EXPECT_EQ(result.shown, std::vector{copied_message()});
        EXPECT_TRUE(logs->contains("focused window runs elevated; text left in the clipboard"));

        // The same double is reused with a failing write, showing that the elevated path reports
        // clipboard failures too.
        desktop.journal.clear();
        desktop.write_error = ClipboardError::busy();
        result = run(desktop, "secret", method, 0);
        EXPECT_EQ(result.shown, std::vector{failed_message(ClipboardError::busy())});
    }
}

// Held modifiers delay the start. The table's start times all fall on 15 ms steps: a release at 1
// ms starts at 15. When the keys stay down for 5000 ms, the insertion gives up waiting and starts
// at 810, the first step past 800.
TEST(InsertModifiers, HeldModifiersDelayTheInsertionUpTo800Ms) {
    struct Case {
        std::chrono::milliseconds up_at;
        long long starts_at;
    } cases[] = {{0ms, 0}, {1ms, 15}, {200ms, 210}, {790ms, 795}, {5000ms, 810}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.up_at.count());
        FakeDesktop desktop;
        desktop.modifiers_up_at = c.up_at;
        run(desktop, "a", InsertMethod::Type, 0);
        EXPECT_EQ(desktop.journal, (Journal{fmt::format("{} type", c.starts_at)}));
    }
}

// CR LF and LF each become one Enter, while a lone CR stays a character. NUL is dropped, invalid
// UTF-8 becomes U+FFFD, and empty text gives no strokes.
TEST(InsertTyping, TextBecomesStrokes) {
    using K = Stroke::Kind;
    struct Case {
        std::string text;
        std::vector<Stroke> strokes;
    } cases[] = {
        {"a\r\nb", {{K::Character, U'a'}, {K::Enter, U'\n'}, {K::Character, U'b'}}},
        {"\n\n", {{K::Enter, U'\n'}, {K::Enter, U'\n'}}},
        {"a\rb", {{K::Character, U'a'}, {K::Character, U'\r'}, {K::Character, U'b'}}},
        {"\r\r\n", {{K::Character, U'\r'}, {K::Enter, U'\n'}}},
        {std::string("a\0b", 3), {{K::Character, U'a'}, {K::Character, U'b'}}},
        {"Жё中😀", {{K::Character, U'Ж'}, {K::Character, U'ё'}, {K::Character, U'中'}, {K::Character, U'😀'}}},
        {"\xff!", {{K::Character, U'\uFFFD'}, {K::Character, U'!'}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(typing_strokes(c.text), c.strokes);
    }
}

// Each UTF-16 unit is sent as a key-down and a key-up of a Unicode input: flags 4
// (KEYEVENTF_UNICODE), and 6 when key-up is added. Enter is VK_RETURN with flags 0 and 2. A lone
// CR is sent as the unit 0x0D rather than Enter, and the emoji takes two calls, one per surrogate.
// The paste sends Control down, V down, V up, Control up.
TEST(InsertTyping, WindowsSendsTwoInputsPerCall) {
    using Calls = std::vector<std::vector<KeyInput>>;
    auto unit = [](std::uint16_t u) { return std::vector<KeyInput>{{0, u, 4}, {0, u, 6}}; };
    std::vector<KeyInput> enter{{0x0D, 0, 0}, {0x0D, 0, 2}};
    EXPECT_EQ(windows_typing_calls(typing_strokes("a\r\n")), (Calls{unit('a'), enter}));
    EXPECT_EQ(windows_typing_calls(typing_strokes("\r")), (Calls{unit(0x0D)}));
    EXPECT_EQ(windows_typing_calls(typing_strokes("😀")), (Calls{unit(0xD83D), unit(0xDE00)}));
    EXPECT_EQ(windows_typing_calls(typing_strokes("é")), (Calls{unit(0xE9)}));
    EXPECT_EQ(windows_paste_inputs(), (std::vector<KeyInput>{{0x11, 0, 0}, {0x56, 0, 0}, {0x56, 0, 2}, {0x11, 0, 2}}));
}

// Latin-1 printable characters keep their code point as keysym; others get 0x01000000 plus the
// code point, U+0085 included. A tab is sent as a space. CR, BS and DEL map to the Return,
// BackSpace and Delete function keysyms.
TEST(InsertTyping, X11KeysymOfEachCharacter) {
    struct Case {
        char32_t character;
        std::uint32_t keysym;
    } cases[] = {
        {U'a', 0x61},          {U' ', 0x20},           {U'~', 0x7E},         {U'é', 0xE9},
        {U'\u00A0', 0xA0},     {U'Ж', 0x01000416},     {U'中', 0x01004E2D},  {U'😀', 0x0101F600},
        {U'\t', 0x20},         {U'\r', 0xFF0D},        {U'\b', 0xFF08},      {U'\x7F', 0xFFFF},
        {U'\x85', 0x01000085}, {U'\u20AC', 0x010020AC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.character));
        EXPECT_EQ(x11_keysym(c.character), c.keysym);
    }
}

// Quitting waits longest_insertion() for a text being inserted, so it must cover a paste whose every
// wait runs to its limit: the focus back at the last moment, the modifiers held all along, the text
// never fetched. On the double the clipboard calls take no time; the system's take at most
// clipboard_calls_limit() on top. Also with test mode's stretched fetch limit.
TEST(InsertTiming, TheLongestInsertionCoversAPasteThatRunsToEveryLimit) {
    // Checked both with the normal fetch limit and with the stretched 600 s one.
    for (const std::chrono::milliseconds fetch : {PASTE_FETCH_LIMIT, std::chrono::milliseconds(600s)}) {
        SCOPED_TRACE(fetch.count());
        // The fetch limit is global; it is set back after the loop.
        set_paste_fetch_limit(fetch);
        log::ScopedCapture logs;
        FakeDesktop desktop;
        desktop.foreground = 10;
        // The focus arrives 1 ms before the give-up time, so the focus wait is as long as it can
        // be while still succeeding.
        desktop.focus_arrives_after = FOCUS_GIVE_UP - 1ms;
        // Modifiers held for an hour make the modifier wait run to its limit.
        desktop.modifiers_up_at = 1h;
        // The text is never fetched, so the paste wait runs to the fetch limit.
        desktop.fetched_after.reset();
        auto result = run(desktop, "hello", InsertMethod::Paste, 77);
        EXPECT_TRUE(result.shown.empty());
        ASSERT_TRUE(desktop.restored.has_value()) << "the user's clipboard was put back";
        // The double's clock gives the total time the insertion waited.
        const auto waited = std::chrono::milliseconds(desktop.ms());
        EXPECT_GE(waited, fetch + MODIFIER_WAIT_LIMIT);
        // Adding the real clipboard calls' bound must still fit within what quitting waits for.
        EXPECT_LE(waited + clipboard_calls_limit(), longest_insertion())
            << "the paste took " << waited.count() << " ms besides the clipboard calls";
    }
    set_paste_fetch_limit(PASTE_FETCH_LIMIT);
}
