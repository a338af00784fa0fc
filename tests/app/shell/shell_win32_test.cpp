// The shell's Windows side (run under Wine): the single-instance mutex and the show-settings event
// across processes, the relaunch from a folder with spaces and non-ASCII letters (and its failure
// in the user's language), the message loop (posting in order from another thread, a failing task,
// the exit code), the overlay's and settings window's native behaviour, and the tray's hidden
// window with its menu (a status shown as plain text, the icon added again when Explorer restarts).
// Children are this program run again with one DISABLED_ test (`run_child`).
#include "app/shell/desktop.h"
#include "app/shell/instance.h"
#include "app/shell/win32.h"
#include "common/log_capture.h"
#include "common/thread.h"
#include "common/utf.h"

#include "test_window.h"
#include "windows_test.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace murel::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murel::testing::child_role;
using murel::testing::environment;
using murel::testing::eventually;
using murel::testing::read_all;
using murel::testing::run_child;
using murel::testing::self_path;
using murel::testing::TempFolder;
using murel::testing::TestWindow;
using murel::testing::write_out;

// ---- the children ----

TEST(ShellChild, DISABLED_Claim) {
    auto role = child_role();
    ASSERT_TRUE(role);
    EXPECT_EQ(instance::claim(), *role == L"only" ? instance::Claim::Only : instance::Claim::Another);
}

TEST(ShellChild, DISABLED_RequestShowSettings) { instance::request_show_settings(); }

// A second start looking for the running instance, with a main loop window of its own that it must
// pass over.
TEST(ShellChild, DISABLED_RunningInstance) {
    std::string error;
    ASSERT_TRUE(desktop::init(error)) << error;
    write_out("running: " + std::to_string(instance::detail::running_instance_process()) + "\n");
}

TEST(ShellChild, DISABLED_Relaunch) {
    auto started = desktop::relaunch({"--gtest_also_run_disabled_tests", "--gtest_filter=ShellChild.DISABLED_Relaunched"});
    EXPECT_TRUE(started) << started.error();
}

// The relaunched program: where it runs from and its command line.
TEST(ShellChild, DISABLED_Relaunched) {
    auto record = environment(L"MUREL_RELAUNCH_RECORD");
    ASSERT_TRUE(record);
    fs::path path(*record), part = path;
    part += L".part";
    murel::testing::write_all(part, from_wide(self_path().wstring()) + "\n" + from_wide(GetCommandLineW()));
    MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// The program's file is moved away while it runs (an update would do that): the relaunch fails
// with the system's own reason, whatever the user's language.
TEST(ShellChild, DISABLED_RelaunchOfAMovedProgram) {
    fs::path self = self_path(), moved = self;
    moved += L".moved";
    ASSERT_TRUE(MoveFileW(self.c_str(), moved.c_str()));
    auto started = desktop::relaunch({"--background"});
    MoveFileW(moved.c_str(), self.c_str());
    ASSERT_FALSE(started);
    // The system's own text for a file or a path not found, in the language Wine was started in.
    auto system_text = [](DWORD code) {
        wchar_t* buffer = nullptr;
        DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::wstring text(buffer, length);
        LocalFree(buffer);
        while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
        return from_wide(text);
    };
    EXPECT_TRUE(started.error() == system_text(ERROR_FILE_NOT_FOUND) ||
                started.error() == system_text(ERROR_PATH_NOT_FOUND))
        << started.error() << " | " << system_text(ERROR_FILE_NOT_FOUND);
    write_out("reason: " + started.error() + "\n");
}

// The message loop: tasks posted from another thread run on the loop's thread in order, a task
// that throws is logged and the loop goes on, the exit request ends the process with its code and
// nothing posted after it runs.
TEST(ShellChild, DISABLED_Loop) {
    std::string error;
    ASSERT_TRUE(desktop::init(error)) << error;
    ASSERT_TRUE(desktop::on_main_thread());
    auto seen = std::make_shared<std::string>();
    auto worker = spawn_named("murel-test", [seen] {
        for (int i = 0; i < 50; ++i)
            desktop::post([seen, i] {
                if (!desktop::on_main_thread()) *seen += "!";
                *seen += std::to_string(i) + ",";
            });
        desktop::post([] { throw std::runtime_error("a task failed"); });
        desktop::post([seen] {
            write_out("ran: " + *seen + "\n");
            desktop::request_exit(7);
            desktop::request_exit(9);  // the first request wins
        });
        desktop::post([] { write_out("after the exit request\n"); });
    });
    worker.detach();
    desktop::run();
}

// ---- single instance ----

TEST(SingleInstance, OnlyOneProcessHoldsTheMutex) {
    // A process that held it and ended leaves it free.
    auto first = run_child("ShellChild.DISABLED_Claim", {{L"MUREL_CHILD", L"only"}});
    EXPECT_EQ(first.exit_code, 0u) << first.output;
    ASSERT_EQ(instance::claim(), instance::Claim::Only);  // held by this process until it ends
    auto second = run_child("ShellChild.DISABLED_Claim", {{L"MUREL_CHILD", L"another"}});
    EXPECT_EQ(second.exit_code, 0u) << second.output;
}

// A second start asking for the settings window, with a recorder in place of the call that lets
// the running instance take the foreground: whom it was granted to, and whether the request was
// already set by then.
BOOL WINAPI record_grant(DWORD process) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\com.tevrin.Murel.show-settings");
    const bool already_set = event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    if (event) CloseHandle(event);
    write_out("granted " + std::to_string(process) + (already_set ? " after the request\n" : " before the request\n"));
    return TRUE;
}

TEST(ShellChild, DISABLED_RequestShowSettingsRecordingTheGrant) {
    instance::detail::allow_set_foreground_window = record_grant;
    auto sent = instance::send_request({});
    write_out(sent ? std::string("sent\n") : "not sent: " + sent.error() + "\n");
}

// The running instance (here: this process with its main loop window) is the one a second start
// lets take the foreground before it sets the event.
TEST(SingleInstance, ASecondStartFindsTheRunningInstancesProcess) {
    auto before = run_child("ShellChild.DISABLED_RunningInstance", {});
    EXPECT_NE(before.output.find("running: 0\n"), std::string::npos) << before.output;
    std::string error;
    ASSERT_TRUE(desktop::init(error)) << error;
    auto run = run_child("ShellChild.DISABLED_RunningInstance", {});
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find("running: " + std::to_string(GetCurrentProcessId()) + "\n"), std::string::npos)
        << run.output;
}

// ---- the show-settings event ----

struct Listener {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool gate_open = false;  // the request in hand is being handed over until this opens

    bool wait_calls(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 120s, [&] { return calls >= n; });
    }
};

// ---- objects of the user alone ----

// A name of this test's own: the product's names may be taken by the running instances of earlier
// tests in this process.
std::wstring own_name(const wchar_t* what) {
    static int counter = 0;
    return L"Local\\murel-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) + L"-" + what;
}

std::wstring sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return L"?";
    std::wstring out(text);
    LocalFree(text);
    return out;
}

std::wstring user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// An object's owner and its access list as "allow <sid> <rights>" entries.
struct Access {
    std::wstring owner;
    std::vector<std::wstring> entries;
};
Access access_of(HANDLE object) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    Access access;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return access;
    access.owner = sid_text(owner);
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            access.entries.push_back(L"allow " + sid_text(&allowed->SidStart) + L" " + std::to_wstring(allowed->Mask));
        } else {
            access.entries.push_back(L"other");
        }
    }
    if (!dacl) access.entries.push_back(L"no access list: everyone");
    LocalFree(descriptor);
    return access;
}

// The lock and the request events are made for this user alone (owner, and the only one with
// access); a name this user's own object holds is trusted: a second claim gives way, requests
// reach the listener.
TEST(SingleInstance, TheLockAndTheRequestEventsAreTheUsersAlone) {
    const std::wstring user = user_sid();
    const std::wstring lock = own_name(L"lock");
    ASSERT_EQ(instance::detail::claim(lock.c_str()), instance::Claim::Only);
    HANDLE mutex = OpenMutexW(READ_CONTROL, FALSE, lock.c_str());
    ASSERT_NE(mutex, nullptr);
    Access access = access_of(mutex);
    CloseHandle(mutex);
    EXPECT_EQ(access.owner, user);
    EXPECT_EQ(access.entries, std::vector<std::wstring>{L"allow " + user + L" " + std::to_wstring(MUTEX_ALL_ACCESS)});
    EXPECT_EQ(instance::detail::claim(lock.c_str()), instance::Claim::Another);

    const std::wstring quit = own_name(L"quit"), show = own_name(L"show");
    auto received = std::make_shared<Listener>();
    ASSERT_TRUE(spawn_detached("murel-requests", [received, quit, show] {
        instance::detail::listen_requests(quit.c_str(), show.c_str(), [received](const instance::Request& request) {
            std::lock_guard lock(received->mutex);
            received->calls += request.kind == instance::Request::Kind::Quit ? 100 : 1;
            received->changed.notify_all();
        });
    }));
    for (const std::wstring& name : {quit, show}) {
        SCOPED_TRACE(from_wide(name));
        HANDLE event = nullptr;
        ASSERT_TRUE(eventually([&] { return (event = OpenEventW(READ_CONTROL, FALSE, name.c_str())) != nullptr; }));
        access = access_of(event);
        CloseHandle(event);
        EXPECT_EQ(access.owner, user);
        EXPECT_EQ(access.entries, std::vector<std::wstring>{L"allow " + user + L" " + std::to_wstring(EVENT_ALL_ACCESS)});
    }
    auto sent = instance::detail::send_request({}, quit.c_str(), show.c_str());
    EXPECT_TRUE(sent) << sent.error();
    ASSERT_TRUE(received->wait_calls(1));
    sent = instance::detail::send_request({instance::Request::Kind::Quit, {}}, quit.c_str(), show.c_str());
    EXPECT_TRUE(sent) << sent.error();
    EXPECT_TRUE(received->wait_calls(101));
}

// Another user of the session took the names first (here: objects owned by the system account
// that let everyone in): the lock does not stop Murel, which starts without one, and the events
// neither get a request nor are listened on.
TEST(SingleInstance, NamesAnotherUserTookFirstAreNotTrusted) {
    PSID system = nullptr, everyone = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-18", &system));
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-1-0", &everyone));
    std::vector<BYTE> acl_bytes(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(everyone));
    ACL* acl = reinterpret_cast<ACL*>(acl_bytes.data());
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION) &&
                AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, everyone) &&
                InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                SetSecurityDescriptorOwner(&descriptor, system, FALSE) &&
                SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES foreign{sizeof(foreign), &descriptor, FALSE};
    const std::wstring lock = own_name(L"lock"), quit = own_name(L"quit"), show = own_name(L"show");
    HANDLE taken[3] = {CreateMutexW(&foreign, FALSE, lock.c_str()), CreateEventW(&foreign, FALSE, FALSE, quit.c_str()),
                       CreateEventW(&foreign, FALSE, FALSE, show.c_str())};
    struct Close {
        HANDLE* handles;
        ~Close() {
            for (int i = 0; i < 3; ++i)
                if (handles[i]) CloseHandle(handles[i]);
        }
    } close{taken};
    for (HANDLE handle : taken) {
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(access_of(handle).owner, L"S-1-5-18") << "the system's objects are owned by the system account";
    }
    LocalFree(system);
    LocalFree(everyone);

    log::ScopedCapture logs;
    EXPECT_EQ(instance::detail::claim(lock.c_str()), instance::Claim::Only);
    EXPECT_TRUE(logs->contains("single instance: " + from_wide(lock) + " belongs to another user; Murel starts without "
                               "the lock"));
    for (const auto kind : {instance::Request::Kind::ShowSettings, instance::Request::Kind::Quit}) {
        auto sent = instance::detail::send_request({kind, {}}, quit.c_str(), show.c_str());
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), "its request event belongs to another user");
    }
    EXPECT_EQ(WaitForSingleObject(taken[1], 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the quit event was set";
    EXPECT_EQ(WaitForSingleObject(taken[2], 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the show-settings event was set";

    // The listener gives up at once rather than wait on another user's events.
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    std::thread listener([ended, quit, show] {
        instance::detail::listen_requests(quit.c_str(), show.c_str(), [](const instance::Request&) {});
        ended->set_value();
    });
    const bool returned = done.wait_for(120s) == std::future_status::ready;
    if (returned) listener.join();
    else listener.detach();
    ASSERT_TRUE(returned) << "the listener waits on another user's events";
    EXPECT_TRUE(logs->contains("single instance: " + from_wide(quit) + " belongs to another user; later starts' "
                               "requests are not taken"));
}

TEST(ShowSettings, ASecondStartReachesTheRunningInstanceOncePerBurst) {
    auto request = [] {
        auto run = run_child("ShellChild.DISABLED_RequestShowSettings", {{L"MUREL_CHILD", L"request"}});
        EXPECT_EQ(run.exit_code, 0u) << run.output;
    };
    // Nobody listens yet: the request is dropped, and nothing of it is left for the listener.
    request();

    auto listener = std::make_shared<Listener>();
    ASSERT_TRUE(spawn_detached("murel-show-settings", [listener] {
        instance::listen_show_settings([listener] {
            std::unique_lock lock(listener->mutex);
            ++listener->calls;
            listener->changed.notify_all();
            listener->changed.wait(lock, [&] { return listener->gate_open; });
        });
    }));
    ASSERT_TRUE(eventually([] {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\com.tevrin.Murel.show-settings");
        if (event) CloseHandle(event);
        return event != nullptr;
    })) << "the listener never made its event";

    request();
    ASSERT_TRUE(listener->wait_calls(1));
    // Two more starts while the first request is still being handed over count as one.
    request();
    request();
    {
        std::lock_guard lock(listener->mutex);
        EXPECT_EQ(listener->calls, 1);
        listener->gate_open = true;
    }
    listener->changed.notify_all();
    ASSERT_TRUE(listener->wait_calls(2));
    request();
    ASSERT_TRUE(listener->wait_calls(3));
    std::lock_guard lock(listener->mutex);
    EXPECT_EQ(listener->calls, 3);
}

// Before it sets the event, a second start lets the running instance's process (here this one,
// with its main loop window) take the foreground: without that the settings window could only
// flash its taskbar button.
TEST(ShowSettings, ASecondStartLetsTheRunningInstanceTakeTheForegroundFirst) {
    std::string error;
    ASSERT_TRUE(desktop::init(error)) << error;
    // The event as a listening instance has it (a listener of an earlier test may have it already).
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Local\\com.tevrin.Murel.show-settings");
    ASSERT_NE(event, nullptr);
    auto run = run_child("ShellChild.DISABLED_RequestShowSettingsRecordingTheGrant", {});
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find("granted " + std::to_string(GetCurrentProcessId()) + " before the request\nsent\n"),
              std::string::npos)
        << run.output;
    WaitForSingleObject(event, 0);  // the request, when no earlier listener took it
    CloseHandle(event);
}

// ---- relaunch ----

TEST(Relaunch, StartsTheProgramAgainFromAFolderWithSpacesAndNonAsciiLetters) {
    TempFolder folder(L"Murel relaunch Ünïcødé мурель");
    fs::path copy = folder.path() / L"murel test.exe";
    ASSERT_TRUE(fs::copy_file(self_path(), copy));
    fs::path record = folder.path() / L"record.txt";
    auto run = run_child("ShellChild.DISABLED_Relaunch", {{L"MUREL_RELAUNCH_RECORD", record.wstring()}}, copy);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    // The new process is not waited for: it leaves its record, which appears whole (moved into
    // place), but may not be opened yet while that process still holds the moved file open.
    std::string lines;
    ASSERT_TRUE(eventually([&] { return !(lines = read_all(record)).empty(); })) << "the relaunched program never ran";
    auto split = lines.find('\n');
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(lines.substr(0, split), from_wide(copy.wstring()));
    EXPECT_EQ(lines.substr(split + 1), "\"" + from_wide(copy.wstring()) +
                                           "\" --gtest_also_run_disabled_tests "
                                           "--gtest_filter=ShellChild.DISABLED_Relaunched");
}

// Run once more in a Ukrainian locale (CTest: win32_shell_languages), where the reason is Cyrillic.
TEST(Relaunch, AFailureGivesTheSystemsReasonInTheUsersLanguage) {
    TempFolder folder(L"Murel relaunch failure");
    fs::path copy = folder.path() / L"murel.exe";
    ASSERT_TRUE(fs::copy_file(self_path(), copy));
    auto run = run_child("ShellChild.DISABLED_RelaunchOfAMovedProgram", {}, copy);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find("reason: "), std::string::npos) << run.output;
}

// ---- the message loop ----

TEST(MessageLoop, RunsPostedTasksInOrderUntilTheExitRequest) {
    auto run = run_child("ShellChild.DISABLED_Loop", {});
    EXPECT_EQ(run.exit_code, 7u) << run.output;
    std::string expected = "ran: ";
    for (int i = 0; i < 50; ++i) expected += std::to_string(i) + ",";
    EXPECT_NE(run.output.find(expected + "\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("after the exit request"), std::string::npos) << run.output;
}

// ---- the overlay and settings windows ----

TEST(NativeWindows, TheOverlayShowsOnTopWithoutTakingTheFocus) {
    TestWindow user;
    ASSERT_TRUE(user.created());
    ASSERT_TRUE(user.focus());
    TestWindow overlay(false);
    ASSERT_TRUE(overlay.created());
    desktop::detail::adopt_overlay(overlay.window());
    ASSERT_TRUE(desktop::overlay_exists());
    LONG_PTR style = GetWindowLongPtrW(overlay.window(), GWL_EXSTYLE);
    EXPECT_EQ(style & (WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT),
              WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT);

    desktop::show_overlay();
    EXPECT_TRUE(IsWindowVisible(overlay.window()));
    EXPECT_TRUE(GetWindowLongPtrW(overlay.window(), GWL_EXSTYLE) & WS_EX_TOPMOST);
    // The window manager's answer would come within a moment.
    for (int check = 0; check < 20; ++check) {
        ASSERT_EQ(GetForegroundWindow(), user.window()) << "the overlay took the focus";
        Sleep(25);
    }

    desktop::hide_overlay();
    EXPECT_FALSE(IsWindowVisible(overlay.window()));
}

TEST(NativeWindows, TheSettingsWindowTakesItsLayoutsAndComesToTheFront) {
    TestWindow settings;
    ASSERT_TRUE(settings.created());
    HWND window = settings.window();
    desktop::detail::adopt_settings(window);
    ASSERT_TRUE(desktop::settings_exists());
    EXPECT_TRUE(desktop::settings_visible());

    struct Layout {
        bool setup;
        int width, height, min_width, min_height;
        bool resizable;
    };
    const Layout layouts[] = {{true, 620, 720, 620, 720, false}, {false, 980, 700, 760, 560, true}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.setup ? "first-run setup on a maximised window" : "normal");
        // The client size against the one the layout asks for, and how far the window's centre is
        // from the work area's (doubled, in pixels).
        struct Placement {
            bool read = false;
            int width = 0, height = 0, wanted_width = 0, wanted_height = 0, off_x = 0, off_y = 0;
            bool right() const {
                return read && width == wanted_width && height == wanted_height && std::abs(off_x) <= 2 &&
                       std::abs(off_y) <= 2;
            }
        };
        const auto placement = [&] {
            Placement out;
            const int dpi = static_cast<int>(GetDpiForWindow(window));
            RECT client, frame;
            MONITORINFO monitor{};
            monitor.cbSize = sizeof(monitor);
            out.read = GetClientRect(window, &client) && GetWindowRect(window, &frame) &&
                       GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
            if (!out.read) return out;
            out.width = client.right - client.left;
            out.height = client.bottom - client.top;
            out.wanted_width = MulDiv(layout.width, dpi, 96);
            out.wanted_height = MulDiv(layout.height, dpi, 96);
            out.off_x = (frame.left + frame.right) - (monitor.rcWork.left + monitor.rcWork.right);
            out.off_y = (frame.top + frame.bottom) - (monitor.rcWork.top + monitor.rcWork.bottom);
            return out;
        };
        // Wine hands maximising and restoring to the window manager, whose late answer to the
        // maximise can undo the restore and the new size; Windows does both at once. So the steps
        // are taken again until the window holds its place for a moment (a layout that never
        // lands fails the checks below all the same).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (bool held = false; !held && std::chrono::steady_clock::now() < deadline;) {
            if (layout.setup) settings.run_on_thread([&] { ShowWindow(window, SW_MAXIMIZE); });
            settings.run_on_thread([&] { desktop::set_settings_layout(layout.setup); });
            held = true;
            for (int check = 0; check < 10 && held; ++check) {
                held = placement().right() && !IsZoomed(window);
                Sleep(25);
            }
        }
        EXPECT_FALSE(IsZoomed(window));
        LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
        EXPECT_EQ((style & WS_THICKFRAME) != 0, layout.resizable);
        EXPECT_EQ((style & WS_MAXIMIZEBOX) != 0, layout.resizable);
        auto min = reinterpret_cast<INT_PTR>(GetPropW(window, L"MurelMinSize"));
        EXPECT_EQ(LOWORD(min), layout.min_width);
        EXPECT_EQ(HIWORD(min), layout.min_height);
        const Placement placed = placement();
        ASSERT_TRUE(placed.read);
        EXPECT_EQ(placed.width, placed.wanted_width);
        EXPECT_EQ(placed.height, placed.wanted_height);
        // Centred in the work area.
        EXPECT_NEAR(placed.off_x, 0, 2);
        EXPECT_NEAR(placed.off_y, 0, 2);
    }

    // Minimised and behind another window: restored and brought to the front.
    settings.run_on_thread([&] { ShowWindow(window, SW_MINIMIZE); });
    TestWindow other;
    ASSERT_TRUE(other.focus());
    settings.run_on_thread([] { desktop::present_settings(); });
    EXPECT_FALSE(IsIconic(window));
    EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == window; }));

    desktop::detail::forget_settings();
    EXPECT_FALSE(desktop::settings_exists());
    EXPECT_FALSE(desktop::settings_visible());
}

// ---- the tray ----

// What a right click shows: each item's text and whether it is greyed or a separator.
struct MenuItem {
    std::string text;
    bool greyed = false;
    bool separator = false;
    bool operator==(const MenuItem&) const = default;
};
void PrintTo(const MenuItem& item, std::ostream* out) {
    *out << (item.separator ? "---" : item.text) << (item.greyed ? " (greyed)" : "");
}

std::vector<MenuItem> g_menu_seen;
std::vector<UINT> g_menu_ids;
WNDPROC g_owner_base = nullptr;
constexpr UINT_PTR kGiveUpTimer = 99;

LRESULT CALLBACK watching_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITMENUPOPUP) {
        auto menu = reinterpret_cast<HMENU>(wparam);
        g_menu_seen.clear();
        g_menu_ids.clear();
        SetTimer(window, kGiveUpTimer, 5000, nullptr);  // should the menu never go idle
        for (int i = 0; i < GetMenuItemCount(menu); ++i) {
            g_menu_ids.push_back(GetMenuItemID(menu, i));
            wchar_t text[256] = {};
            GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
            UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
            bool separator = (state & MF_SEPARATOR) != 0;  // (reported greyed as well)
            g_menu_seen.push_back({from_wide(text), !separator && (state & MF_GRAYED) != 0, separator});
        }
    }
    if (message == WM_ENTERIDLE || (message == WM_TIMER && wparam == kGiveUpTimer)) {
        KillTimer(window, kGiveUpTimer);
        EndMenu();
        if (message == WM_TIMER) return 0;
    }
    return CallWindowProcW(g_owner_base, window, message, wparam, lparam);
}

TEST(Tray, ClicksAndMenuReachTheirActions) {
    int copies = 0, shows = 0, quits = 0;
    std::string error;
    bool made = desktop::create_tray("Starting", false,
                                     {[&] { ++copies; }, [&] { ++shows; }, [&] { ++quits; }}, error);
    HWND owner = FindWindowW(L"MurelTray", L"Murel");
    ASSERT_NE(owner, nullptr) << error;
    if (!made) GTEST_SKIP() << "no notification area on this desktop: " << error;
    // The images of both taskbar themes are found in the program's resources and taken.
    EXPECT_TRUE(desktop::detail::set_tray_image(true));
    EXPECT_TRUE(desktop::detail::set_tray_image(false));

    constexpr UINT kTrayMessage = WM_APP + 2;
    SendMessageW(owner, kTrayMessage, 1, WM_LBUTTONUP);
    EXPECT_EQ(shows, 1);
    SendMessageW(owner, kTrayMessage, 1, WM_LBUTTONDOWN);  // only the release counts
    EXPECT_EQ(shows, 1);

    // The menu of a right click, closed again as soon as it is shown; then its items chosen.
    g_owner_base = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(owner, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(watching_proc)));
    auto menu_now = [&] {
        g_menu_seen.clear();
        SendMessageW(owner, kTrayMessage, 1, WM_RBUTTONUP);
        return g_menu_seen;
    };
    std::vector<MenuItem> expected = {{"Starting", true, false},
                                      {"", false, true},
                                      {"Copy last dictation"},
                                      {"Settings…"},
                                      {"Quit Murel"}};
    EXPECT_EQ(menu_now(), expected);
    desktop::set_tray_status("Ready — tap Right Ctrl or hold it, and speak");
    expected[0].text = "Ready — tap Right Ctrl or hold it, and speak";
    EXPECT_EQ(menu_now(), expected);

    // A status with "&", a tab and line breaks is one line of plain text: no mnemonic, no column.
    desktop::set_tray_status("Couldn't load A & B:\tdisk\r\nfull\nnow");
    expected[0].text = "Couldn't load A && B: disk full now";
    EXPECT_EQ(menu_now(), expected);
    HDC screen = GetDC(nullptr);
    auto width = [&](const std::wstring& text, UINT flags) {
        RECT box{0, 0, 0, 0};
        DrawTextW(screen, text.c_str(), -1, &box, DT_CALCRECT | DT_SINGLELINE | flags);
        return box.right - box.left;
    };
    EXPECT_EQ(width(to_wide(g_menu_seen[0].text), 0), width(L"Couldn't load A & B: disk full now", DT_NOPREFIX));
    ReleaseDC(nullptr, screen);

    ASSERT_EQ(g_menu_ids.size(), expected.size());
    for (std::size_t i : {2u, 3u, 4u}) SendMessageW(owner, WM_COMMAND, MAKEWPARAM(g_menu_ids[i], 0), 0);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(shows, 2);
    EXPECT_EQ(quits, 1);
    SetWindowLongPtrW(owner, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_owner_base));

    // Explorer starts again: its notification area no longer holds the icon until the program adds
    // it anew on the broadcast "TaskbarCreated".
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof(icon);
    icon.hWnd = owner;
    icon.uID = 1;
    icon.uFlags = NIF_TIP;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &icon));
    ASSERT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &icon)) << "the icon is still there";
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 10000,
                        &answer);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &icon)) << "the icon was not added again";
}

}  // namespace
}  // namespace murel::app::shell
