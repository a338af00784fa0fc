// The WebView2 runtime check at start-up: the runtime's loader (WebView2Loader.dll, shipped beside
// the program) is asked for the installed runtime's version. The loader is looked for in the
// program's folder only, so no other folder's copy is taken; when it is not there or cannot be
// loaded, the answer says so with its path and the system's reason, apart from a missing runtime.
#include "app/shell/webview_win32.h"

#include "common/system_error.h"
#include "common/utf.h"

#include <windows.h>
#include <objbase.h>

#include <filesystem>

namespace murel::app::shell::desktop::webview {

namespace {

// Where the loader is looked for: the program's folder.
std::string loader_path() {
    std::wstring program(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
        if (n == 0) return std::string(LOADER_FILE);
        if (n < program.size()) {
            program.resize(n);
            break;
        }
        if (program.size() >= 32768) return std::string(LOADER_FILE);
        program.resize(program.size() * 2);
    }
    return from_wide((std::filesystem::path(program).parent_path() / to_wide(LOADER_FILE)).wstring());
}

}  // namespace

std::string RuntimeMissing::display() const {
    if (kind == Kind::Runtime) return "Microsoft Edge WebView2 is not installed";
    if (reason.empty()) return loader_path + " is missing";
    return loader_path + " cannot be loaded: " + reason;
}

std::expected<std::string, RuntimeMissing> runtime_version() {
    HMODULE loader = LoadLibraryExW(to_wide(LOADER_FILE).c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (!loader) {
        const DWORD code = GetLastError();
        const bool absent = code == ERROR_MOD_NOT_FOUND || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        return std::unexpected(RuntimeMissing::loader(loader_path(), absent ? std::string() : system_message(code)));
    }
    using VersionOf = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);
    auto version_of = reinterpret_cast<VersionOf>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    if (!version_of)
        return std::unexpected(RuntimeMissing::loader(
            loader_path(), "it has no GetAvailableCoreWebView2BrowserVersionString"));
    std::expected<std::string, RuntimeMissing> found = std::unexpected(RuntimeMissing::runtime());
    LPWSTR version = nullptr;
    if (SUCCEEDED(version_of(nullptr, &version)) && version) found = from_wide(version);
    if (version) CoTaskMemFree(version);
    // The loader stays loaded: the webview layer uses it next.
    return found;
}

}  // namespace murel::app::shell::desktop::webview
