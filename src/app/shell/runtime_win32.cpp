// The WebView2 runtime check at start-up: the runtime's loader (WebView2Loader.dll, shipped beside
// the program) is asked for the installed runtime's version. The loader is looked for in the
// program's folder only, so no other folder's copy is taken.
#include "app/shell/webview_win32.h"

#include "common/utf.h"

#include <windows.h>
#include <objbase.h>

namespace murel::app::shell::desktop::webview {

std::optional<std::string> runtime_version() {
    HMODULE loader = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (!loader) return std::nullopt;
    using VersionOf = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);
    auto version_of = reinterpret_cast<VersionOf>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    std::optional<std::string> found;
    LPWSTR version = nullptr;
    if (version_of && SUCCEEDED(version_of(nullptr, &version)) && version) found = from_wide(version);
    if (version) CoTaskMemFree(version);
    // The loader stays loaded: the webview layer uses it next.
    return found;
}

}  // namespace murel::app::shell::desktop::webview
