#pragma once
// Helpers of the Windows test programs (run under Wine by scripts/wine-test): a private folder,
// a registry value saved and put back, environment variables set for one test, and a second run of
// the test program itself (with one test filter and extra environment), waited for or running beside
// the test, for what only another process shows: the program's own path, the process locale, a
// window or a kernel object of another process.
#include "common/system_error.h"
#include "common/utf.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murel::testing {

// The test program's own path.
inline std::filesystem::path self_path() {
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return std::filesystem::path(buffer);
}

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_all(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Waits until `done` holds, checking every 10 ms, at most `limit`: a step takes what the busy machine
// gives it; only one that never comes fails.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(10);
    }
    return true;
}

// Writes to this process's standard output unbuffered: a child's lines for its parent, kept even
// when the child ends with `_exit`.
inline void write_out(std::string_view text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// A top-level window of the process `owner` with the class and (when given) the title.
inline HWND window_of(DWORD owner, const wchar_t* cls, const wchar_t* title = nullptr) {
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, cls, title))) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == owner) return window;
    }
    return nullptr;
}

// A fresh folder under the temporary folder, removed with everything in it at the end. `name` may
// hold any character (it becomes part of the path).
class TempFolder {
public:
    explicit TempFolder(const std::wstring& name = L"murel-test") {
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        static int serial = 0;
        path_ = std::filesystem::path(temp) /
                (name + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A registry value as it stood, put back (or deleted again) at the end of the test.
class SavedRegistryValue {
public:
    SavedRegistryValue(HKEY root, std::wstring key, std::wstring name)
        : root_(root), key_(std::move(key)), name_(std::move(name)) {
        DWORD type = 0, size = 0;
        if (RegGetValueW(root_, key_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) ==
            ERROR_SUCCESS) {
            data_.resize(size);
            if (RegGetValueW(root_, key_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, data_.data(),
                             &size) == ERROR_SUCCESS) {
                data_.resize(size);
                type_ = type;
            }
        }
    }
    ~SavedRegistryValue() {
        HKEY key = nullptr;
        if (RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return;
        if (type_) RegSetValueExW(key, name_.c_str(), 0, *type_, data_.data(), static_cast<DWORD>(data_.size()));
        else RegDeleteValueW(key, name_.c_str());
        RegCloseKey(key);
    }
    SavedRegistryValue(const SavedRegistryValue&) = delete;
    SavedRegistryValue& operator=(const SavedRegistryValue&) = delete;

    // Writes raw data of any type; false when the system refuses.
    bool set(DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        bool ok = RegSetValueExW(key, name_.c_str(), 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }
    // A text value; the terminating NUL is written too.
    bool set_text(const std::wstring& text, DWORD type = REG_SZ) {
        return set(type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    bool set_dword(DWORD value) { return set(REG_DWORD, &value, sizeof(value)); }
    void remove() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root_, key_.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
        RegDeleteValueW(key, name_.c_str());
        RegCloseKey(key);
    }

private:
    HKEY root_;
    std::wstring key_;
    std::wstring name_;
    std::optional<DWORD> type_;
    std::vector<BYTE> data_;
};

// A text value of the registry as it stands now (REG_SZ only), with its exact bytes.
struct RegistryText {
    DWORD type = 0;
    std::wstring text;  // every byte of the data, terminating NUL included
};
inline std::optional<RegistryText> read_registry_text(HKEY root, const std::wstring& key, const std::wstring& name) {
    DWORD type = 0, size = 0;
    if (RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring data(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    data.resize(size / sizeof(wchar_t));
    return RegistryText{type, data};
}

// Environment variables of this process set for one test and put back at its end.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (auto& [name, value] : saved_) {
            SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
            _wputenv_s(name.c_str(), value ? value->c_str() : L"");
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::wstring& name, const std::optional<std::wstring>& value) {
        if (!saved_.count(name)) {
            DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
            std::optional<std::wstring> old;
            if (n > 0) {
                std::wstring buffer(n, L'\0');
                buffer.resize(GetEnvironmentVariableW(name.c_str(), buffer.data(), n));
                old = buffer;
            }
            saved_[name] = old;
        }
        SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
        _wputenv_s(name.c_str(), value ? value->c_str() : L"");
    }

private:
    std::map<std::wstring, std::optional<std::wstring>> saved_;
};

// The value of an environment variable of this process, when set.
inline std::optional<std::wstring> environment(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring buffer(n, L'\0');
    buffer.resize(GetEnvironmentVariableW(name, buffer.data(), n));
    return buffer;
}

// A user folder with a non-ASCII name whose roaming and local application-data folders the known
// folders resolve to for the test (the shell's folder redirection in the registry).
class RedirectedUserFolder {
public:
    explicit RedirectedUserFolder(const std::wstring& name = L"Zoë Ångström Мурель")
        : user_(name),
          app_data_(HKEY_CURRENT_USER, kShellFolders, L"AppData"),
          local_app_data_(HKEY_CURRENT_USER, kShellFolders, L"Local AppData") {
        std::filesystem::create_directories(roaming());
        std::filesystem::create_directories(local());
        EXPECT_TRUE(app_data_.set_text(roaming().wstring(), REG_EXPAND_SZ));
        EXPECT_TRUE(local_app_data_.set_text(local().wstring(), REG_EXPAND_SZ));
    }
    std::filesystem::path roaming() const { return user_.path() / L"AppData" / L"Roaming"; }
    std::filesystem::path local() const { return user_.path() / L"AppData" / L"Local"; }

private:
    static constexpr const wchar_t* kShellFolders =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    TempFolder user_;
    SavedRegistryValue app_data_;
    SavedRegistryValue local_app_data_;
};

// What failed, with the Windows error and its text, for a failure message.
inline std::string windows_error(std::string_view what, DWORD code) {
    return std::string(what) + " failed: error " + std::to_string(code) + " (" + system_message(code) + ")";
}

struct ChildRun {
    DWORD exit_code = 0;
    std::string output;  // standard output and error
};

// A program and what follows its quoted path on the command line; `desktop` names the desktop it
// starts on (empty: this process's own).
struct CommandLine {
    std::filesystem::path program;
    std::wstring arguments;
    std::wstring desktop;
};

// Starts a program with, on top of this process's environment, the variables of `extra`: by default
// this test program with `--gtest_filter=<filter>` (disabled tests included). `wait` collects its
// exit code and output (standard output and error), for the failure message. A child that could
// not be started says why in `error()`. A child still running when the object goes is ended, and
// waited for, so that nothing of it (its output file, its folder, its named objects) outlives the
// object.
class ChildProcess {
public:
    ChildProcess(const std::string& filter, const std::vector<std::pair<std::wstring, std::wstring>>& extra,
                 const std::filesystem::path& program = self_path(), const std::wstring& desktop = {})
        : ChildProcess(CommandLine{program, L"--gtest_also_run_disabled_tests --gtest_filter=" + to_wide(filter), desktop},
                       extra) {}
    explicit ChildProcess(const CommandLine& line,
                          const std::vector<std::pair<std::wstring, std::wstring>>& extra = {})
        : folder_(L"murel-child") {
        const std::filesystem::path& program = line.program;
        ScopedEnvironment env;  // inherited by the child, put back afterwards
        for (const auto& [name, value] : extra) env.set(name, value);

        log_ = folder_.path() / L"output.txt";
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        HANDLE out = CreateFileW(log_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            error_ = windows_error("CreateFileW of the child's output file " + from_wide(log_.wstring()), code);
            return;
        }

        std::wstring command = L"\"" + program.wstring() + L"\"";
        if (!line.arguments.empty()) command += L" " + line.arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = out;
        std::wstring desktop = line.desktop;
        if (!desktop.empty()) startup.lpDesktop = desktop.data();
        // Under Wine a start can fail when the new process dies in Wine's own start-up on the Linux
        // side, rarely and before any of the program runs: such a start is tried again, twice. Each
        // failed try is named with what the dying process wrote (Wine's own complaint).
        std::size_t said = 0;
        for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
            PROCESS_INFORMATION process{};
            if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &process)) {
                CloseHandle(process.hThread);
                process_ = process.hProcess;
                id_ = process.dwProcessId;
            } else {
                DWORD code = GetLastError();
                if (!error_.empty()) error_ += "; ";
                error_ += windows_error("CreateProcessW of " + from_wide(program.wstring()), code);
                std::string output = read_all(log_);
                if (output.size() > said) error_ += " (it wrote: " + output.substr(said) + ")";
                said = output.size();
            }
        }
        CloseHandle(out);
        // A start that succeeded on a later try is said in the test's output, with why the earlier
        // tries failed.
        if (process_ && !error_.empty()) write_out("ChildProcess: started on a later try after: " + error_ + "\n");
        if (process_) error_.clear();
    }
    ~ChildProcess() {
        if (!process_) return;
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 10000);
        }
        CloseHandle(process_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    bool running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    // Why the child could not be started; empty once it has.
    const std::string& error() const { return error_; }
    DWORD id() const { return id_; }

    ChildRun wait(DWORD timeout_ms = 120000) {
        ChildRun run;
        if (!process_) {
            run.exit_code = static_cast<DWORD>(-1);
            run.output = "the child process could not be started: " + error_;
            return run;
        }
        if (WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 10000);
        }
        GetExitCodeProcess(process_, &run.exit_code);
        run.output = read_all(log_);
        return run;
    }

private:
    TempFolder folder_;
    std::filesystem::path log_;
    std::string error_;
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
};

// Runs `program` as a child (see ChildProcess) and waits for it.
inline ChildRun run_child(const std::string& filter, const std::vector<std::pair<std::wstring, std::wstring>>& extra,
                          const std::filesystem::path& program = self_path(), const std::wstring& desktop = {}) {
    return ChildProcess(filter, extra, program, desktop).wait();
}

// A DPI awareness context in words: "per-monitor v2", "per-monitor", "system" or "unaware".
inline std::string awareness_text(DPI_AWARENESS_CONTEXT context) {
    if (IsValidDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) &&
        AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
        return "per-monitor v2";
    switch (GetAwarenessFromDpiAwarenessContext(context)) {
    case DPI_AWARENESS_PER_MONITOR_AWARE: return "per-monitor";
    case DPI_AWARENESS_SYSTEM_AWARE: return "system";
    default: return "unaware";
    }
}

// What the program's manifest asks for ("PerMonitorV2, PerMonitor"), as this system grants it: Wine
// 8 knows no v2 context and reads the request as per-monitor.
inline std::string program_awareness() {
    return IsValidDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ? "per-monitor v2" : "per-monitor";
}

// A display scaled to `dpi` for the programs started while the object lives, on a desktop of their
// own (`name()`, for CommandLine::desktop) of 2400 x 1600 pixels: the scaled windows would not fit
// the test display. Wine reads the scale (the user's LogPixels) when a process starts, and makes a
// desktop its own explorer manages, of the size its registry names, when a program first starts on
// it. The last desktop so made sets the display's size for every program of the Wine session, so
// at the end one of the size found at the start puts it back.
class ScaledDisplay {
public:
    explicit ScaledDisplay(DWORD dpi)
        : width_(GetSystemMetrics(SM_CXSCREEN)), height_(GetSystemMetrics(SM_CYSCREEN)) {
        scale_.set_dword(dpi);
        size_.set_text(L"2400x1600");
    }
    ~ScaledDisplay() {
        SavedRegistryValue size{HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", kRestored};
        size.set_text(std::to_wstring(width_) + L"x" + std::to_wstring(height_));
        ChildProcess(CommandLine{L"C:\\windows\\system32\\rundll32.exe", L"user32.dll,GetDesktopWindow", kRestored}).wait();
    }
    ScaledDisplay(const ScaledDisplay&) = delete;
    ScaledDisplay& operator=(const ScaledDisplay&) = delete;

    std::wstring name() const { return kName; }

private:
    static constexpr const wchar_t* kName = L"MurelScaled";
    static constexpr const wchar_t* kRestored = L"MurelRestored";
    int width_, height_;
    SavedRegistryValue scale_{HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels"};
    SavedRegistryValue size_{HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", kName};
};

// The Windows path (drive Z:) of a path of the build machine.
inline std::filesystem::path from_unix_path(const std::string& unix_path) {
    std::string p = "Z:" + unix_path;
    for (auto& c : p)
        if (c == '/') c = '\\';
    return std::filesystem::path(to_wide(p));
}

// A folder of this process's own under the build machine's /tmp (its Unix path), made on first use
// and removed with everything in it when the program ends. Windows process ids are unique only
// within one Wine server, and other Wine servers may run test programs on the same machine at the
// same time: the folder is one that this process made itself.
inline const std::string& linux_temp_folder() {
    struct Folder {
        std::string path;
        ~Folder() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(from_unix_path(path), ec);
        }
    };
    static const Folder folder = [] {
        const std::string base = "/tmp/murel-wine-" + std::to_string(GetCurrentProcessId()) + "-";
        for (unsigned n = 0;; ++n) {
            std::string path = base + std::to_string(n);
            if (CreateDirectoryW(from_unix_path(path).c_str(), nullptr)) return Folder{path};
            if (GetLastError() != ERROR_ALREADY_EXISTS) return Folder{};
        }
    }();
    return folder.path;
}

struct ShellRun {
    DWORD status = static_cast<DWORD>(-1);
    std::string out;
};

// Runs a shell command line on the Linux side (at most three minutes) and returns its exit status
// and output. Wine starts a Linux program without a process to wait on, so the script reports its
// end through a file.
inline ShellRun linux_shell(const std::string& command) {
    ShellRun run;
    if (linux_temp_folder().empty()) {
        run.out = "no folder of this process's own could be made under /tmp";
        return run;
    }
    static int serial = 0;
    std::string base = linux_temp_folder() + "/shell-" + std::to_string(++serial);
    write_all(from_unix_path(base + ".sh"), "{ " + command + "\n} >" + base + ".out 2>&1\necho $? >" + base +
                                                ".rc.tmp\nmv " + base + ".rc.tmp " + base + ".rc\n");
    std::wstring line = to_wide("/bin/sh " + base + ".sh");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        run.out = "the shell could not be started";
        return run;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    auto rc = from_unix_path(base + ".rc");
    (void)eventually([&] { return std::filesystem::exists(rc); }, std::chrono::minutes(3));
    if (std::filesystem::exists(rc)) run.status = static_cast<DWORD>(std::atoi(read_all(rc).c_str()));
    run.out = read_all(from_unix_path(base + ".out"));
    for (const char* suffix : {".sh", ".out", ".rc"}) {
        std::error_code ec;
        std::filesystem::remove(from_unix_path(base + suffix), ec);
    }
    return run;
}

// The role a child started by run_child was given in `MUREL_CHILD`. Child-only tests are named
// DISABLED_*, so only run_child (which asks for disabled tests) runs them.
inline std::optional<std::wstring> child_role() { return environment(L"MUREL_CHILD"); }

}  // namespace murel::testing
