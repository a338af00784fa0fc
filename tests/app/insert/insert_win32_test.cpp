// Text insertion on Windows (run under Wine), into an edit control of a window of the test's own:
// the clipboard writer with its three marker formats, a busy clipboard, typing (Enter for line
// breaks, UTF-16 units for the rest, surrogate pairs), pasting with the user's clipboard (several
// formats, binary ones among them) saved and put back unless something else was copied meanwhile,
// the focus handed back to the target window, the modifier keys as the system reports them, and
// a window of another process.
#include "app/insert/desktop.h"
#include "app/insert/insert.h"
#include "app/insert/win32.h"
#include "common/log_capture.h"
#include "common/utf.h"
#include "forwarding_desktop.h"

#include "test_window.h"
#include "windows_test.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murel::app::insert {
namespace {

using namespace std::chrono_literals;
using murel::testing::TestWindow;

// ---- the clipboard as another program sees it ----

UINT registered(const wchar_t* name) { return RegisterClipboardFormatW(name); }
const UINT kBinaryFormat = registered(L"Murel Test Binary");
const UINT kHistoryFormat = registered(L"CanIncludeInClipboardHistory");
const UINT kCloudFormat = registered(L"CanUploadToCloudClipboard");
const UINT kMonitorFormat = registered(L"ExcludeClipboardContentFromMonitorProcessing");

bool open_clipboard() {
    for (int i = 0; i < 100; ++i) {
        if (OpenClipboard(nullptr)) return true;
        Sleep(10);
    }
    return false;
}

// Every format of the clipboard with its bytes, in its order (formats without a global block: empty).
std::vector<std::pair<UINT, std::string>> clipboard_formats() {
    std::vector<std::pair<UINT, std::string>> formats;
    if (!open_clipboard()) return formats;
    for (UINT format = EnumClipboardFormats(0); format; format = EnumClipboardFormats(format)) {
        std::string bytes;
        if (HANDLE data = GetClipboardData(format)) {
            SIZE_T size = GlobalSize(data);
            if (const void* p = size ? GlobalLock(data) : nullptr) {
                bytes.assign(static_cast<const char*>(p), size);
                GlobalUnlock(data);
            }
        }
        formats.emplace_back(format, bytes);
    }
    CloseClipboard();
    return formats;
}

std::optional<std::string> format_bytes(UINT format) {
    for (auto& [id, bytes] : clipboard_formats())
        if (id == format) return bytes;
    return std::nullopt;
}

std::string utf16_bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
}

// Puts these formats on the clipboard as another program would.
void copy_formats(const std::vector<std::pair<UINT, std::string>>& formats) {
    ASSERT_TRUE(open_clipboard());
    EmptyClipboard();
    for (const auto& [format, bytes] : formats) {
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
        if (!SetClipboardData(format, block)) GlobalFree(block);
    }
    CloseClipboard();
}
void copy_text(const std::wstring& text) { copy_formats({{CF_UNICODETEXT, utf16_bytes(text)}}); }

std::optional<std::string> clipboard_text() { return win32::clipboard_text(); }

// A small device-independent picture: BITMAPINFOHEADER and 2 x 2 pixels of 32 bits.
std::string small_dib() {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = 2;
    header.biHeight = 2;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    header.biSizeImage = 16;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    const unsigned char pixels[16] = {0x10, 0x20, 0x30, 0, 0x40, 0x50, 0x60, 0, 0x70, 0x80, 0x90, 0, 0xA0, 0xB0, 0xC0, 0};
    bytes.append(reinterpret_cast<const char*>(pixels), sizeof(pixels));
    return bytes;
}

// ---- the window ----

WindowHandle handle(HWND window) { return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window)); }

class Insertion : public ::testing::Test {
protected:
    static void SetUpTestSuite() { window = new TestWindow; }
    static void TearDownTestSuite() {
        delete window;
        window = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(window->created());
        window->on_change({});
        window->clear();
        ASSERT_TRUE(window->focus()) << "the test window did not take the focus";
    }
    void TearDown() override { window->on_change({}); }

    static TestWindow* window;
};
TestWindow* Insertion::window = nullptr;

// ---- the clipboard writer ----

TEST(ClipboardWriter, WritesTheTextWithItsMarkerFormatsAndReturnsTheSequenceNumber) {
    const std::string text = "Grüße, мир 👋\r\nline two";
    auto sequence = set_clipboard_text(text);
    ASSERT_TRUE(sequence) << sequence.error().display();
    EXPECT_EQ(*sequence, static_cast<std::uint32_t>(GetClipboardSequenceNumber()));
    EXPECT_EQ(format_bytes(CF_UNICODETEXT), utf16_bytes(to_wide(text)));
    EXPECT_EQ(clipboard_text(), text);
    // Kept out of clipboard history, cloud sync and clipboard monitors.
    EXPECT_EQ(format_bytes(kHistoryFormat), std::string(4, '\0'));
    EXPECT_EQ(format_bytes(kCloudFormat), std::string(4, '\0'));
    EXPECT_EQ(format_bytes(kMonitorFormat), std::string(1, '\0'));

    auto again = set_clipboard_text("");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sequence);
    EXPECT_EQ(clipboard_text(), "");
}

// Another program holds the clipboard open for longer than the writer's half second of attempts,
// with a window of its own or without one (which must not let the writer take the clipboard over).
TEST(ClipboardWriter, ABusyClipboardIsReportedAndTheInsertionSaysSo) {
    for (bool holder_has_window : {true, false}) {
        SCOPED_TRACE(holder_has_window ? "held by a window" : "held without a window");
        copy_text(L"the holder's");
        TestWindow holder;
        ASSERT_TRUE(holder.created());
        bool held = false;
        holder.run_on_thread([&] { held = OpenClipboard(holder_has_window ? holder.window() : nullptr); });
        ASSERT_TRUE(held);
        auto written = set_clipboard_text("held");
        std::vector<InsertMessage> shown;
        insert_text([&](const InsertMessage& m) { shown.push_back(m); }, "held", InsertMethod::Paste, 0);
        bool closed = false;
        holder.run_on_thread([&] { closed = CloseClipboard(); });

        EXPECT_TRUE(closed) << "the holder lost the clipboard it had open";
        EXPECT_EQ(clipboard_text(), "the holder's");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), ClipboardError::busy());
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], failed_message(ClipboardError::busy()));
        EXPECT_EQ(shown[0].text,
                  "Could not put the text in (the clipboard is busy). It is kept: tray icon → Copy last dictation");
    }
}

TEST(ClipboardWriter, SavesEveryReadableFormatAndPutsItBack) {
    std::string binary("\x00\x01\xFF\x00zero bytes inside\x00", 21);
    copy_formats({{CF_UNICODETEXT, utf16_bytes(L"before ✓")}, {kBinaryFormat, binary}, {CF_DIB, small_dib()}});
    auto saved = win32::save_clipboard();
    ASSERT_TRUE(saved);
    std::vector<UINT> ids;
    for (const auto& format : *saved) ids.push_back(format.id);
    // The picture's bitmap handle is no memory block: it is left to the system to derive again.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), static_cast<UINT>(CF_BITMAP)), 0);
    for (UINT wanted : {static_cast<UINT>(CF_UNICODETEXT), kBinaryFormat, static_cast<UINT>(CF_DIB)})
        EXPECT_EQ(std::count(ids.begin(), ids.end(), wanted), 1) << "format " << wanted;

    ASSERT_TRUE(set_clipboard_text("dictated"));
    win32::restore_clipboard(*saved);
    EXPECT_EQ(clipboard_text(), "before ✓");
    EXPECT_EQ(format_bytes(kBinaryFormat), binary);
    EXPECT_EQ(format_bytes(CF_DIB), small_dib());
    EXPECT_FALSE(format_bytes(kMonitorFormat)) << "the dictated text's marker formats stayed behind";
    // The system still offers the picture as a bitmap, derived from the device-independent one.
    ASSERT_TRUE(open_clipboard());
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_BITMAP));
    EXPECT_NE(GetClipboardData(CF_BITMAP), nullptr);
    CloseClipboard();
}

// The user's content waits for a clipboard that another program holds after the paste; when it
// stays held, the loss is logged rather than silent.
TEST(ClipboardWriter, APutBackThatFindsTheClipboardHeldSaysSo) {
    for (bool holder_has_window : {true, false}) {
        SCOPED_TRACE(holder_has_window ? "held by a window" : "held without a window");
        copy_text(L"the user's own");
        auto saved = win32::save_clipboard();
        ASSERT_TRUE(saved);
        ASSERT_TRUE(set_clipboard_text("dictated"));
        TestWindow holder;
        ASSERT_TRUE(holder.created());
        bool held = false;
        holder.run_on_thread([&] { held = OpenClipboard(holder_has_window ? holder.window() : nullptr); });
        ASSERT_TRUE(held);
        log::ScopedCapture capture;
        win32::restore_clipboard(*saved);
        bool closed = false;
        holder.run_on_thread([&] { closed = CloseClipboard(); });
        EXPECT_TRUE(closed) << "the holder lost the clipboard it had open";
        EXPECT_TRUE(capture->contains("the clipboard stayed busy; its earlier content could not be put back"));
        EXPECT_EQ(clipboard_text(), "dictated");
    }
}

// A program that holds the clipboard for a second (a clipboard manager reading what the user
// copied) delays the save before a paste; the user's content is still saved.
TEST(ClipboardWriter, ASaveWaitsForAClipboardHeldForASecond) {
    copy_text(L"the user's own");
    TestWindow holder;
    ASSERT_TRUE(holder.created());
    bool held = false;
    holder.run_on_thread([&] { held = OpenClipboard(holder.window()); });
    ASSERT_TRUE(held);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        holder.run_on_thread([] { CloseClipboard(); });
    });
    auto saved = win32::save_clipboard();
    release.join();
    ASSERT_TRUE(saved);
    ASSERT_TRUE(set_clipboard_text("dictated"));
    win32::restore_clipboard(*saved);
    EXPECT_EQ(clipboard_text(), "the user's own");
}

TEST(ClipboardWriter, AnEmptyClipboardIsSavedAsNothingAndComesBackEmpty) {
    ASSERT_TRUE(open_clipboard());
    EmptyClipboard();
    CloseClipboard();
    auto saved = win32::save_clipboard();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->empty());
    ASSERT_TRUE(set_clipboard_text("dictated"));
    win32::restore_clipboard(*saved);
    EXPECT_TRUE(clipboard_formats().empty());
}

// ---- typing ----

struct TypingCase {
    const char* name;
    std::string text;
    std::wstring chars;       // WM_CHAR units the window receives
    int enters;               // of them, Enter key presses (the rest are Unicode inputs)
    std::string edit_text;    // what the edit control then holds
};

std::vector<InsertMessage> insert(std::string_view text, InsertMethod method, WindowHandle target = 0) {
    std::vector<InsertMessage> shown;
    insert_text([&](const InsertMessage& m) { shown.push_back(m); }, text, method, target);
    return shown;
}

// The system's desktop, save that the wait for a paste also lasts until `arrived` says the target
// has taken it (at most a minute): the paste's fixed settle time is real time, which the target's
// thread may outlast on a busy machine, and then the user's clipboard would go back first.
class PasteSeenDesktop : public ForwardingDesktop {
public:
    explicit PasteSeenDesktop(std::function<bool()> arrived)
        : ForwardingDesktop(open_desktop()), arrived_(std::move(arrived)) {}

    bool wait_for_paste(Selection selection, Clock::time_point deadline) override {
        bool taken = system().wait_for_paste(selection, deadline);
        (void)murel::testing::eventually(arrived_, std::chrono::minutes(1));
        return taken;
    }

private:
    std::function<bool()> arrived_;
};

// A paste into `target` (0: the focused window) over that desktop, which waits until `arrived` holds.
std::vector<InsertMessage> paste_seen(std::string_view text, const std::function<bool()>& arrived,
                                      WindowHandle target = 0) {
    PasteSeenDesktop desktop(arrived);
    std::vector<InsertMessage> shown;
    insert_text_on(desktop, [&](const InsertMessage& m) { shown.push_back(m); }, text, InsertMethod::Paste, target);
    return shown;
}

TEST_F(Insertion, TypingReachesTheFocusedWindow) {
    const std::vector<TypingCase> cases = {
        {"non-ASCII text", "Grüße, мир", L"Grüße, мир", 0, "Grüße, мир"},
        {"CR LF and LF are one Enter each", "one\r\ntwo\nthree", L"one\rtwo\rthree", 2, "one\r\ntwo\r\nthree"},
        {"a lone CR is the character U+000D", "a\rb", L"a\rb", 0, "a\r\nb"},
        {"a character above U+FFFF is a surrogate pair", "👋!", L"\xD83D\xDC4B!", 0, "👋!"},
        {"NUL is left out, bad UTF-8 types U+FFFD", std::string("x\0y\xFF", 4), L"xy\xFFFD", 0, "xy\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window->clear();
        auto shown = insert(c.text, InsertMethod::Type);
        EXPECT_TRUE(shown.empty());
        EXPECT_TRUE(window->wait_for([&](const auto&, const std::wstring& chars) { return chars.size() >= c.chars.size(); }));
        EXPECT_EQ(window->chars(), c.chars);
        int enters = 0;
        for (const auto& key : window->keys())
            if (key.vk == VK_RETURN && !key.up) ++enters;
        EXPECT_EQ(enters, c.enters);
        EXPECT_TRUE(window->wait_for_text(c.edit_text)) << window->text();
    }
}

// ---- pasting ----

struct PasteCase {
    const char* name;
    // What happens on the window's thread once the text has been pasted (another program copying).
    std::function<void()> meanwhile;
    bool restored;
    std::optional<std::string> after;  // the clipboard's text when not restored
};

TEST_F(Insertion, PasteWithTheClipboardPutBackUnlessSomethingElseWasCopied) {
    const std::string text = "Grüße, мир 👋";
    const std::string binary("\x00\x7F\x80\xFF", 4);
    const std::vector<PasteCase> cases = {
        {"nothing else happens: restored", {}, true, {}},
        {"a clipboard manager copies the same text again: restored",
         [&] { copy_text(to_wide(text)); }, true, {}},
        {"the user copies something else: left alone", [] { copy_text(L"copied meanwhile"); }, false,
         "copied meanwhile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window->clear();
        copy_formats({{CF_UNICODETEXT, utf16_bytes(L"user's text")}, {kBinaryFormat, binary}});
        bool posted = false;  // on the window's thread
        std::atomic<bool> acted{false};
        window->on_change([&] {
            // After the edit control has closed the clipboard it read the paste from.
            if (c.meanwhile && !posted && window->text() == text) {
                posted = true;
                window->post_to_thread([&] {
                    c.meanwhile();
                    acted = true;
                });
            }
        });
        // The paste's wait ends only once the other program has copied: its copy falls inside the
        // paste, before the insertion looks at the clipboard again.
        auto shown = paste_seen(text, [&] { return window->text() == text && (!c.meanwhile || acted.load()); });
        window->on_change({});
        EXPECT_TRUE(shown.empty());
        EXPECT_EQ(window->text(), text) << "the paste had not arrived when the clipboard was put back";
        if (c.meanwhile) EXPECT_TRUE(acted);
        if (c.restored) {
            EXPECT_EQ(clipboard_text(), "user's text");
            EXPECT_EQ(format_bytes(kBinaryFormat), binary);
        } else {
            EXPECT_EQ(clipboard_text(), c.after);
            EXPECT_FALSE(format_bytes(kBinaryFormat));
        }
    }
}

// ---- focus ----

TEST_F(Insertion, TheTargetWindowGetsTheFocusBackFirst) {
    TestWindow other;
    ASSERT_TRUE(other.created());
    ASSERT_TRUE(other.focus());
    EXPECT_EQ(foreground_window(), handle(other.window()));
    auto shown = insert("back home", InsertMethod::Type, handle(window->window()));
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(window->wait_for_text("back home")) << window->text();
    EXPECT_EQ(other.text(), "");
}

TEST_F(Insertion, AClosedTargetWindowLeavesTheTextInTheClipboard) {
    HWND gone = nullptr;
    {
        TestWindow closed;
        gone = closed.window();
    }
    ASSERT_FALSE(IsWindow(gone));
    copy_text(L"user's text");
    auto shown = insert("kept for later", InsertMethod::Paste, handle(gone));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], copied_message());
    EXPECT_EQ(clipboard_text(), "kept for later");
    EXPECT_EQ(window->text(), "");
}

// ---- a window of another process ----

// The child's side: its own window takes the focus and waits for the text the parent inserts.
TEST(AnotherProcess, DISABLED_Receiver) {
    auto expected = murel::testing::environment(L"MUREL_EXPECT");
    ASSERT_TRUE(expected);
    TestWindow window;
    ASSERT_TRUE(window.created());
    ASSERT_TRUE(window.focus());
    EXPECT_TRUE(window.wait_for_text(from_wide(*expected))) << "received: " << window.text();
}

TEST(AnotherProcess, ItsWindowGetsTypedAndPastedText) {
    const std::string typed = "typed: тип 👋\r\n";
    const std::string pasted = "pasted: ✓ 漢字";
    copy_text(L"user's text");
    murel::testing::ChildProcess child("AnotherProcess.DISABLED_Receiver",
                                       {{L"MUREL_EXPECT", to_wide("typed: тип 👋\r\npasted: ✓ 漢字")}});
    ASSERT_TRUE(child.started()) << child.error();
    // Its window is in front once the child has made and focused it.
    HWND target = nullptr;
    ASSERT_TRUE(murel::testing::eventually([&] {
        HWND front = GetForegroundWindow();
        DWORD owner = 0;
        if (front) GetWindowThreadProcessId(front, &owner);
        if (owner == child.id()) target = front;
        return target != nullptr;
    })) << "the child's window never came to the front";
    // A window of another process of the same user takes the program's keys.
    EXPECT_FALSE(open_desktop()->foreground_needs_clipboard());

    EXPECT_TRUE(insert(typed, InsertMethod::Type, handle(target)).empty());
    // The other process's window is read through the system (its edit control's text), and the
    // paste waits for it as the in-process pastes do for theirs.
    HWND edit = FindWindowExW(target, nullptr, L"EDIT", nullptr);
    ASSERT_NE(edit, nullptr) << "the child's window has no edit control";
    auto received = [edit] {
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
        return from_wide(text);
    };
    EXPECT_TRUE(paste_seen(pasted, [&] { return received() == typed + pasted; }, handle(target)).empty());
    auto run = child.wait();
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_EQ(clipboard_text(), "user's text");
}

// ---- the modifier keys as GetAsyncKeyState reports them ----

TEST(Modifiers, HeldModifiersAreSeen) {
    struct Case {
        WORD vk;
        bool modifier;
    };
    const Case cases[] = {{VK_LSHIFT, true}, {VK_RSHIFT, true}, {VK_LMENU, true}, {VK_RMENU, true},
                          {VK_LCONTROL, true}, {VK_RCONTROL, true}, {VK_LWIN, true}, {VK_RWIN, true},
                          {'A', false}, {VK_CAPITAL, false}};
    auto desktop = open_desktop();
    auto press = [](WORD vk, bool up) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = vk;
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        SendInput(1, &input, sizeof(INPUT));
    };
    ASSERT_FALSE(desktop->modifiers_down());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vk);
        press(c.vk, false);
        EXPECT_EQ(desktop->modifiers_down(), c.modifier);
        press(c.vk, true);
        if (c.vk == VK_CAPITAL) {  // toggled back
            press(c.vk, false);
            press(c.vk, true);
        }
        EXPECT_FALSE(desktop->modifiers_down());
    }
}

}  // namespace
}  // namespace murel::app::insert
