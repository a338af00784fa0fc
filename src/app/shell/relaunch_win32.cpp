// Starting the running program again on Windows: the module's own path, quoted, with the given
// arguments, in a new process that inherits the standard handles and is not waited for.
#include "app/shell/desktop.h"

#include "common/system_error.h"
#include "common/utf.h"

#include <windows.h>

#include <string>

namespace murel::app::shell::desktop {

namespace {

std::string system_text(DWORD code) {
    std::string text = system_message(code);
    return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace

std::expected<void, std::string> relaunch(const std::vector<std::string>& args) {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return std::unexpected(system_text(GetLastError()));
    path.resize(length);
    // The switches carry no spaces or quotes; the path is quoted whole.
    std::wstring command = L"\"" + path + L"\"";
    for (const auto& arg : args) command += L" " + to_wide(arg);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return std::unexpected(system_text(GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

}  // namespace murel::app::shell::desktop
