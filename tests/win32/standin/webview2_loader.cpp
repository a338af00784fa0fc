// Stand-in for the WebView2 runtime's loader (WebView2Loader.dll), for the start-up's runtime check
// under Wine, where no runtime exists. Its one function answers as MUREL_TEST_WEBVIEW2 says: a
// version text; "fail" for a failing call; "none" for success without a text.
#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <cwchar>

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
    if (!version) return E_POINTER;
    *version = nullptr;
    if (browser_folder) return E_INVALIDARG;  // start-up names no browser folder
    wchar_t answer[128] = {};
    if (!GetEnvironmentVariableW(L"MUREL_TEST_WEBVIEW2", answer, 128) || std::wcscmp(answer, L"fail") == 0)
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (std::wcscmp(answer, L"none") == 0) return S_OK;
    std::size_t bytes = (std::wcslen(answer) + 1) * sizeof(wchar_t);
    *version = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*version) return E_OUTOFMEMORY;
    std::memcpy(*version, answer, bytes);
    return S_OK;
}
