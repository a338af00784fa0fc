// The shell port on Windows (run under Wine), over the recording webview that stands in for the
// WebView2 layer: delayed tasks on the message loop behind the tasks posted before they fire, the
// overlay and settings windows with the backdrop and probe decisions, the overlay's process-failure
// and theme reports, events to the pages, the windows' logical sizes and icons at the display's
// scale, a second start reaching the running instance's entries, Quit chosen in the tray menu ending
// the program with code 0, and the exit code. Each scenario runs the loop in a child (this program again, one DISABLED_ test),
// since the loop's end ends the process.
#include "app/shell/desktop.h"
#include "app/shell/instance.h"
#include "app/shell/port_win32.h"
#include "app/shell/webview_win32.h"
#include "app/shell/win32.h"
#include "common/thread.h"
#include "common/utf.h"

#include "recording_webview.h"
#include "windows_test.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

namespace murel::app::shell {
namespace {

using namespace std::chrono_literals;
using murel::testing::eventually;
using murel::testing::run_child;
using murel::testing::window_of;
using murel::testing::write_out;
namespace webview = murel::testing::webview;

// The native side's entries, as the shell's logic would take them; what they were asked is written
// out for the parent.
class RecordingEntries : public ShellEntries {
public:
    explicit RecordingEntries(ShellPort& port) : port_(port) {}
    Answer invoke(const Invocation& invocation) override {
        write_out("invoke: " + invocation.window + " " + invocation.origin + " " + invocation.command + "\n");
        return std::string("{}");
    }
    void tray_menu(TrayItem item) override {
        write_out("tray: " + std::to_string(static_cast<int>(item)) + "\n");
        if (item == TrayItem::Quit) port_.exit(0);  // as the shell quits
    }
    void show_settings() override {
        write_out("show settings\n");
        port_.exit(0);
    }
    bool overlay_shown() const override { return false; }

private:
    ShellPort& port_;
};

std::unique_ptr<Win32ShellPort> g_port;

// A child that hangs would hold the test up; it ends itself with this code instead, once the
// parent's own wait (two minutes) has passed, in case the parent is gone.
void watchdog(int code) {
    (void)spawn_detached("murel-watchdog", [code] {
        Sleep(180000);
        write_out("watchdog\n");
        desktop::request_exit(code);
    });
}

TEST(ShellPortChild, DISABLED_DelayedTasks) {
    std::string error;
    ASSERT_TRUE(desktop::init(error)) << error;
    g_port = std::make_unique<Win32ShellPort>(nullptr);
    auto seen = std::make_shared<std::string>();
    // The program ends once both delayed tasks have run: which of them fires first depends on how
    // long the loop's thread waits between setting their timers.
    auto finish = [seen] {
        if (seen->find("late,") == std::string::npos || seen->find("soon") == std::string::npos) return;
        write_out("ran: " + *seen + "\n");
        g_port->exit(3);
    };
    g_port->post_after(30ms, [seen, finish] {
        *seen += "late,";
        finish();
    });
    g_port->post([seen] { *seen += "now,"; });
    // From another thread as well: set on the loop's thread all the same.
    auto worker = spawn_named("murel-test", [seen, finish] {
        g_port->post_after(0ms, [seen, finish] {
            *seen += desktop::on_main_thread() ? "soon," : "soon off the loop's thread,";
            finish();
        });
    });
    worker.join();
    watchdog(9);
    desktop::run();
}

TEST(ShellPortChild, DISABLED_Windows) {
    std::string error;
    ASSERT_TRUE(desktop::init(error)) << error;
    auto ended = std::make_shared<std::string>();
    g_port = std::make_unique<Win32ShellPort>([ended](std::string_view name) { *ended += std::string(name) + ","; });
    g_port->post([ended] {
        ShellPort& port = *g_port;
        bool made = port.create_overlay_window();
        HWND overlay = webview::overlay_window();
        LONG_PTR style = overlay ? GetWindowLongPtrW(overlay, GWL_EXSTYLE) : 0;
        write_out("overlay: " + std::to_string(made) + " styles " +
                  std::to_string((style & (WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT)) ==
                                 (WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT)) +
                  "\n");
        port.show_overlay();
        write_out("overlay shown: " + std::to_string(overlay && IsWindowVisible(overlay)) + "\n");
        port.hide_overlay();
        write_out("overlay hidden: " + std::to_string(overlay && !IsWindowVisible(overlay)) + "\n");

        write_out("layout without window: " + std::to_string(port.set_settings_layout(Layout::Normal)) + "\n");
        port.show_settings_window(Layout::FirstRun);
        port.show_settings_window(Layout::Normal);  // brought forward, not made again
        for (const auto& made_window : webview::settings_made())
            write_out("settings made: setup " + std::to_string(made_window.setup_layout) + " mica " +
                      std::to_string(made_window.mica) + " probe " + std::to_string(made_window.probe) + "\n");
        write_out("layout: " + std::to_string(port.set_settings_layout(Layout::Normal)) + "\n");

        port.emit(EventTarget::Settings, "state", "{\"a\":1}");
        port.emit(EventTarget::All, "overlay", "{\"mode\":\"hidden\"}");
        for (const auto& event : webview::events())
            write_out("event: [" + event.window + "] " + event.event + " " + event.payload + "\n");

        webview::end_overlay_process("graphics");
        webview::change_theme();  // the tray image is looked at again; no tray: nothing happens
        write_out("ended: " + *ended + "\n");
        port.exit(0);
    });
    watchdog(9);
    desktop::run();
}

// The two windows as the program makes them, in logical pixels at the display's scale: what the
// parent checks is written out.
TEST(ShellPortChild, DISABLED_ScaledWindows) {
    std::string error;
    ASSERT_TRUE(desktop::init(error)) << error;
    g_port = std::make_unique<Win32ShellPort>(nullptr);
    g_port->post([] {
        ShellPort& port = *g_port;
        port.create_overlay_window();
        port.show_settings_window(Layout::FirstRun);
        HWND overlay = webview::overlay_window();
        HWND settings = webview::settings_window();
        const UINT dpi = settings ? GetDpiForWindow(settings) : 0;
        write_out("dpi: " + std::to_string(dpi) + " " +
                  murel::testing::awareness_text(GetWindowDpiAwarenessContext(settings)) + "\n");
        auto client = [](HWND window) {
            RECT area{};
            GetClientRect(window, &area);
            return std::to_string(area.right) + " x " + std::to_string(area.bottom);
        };
        write_out("setup: " + client(settings) + "\n");
        port.set_settings_layout(Layout::Normal);
        write_out("normal: " + client(settings) + "\n");
        // The least inner size the window lets the user drag it to.
        MINMAXINFO limits{};
        SendMessageW(settings, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
        RECT frame{}, inner{};
        GetWindowRect(settings, &frame);
        GetClientRect(settings, &inner);
        write_out("least: " + std::to_string(limits.ptMinTrackSize.x - (frame.right - frame.left - inner.right)) + " x " +
                  std::to_string(limits.ptMinTrackSize.y - (frame.bottom - frame.top - inner.bottom)) + "\n");

        RECT placed{};
        GetWindowRect(overlay, &placed);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
        write_out("overlay: " + client(overlay) + " centre offset " +
                  std::to_string((placed.left + placed.right) - (monitor.rcWork.left + monitor.rcWork.right)) +
                  " above the work area's bottom " + std::to_string(monitor.rcWork.bottom - placed.bottom) + "\n");

        // Murel's icon on both windows, at the sizes of the scale.
        for (auto [name, window] : {std::pair{"overlay", overlay}, std::pair{"settings", settings}}) {
            for (auto [kind, which] : {std::pair{"big", ICON_BIG}, std::pair{"small", ICON_SMALL}}) {
                auto icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0));
                ICONINFO info{};
                BITMAP bitmap{};
                if (icon && GetIconInfo(icon, &info)) {
                    GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
                    DeleteObject(info.hbmColor);
                    DeleteObject(info.hbmMask);
                }
                write_out(std::string(name) + " " + kind + " icon: " + std::to_string(bitmap.bmWidth) + "\n");
            }
        }
        write_out("tray image: " + std::to_string(desktop::detail::tray_icon_width()) + "\n");
        port.exit(0);
    });
    watchdog(9);
    desktop::run();
}

TEST(ShellPortChild, DISABLED_ShowSettingsListener) {
    std::string error;
    ASSERT_TRUE(desktop::init(error)) << error;
    g_port = std::make_unique<Win32ShellPort>(nullptr);
    static RecordingEntries entries(*g_port);
    g_port->set_entries(&entries);
    g_port->post([] { (void)g_port->start_show_settings_listener(); });
    watchdog(9);
    desktop::run();
}

TEST(ShellPortChild, DISABLED_Tray) {
    std::string error;
    ASSERT_TRUE(desktop::init(error)) << error;
    g_port = std::make_unique<Win32ShellPort>(nullptr);
    static RecordingEntries entries(*g_port);
    g_port->set_entries(&entries);
    g_port->post([] { write_out("tray built: " + std::to_string(g_port->build_tray("Starting")) + "\n"); });
    watchdog(9);
    desktop::run();
}

// What a user does: a right click on the icon opens the menu, "Quit Murel" is chosen, the program
// ends with code 0.
TEST(ShellPort, QuitFromTheTrayMenuEndsTheProgramWithCodeZero) {
    murel::testing::ChildProcess child("ShellPortChild.DISABLED_Tray", {});
    ASSERT_TRUE(child.started()) << child.error();
    HWND owner = nullptr;
    ASSERT_TRUE(eventually([&] { return (owner = window_of(child.id(), L"MurelTray", L"Murel")) != nullptr; }))
        << "no tray window";
    constexpr UINT kTrayMessage = WM_APP + 2;
    PostMessageW(owner, kTrayMessage, 1, WM_RBUTTONUP);
    HWND popup = nullptr;  // the menu, open
    ASSERT_TRUE(eventually([&] { return (popup = window_of(child.id(), L"#32768")) != nullptr; })) << "no menu";
    // The last item, "Quit Murel", chosen with the keyboard: up from no selection, then Enter.
    PostMessageW(popup, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(popup, WM_KEYUP, VK_UP, 0);
    PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageW(popup, WM_KEYUP, VK_RETURN, 0);
    auto run = child.wait();
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find("tray built: 1\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("tray: " + std::to_string(static_cast<int>(TrayItem::Quit)) + "\n"), std::string::npos)
        << run.output;
}

TEST(ShellPort, DelayedTasksRunAfterThoseAlreadyPosted) {
    auto run = run_child("ShellPortChild.DISABLED_DelayedTasks", {});
    EXPECT_EQ(run.exit_code, 3u) << run.output;
    // "late" comes after "now", posted before it fired; "soon" (no delay, set from another thread)
    // runs on the loop's thread, at any place: its timer may be set after "late"'s has expired.
    bool in_order = run.output.find("ran: now,soon,late,\n") != std::string::npos ||
                    run.output.find("ran: soon,now,late,\n") != std::string::npos ||
                    run.output.find("ran: now,late,soon,\n") != std::string::npos;
    EXPECT_TRUE(in_order) << run.output;
}

TEST(ShellPort, WindowsEventsAndProcessReports) {
    auto run = run_child("ShellPortChild.DISABLED_Windows", {{L"MUREL_TEST_MODE", L"1"}, {L"MUREL_TEST_PROBE", L"paint"}});
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    for (const char* line : {"overlay: 1 styles 1\n", "overlay shown: 1\n", "overlay hidden: 1\n",
                             "layout without window: 0\n",
                             // Wine is no Windows 11: no Mica; the paint probe on any version.
                             "settings made: setup 1 mica 0 probe 1\n", "layout: 1\n",
                             "event: [settings] state {\"a\":1}\n", "event: [] overlay {\"mode\":\"hidden\"}\n",
                             "ended: graphics,\n"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    auto first = run.output.find("settings made:");
    EXPECT_EQ(run.output.find("settings made:", first + 1), std::string::npos) << run.output;
}

// The windows keep their sizes in logical pixels: on a display at 96 DPI and at 144 DPI (one and a
// half times), the settings window's inner size is its layout's times the scale, and so is its least
// size; the overlay is 560 x 124 times the scale, centred 24 (times the scale) above the bottom of
// the primary monitor's work area. Both carry Murel's icon at the scale's sizes, and the tray takes
// the small-icon size of the scale.
TEST(ShellPort, TheWindowsKeepTheirLogicalSizesAtTheDisplaysScale) {
    struct Case {
        DWORD dpi;
        double scale;
    };
    const SIZE screen{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    for (const Case& c : {Case{0, 1.0}, Case{144, 1.5}}) {
        SCOPED_TRACE(c.dpi ? "at " + std::to_string(c.dpi) + " DPI" : std::string("at the prefix's own scale"));
        murel::testing::ChildRun run;
        if (c.dpi) {
            murel::testing::ScaledDisplay display(c.dpi);
            run = run_child("ShellPortChild.DISABLED_ScaledWindows", {}, murel::testing::self_path(), display.name());
        } else {
            run = run_child("ShellPortChild.DISABLED_ScaledWindows", {});
        }
        // The display the other tests see is as it was.
        EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), screen.cx);
        EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), screen.cy);
        EXPECT_EQ(run.exit_code, 0u) << run.output;
        const int dpi = static_cast<int>(std::lround(96 * c.scale));
        if (c.dpi && run.output.find("dpi: " + std::to_string(dpi) + " ") == std::string::npos) {
            ADD_FAILURE() << "Wine did not scale the display to " << dpi << " DPI:\n" << run.output;
            continue;
        }
        auto times = [&](int logical) { return std::to_string(static_cast<int>(std::lround(logical * c.scale))); };
        for (const std::string& line :
             {"dpi: " + std::to_string(dpi) + " " + murel::testing::program_awareness() + "\n", "setup: " + times(620) + " x " + times(720) + "\n",
              "normal: " + times(980) + " x " + times(700) + "\n", "least: " + times(760) + " x " + times(560) + "\n",
              "overlay: " + times(560) + " x " + times(124) + " centre offset 0 above the work area's bottom " + times(24) +
                  "\n",
              "overlay big icon: " + times(32) + "\n", "overlay small icon: " + times(16) + "\n",
              "settings big icon: " + times(32) + "\n", "settings small icon: " + times(16) + "\n",
              "tray image: " + times(16) + "\n"})
            EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
    }
}

TEST(ShellPort, ASecondStartReachesTheRunningInstancesEntries) {
    murel::testing::ChildProcess child("ShellPortChild.DISABLED_ShowSettingsListener", {});
    ASSERT_TRUE(child.started()) << child.error();
    // The listener makes its event once the loop runs; until then a request is dropped.
    ASSERT_TRUE(eventually([] {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\com.tevrin.Murel.show-settings");
        if (event) CloseHandle(event);
        return event != nullptr;
    })) << "the listener never made its event";
    instance::request_show_settings();
    auto run = child.wait();
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find("show settings\n"), std::string::npos) << run.output;
}

// ---- the WebView2 runtime check ----

TEST(ShellPortChild, DISABLED_RuntimeVersion) {
    auto version = desktop::webview::runtime_version();
    write_out("runtime: " + (version ? *version : "(none) " + version.error().display()) + "\n");
}

// The program asks the runtime's loader beside it. Without a loader, the answer names the loader's
// file where it was looked for; when the loader finds no runtime or answers no text, the runtime
// counts as missing.
TEST(WebView2Runtime, IsAskedOfTheLoaderBesideTheProgram) {
    namespace fs = std::filesystem;
    murel::testing::TempFolder folder(L"Murel program Ünïcødé");
    fs::path program = folder.path() / L"murel test.exe";
    ASSERT_TRUE(fs::copy_file(murel::testing::self_path(), program));
    auto ask = [&](const wchar_t* answer) {
        return run_child("ShellPortChild.DISABLED_RuntimeVersion", {{L"MUREL_TEST_WEBVIEW2", answer}}, program);
    };
    auto without = ask(L"120.0.2210.91");
    EXPECT_NE(without.output.find("runtime: (none) " + from_wide((folder.path() / L"WebView2Loader.dll").wstring()) +
                                  " is missing\n"),
              std::string::npos)
        << without.output;

    fs::path loader = murel::testing::self_path().parent_path() / L"WebView2Loader.dll";
    ASSERT_TRUE(fs::copy_file(loader, folder.path() / L"WebView2Loader.dll")) << loader;
    struct Case {
        const wchar_t* answer;
        const char* expected;
    };
    for (const Case& c : {Case{L"120.0.2210.91", "runtime: 120.0.2210.91\n"},
                          Case{L"fail", "runtime: (none) Microsoft Edge WebView2 is not installed\n"},
                          Case{L"none", "runtime: (none) Microsoft Edge WebView2 is not installed\n"}}) {
        SCOPED_TRACE(from_wide(c.answer));
        auto run = ask(c.answer);
        EXPECT_EQ(run.exit_code, 0u) << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace murel::app::shell
