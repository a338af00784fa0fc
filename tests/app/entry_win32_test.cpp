// The Windows program's start-up up to its settings (run under Wine): without the WebView2 runtime
// the warning box with its text, the error line in the log and exit code 0 once the box is closed;
// without the runtime's loader a box and a log line naming the missing file, and exit code 1;
// with it start-up goes on; while another instance runs, the give-way line and exit code 0 without a
// box; `--quit` ending with 1 when its request cannot be delivered and 0 when it is; the settings' first run, and a settings folder that cannot be read ending the start. Each start is this program run as a child from a folder with spaces and non-ASCII letters,
// with its log in a user folder of its own.
#include "app/entry.h"
#include "app/shell/instance.h"
#include "app/store/logger.h"
#include "common/thread.h"
#include "common/utf.h"

#include "windows_test.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>
#include <filesystem>
#include <string>
#include <system_error>

namespace murel::app {
namespace {

namespace fs = std::filesystem;
using murel::testing::ChildProcess;
using murel::testing::read_all;
using murel::testing::self_path;
using murel::testing::write_out;
using murel::to_wide;

TEST(EntryChild, DISABLED_Begin) {
    entry::Start start = entry::begin();
    write_out("started: background " + std::to_string(start.background) + " restarted " +
              std::to_string(start.restarted) + " program " + (start.args.empty() ? "" : start.args[0]) + "\n");
}

// The settings step as the program takes it, after the log is open (begin's first step; the whole
// begin would give way to this test process, which holds the single-instance mutex after one test).
TEST(EntryChild, DISABLED_Settings) {
    init_logger();
    StartupSettings loaded = entry::settings();
    write_out("settings: first run " + std::to_string(loaded.first_run) + "\n");
}

// The program as a user starts it: a copy in a folder of its own, optionally with the runtime's
// loader (a stand-in) beside it.
struct Program {
    murel::testing::RedirectedUserFolder user;
    murel::testing::TempFolder folder{L"Murel entry Ünïcødé"};
    fs::path path = folder.path() / L"murel program.exe";

    explicit Program(bool with_loader) {
        EXPECT_TRUE(fs::copy_file(self_path(), path));
        if (with_loader)
            EXPECT_TRUE(fs::copy_file(self_path().parent_path() / L"WebView2Loader.dll",
                                      folder.path() / L"WebView2Loader.dll"));
    }
    std::string log() const { return read_all(user.local() / L"Murel" / L"Logs" / L"murel.log"); }
};

struct Found {
    DWORD process;
    HWND box = nullptr;
};

// The child's message box (dialog class "#32770"), once it is shown.
HWND message_box_of(DWORD process, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Found found{process};
    while (!found.box && std::chrono::steady_clock::now() < deadline) {
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto* found = reinterpret_cast<Found*>(data);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                wchar_t name[32] = {};
                GetClassNameW(window, name, 32);
                if (owner == found->process && std::wstring(name) == L"#32770" && IsWindowVisible(window)) {
                    found->box = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
        if (!found.box) Sleep(50);
    }
    return found.box;
}

TEST(Entry, WithoutTheWebView2RuntimeAWarningBoxExplainsAndTheProgramEnds) {
    Program program(true);  // the loader finds no runtime (MUREL_TEST_WEBVIEW2 unset)
    ChildProcess child("EntryChild.DISABLED_Begin", {}, program.path);
    ASSERT_TRUE(child.started()) << child.error();
    HWND box = message_box_of(child.id(), std::chrono::seconds(120));
    ASSERT_NE(box, nullptr) << "no warning box";
    wchar_t caption[64] = {};
    GetWindowTextW(box, caption, 64);
    EXPECT_EQ(std::wstring(caption), L"Murel");
    wchar_t text[1024] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 1024);  // the message box's text
    EXPECT_EQ(from_wide(text), entry::WEBVIEW2_MISSING);
    EXPECT_NE(GetDlgItem(box, IDOK), nullptr) << "no OK button";
    // The program waits for the user.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, child.id());
    EXPECT_EQ(WaitForSingleObject(process, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    if (process) CloseHandle(process);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    auto run = child.wait();
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(run.output.find("started:"), std::string::npos) << run.output;
    std::string log = program.log();
    EXPECT_NE(log.find("INFO murel: Murel 1.0.0 starting"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR murel: Microsoft Edge WebView2 is not installed"), std::string::npos) << log;
}

// Without the runtime's loader beside the program the installation is damaged: the box and the log
// name the missing file where it was looked for, and the program ends with code 1.
TEST(Entry, WithoutTheLoaderTheWarningNamesTheMissingFile) {
    Program program(false);
    ChildProcess child("EntryChild.DISABLED_Begin", {{L"MUREL_TEST_WEBVIEW2", L"120.0.2210.91"}}, program.path);
    ASSERT_TRUE(child.started()) << child.error();
    HWND box = message_box_of(child.id(), std::chrono::seconds(120));
    ASSERT_NE(box, nullptr) << "no warning box";
    wchar_t text[1024] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 1024);
    const std::string line =
        "Murel could not start: " + from_wide((program.folder.path() / L"WebView2Loader.dll").wstring()) + " is missing";
    EXPECT_EQ(from_wide(text), line + std::string(entry::LOADER_ADVICE));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    auto run = child.wait();
    EXPECT_EQ(run.exit_code, 1u) << run.output;
    EXPECT_EQ(run.output.find("started:"), std::string::npos) << run.output;
    const std::string log = program.log();
    EXPECT_NE(log.find("ERROR murel: " + line + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("WebView2 is not installed"), std::string::npos) << log;
}

TEST(Entry, WithTheRuntimeStartUpGoesOnUnlessAnotherInstanceRuns) {
    Program program(true);
    auto run = murel::testing::run_child("EntryChild.DISABLED_Begin", {{L"MUREL_TEST_WEBVIEW2", L"120.0.2210.91"}},
                                         program.path);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find("started: background 0 restarted 0 program " + from_wide(program.path.wstring()) + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(program.log().find("WebView2"), std::string::npos) << program.log();

    // This process holds the single-instance mutex from here to its end.
    ASSERT_EQ(shell::instance::claim(), shell::instance::Claim::Only);
    run = murel::testing::run_child("EntryChild.DISABLED_Begin", {{L"MUREL_TEST_WEBVIEW2", L"120.0.2210.91"}},
                                    program.path);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(run.output.find("started:"), std::string::npos) << run.output;
    EXPECT_NE(program.log().find("INFO murel: another Murel is running; exiting"), std::string::npos) << program.log();
}

// `murel --quit`: with an instance that holds the mutex but does not listen (this test process),
// the request cannot be delivered: the start ends with code 1 and the log says why; once the
// instance listens, the request reaches it as a quit and the start ends with code 0. Neither goes
// on to the rest of start-up.
TEST(Entry, AQuitThatCannotBeDeliveredEndsWithAnErrorAndOneThatIsEndsWithZero) {
    Program program(true);
    (void)shell::instance::claim();  // the mutex exists from here on, held by this process or another
    auto quit = [&] {
        ChildProcess child(murel::testing::CommandLine{program.path, L"--gtest_also_run_disabled_tests "
                                                                     L"--gtest_filter=EntryChild.DISABLED_Begin --quit"},
                           {{L"MUREL_TEST_WEBVIEW2", L"120.0.2210.91"}});
        EXPECT_TRUE(child.started()) << child.error();
        return child.wait();
    };
    auto run = quit();
    EXPECT_EQ(run.exit_code, 1u) << run.output;
    EXPECT_EQ(run.output.find("started:"), std::string::npos) << run.output;
    EXPECT_NE(program.log().find("ERROR murel: the running Murel could not be asked to quit: it does not listen for "
                                 "requests\n"),
              std::string::npos)
        << program.log();

    struct Inbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<shell::instance::Request> requests;
    };
    auto inbox = std::make_shared<Inbox>();
    // The listener lives on with the test program.
    ASSERT_TRUE(spawn_detached("murel-show-settings", [inbox] {
        shell::instance::listen_requests([inbox](const shell::instance::Request& request) {
            std::lock_guard lock(inbox->mutex);
            inbox->requests.push_back(request);
            inbox->arrived.notify_all();
        });
    }));
    ASSERT_TRUE(murel::testing::eventually([] {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\com.tevrin.Murel.quit");
        if (event) CloseHandle(event);
        return event != nullptr;
    })) << "the listener never made its event";
    run = quit();
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(run.output.find("started:"), std::string::npos) << run.output;
    EXPECT_NE(program.log().find("INFO murel: asked the running Murel to quit\n"), std::string::npos) << program.log();
    std::unique_lock lock(inbox->mutex);
    ASSERT_TRUE(inbox->arrived.wait_for(lock, std::chrono::seconds(120), [&] { return !inbox->requests.empty(); }));
    EXPECT_EQ(inbox->requests[0].kind, shell::instance::Request::Kind::Quit);
}

// Makes `folder` a folder link to itself, which no one can look into. Windows makes it as a directory
// symbolic link; Wine makes none (its CreateSymbolicLinkW reports success and makes nothing), so
// there the same loop is made as a Unix link by `ln` under the folder's Unix name.
bool plant_looping_folder(const fs::path& folder) {
    auto looks = [&] {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        return !GetFileAttributesExW((folder / L"settings.json").c_str(), GetFileExInfoStandard, &data) &&
               GetLastError() == ERROR_CANT_RESOLVE_FILENAME;
    };
    if (CreateSymbolicLinkW(folder.c_str(), folder.filename().c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        looks())
        return true;
    using UnixName = char* (*)(const wchar_t*);
    auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!unix_name) return false;
    char* name = unix_name(folder.c_str());
    if (!name) return false;
    std::wstring command = L"/bin/ln -s \"" + folder.filename().wstring() + L"\" \"" + to_wide(name) + L"\"";
    HeapFree(GetProcessHeap(), 0, name);
    STARTUPINFOW startup{sizeof(startup)};
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // A Unix child's handle does not tell when it ends: wait for the link itself.
    return murel::testing::eventually(looks);
}

// The settings as both systems' start-ups decide: the first start writes the defaults and is the
// first run, the next is not; a settings folder that cannot be looked into is no first run but ends
// the start with the reason in a warning box and in the log, exit code 1, and nothing written.
TEST(Entry, TheSettingsDecideTheFirstRunAndAnUnreadableFolderEndsTheStart) {
    Program program(false);
    const fs::path folder = program.user.roaming() / L"Murel";
    auto run = murel::testing::run_child("EntryChild.DISABLED_Settings", {}, program.path);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_NE(run.output.find("settings: first run 1\n"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::is_regular_file(folder / L"settings.json"));
    run = murel::testing::run_child("EntryChild.DISABLED_Settings", {}, program.path);
    EXPECT_NE(run.output.find("settings: first run 0\n"), std::string::npos) << run.output;

    fs::remove_all(folder);
    ASSERT_TRUE(plant_looping_folder(folder)) << "no looping folder link could be made";
    ChildProcess child("EntryChild.DISABLED_Settings", {}, program.path);
    ASSERT_TRUE(child.started()) << child.error();
    HWND box = message_box_of(child.id(), std::chrono::seconds(120));
    ASSERT_NE(box, nullptr) << "no warning box";
    wchar_t text[1024] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 1024);
    const std::string line = "Murel could not start: the settings folder " + from_wide(folder.wstring()) +
                             " cannot be read: " + std::system_category().message(ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(from_wide(text), line);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    auto stopped = child.wait();
    EXPECT_EQ(stopped.exit_code, 1u) << stopped.output;
    EXPECT_EQ(stopped.output.find("settings:"), std::string::npos) << stopped.output;
    EXPECT_NE(program.log().find("ERROR murel: " + line + "\n"), std::string::npos) << program.log();
    RemoveDirectoryW(folder.c_str());  // the link itself (a Unix link goes with DeleteFileW)
    DeleteFileW(folder.c_str());
}

}  // namespace
}  // namespace murel::app
