// Starting the running program again on Windows: the module's own path, quoted, with the given
// arguments, in a new process that inherits the standard handles and is not waited for.
#include "app/shell/desktop.h"

#include "common/utf.h"

#include <windows.h>

#include <string>

namespace murel::app::shell::desktop {

namespace {

std::string system_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // The text in the user's language, whatever its script.
    std::string text = length && buffer ? from_wide(std::wstring_view(buffer, length)) : std::string();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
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
