// System utilities on Windows: registry values, known folders, the preferred UI languages and
// keyboard layouts, and the message box.
#include "app/system/system.h"

#include "common/log.h"
#include "common/utf.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <winnls.h>

#include <system_error>

namespace murel::app::system {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "murel::win";
constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* CONSENT_KEY =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
constexpr const wchar_t* CONSENT_KEY_NON_PACKAGED =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone\\NonPackaged";

// Decodes a registry text of `bytes` bytes, dropping trailing NULs.
std::string registry_text(const wchar_t* buffer, DWORD bytes) {
    // RegGetValueW reports bytes, terminator included: "22631" comes back as 12 bytes, 6 units,
    // and the loop drops the NUL to leave 5. An odd byte count loses its half unit to the
    // division.
    std::size_t units = bytes / sizeof(wchar_t);
    while (units > 0 && buffer[units - 1] == L'\0') --units;
    return utf16_lossy(reinterpret_cast<const char16_t*>(buffer), units);
}

// SHGetKnownFolderPath hands back a string the caller frees with CoTaskMemFree. It is freed on
// both paths, and a failure yields nullopt so app_folder uses its fall-back.
std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
    std::optional<fs::path> path;
    if (SUCCEEDED(hr) && raw) path = fs::path(raw);
    CoTaskMemFree(raw);
    return path;
}

std::optional<std::wstring> executable_path() {
    // GetModuleFileNameW returns the buffer size when the path was cut, so only a shorter count is
    // complete. The buffer doubles from MAX_PATH (260, 520 … 16640, 33280) and gives up once a
    // full buffer already holds 32768 units or more.
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool is_windows_11() {
    // A 64-byte buffer: a longer value, a missing one or a non-string type makes the call fail,
    // and the answer is false. On success `size` holds the bytes written, NUL included.
    wchar_t buffer[32] = {};
    DWORD size = sizeof(buffer);  // 64 bytes
    LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                  L"CurrentBuildNumber", RRF_RT_REG_SZ, nullptr, buffer, &size);
    if (status != ERROR_SUCCESS) return false;
    return build_is_windows_11(registry_text(buffer, size));
}

// Only a stored 1 counts as light; 0, any other number or a missing value reads as dark.
bool system_uses_light_theme() {
    DWORD value = 0;
    DWORD size = sizeof(value);
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                  L"SystemUsesLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    return status == ERROR_SUCCESS && value == 1;
}

void sync_autostart(bool enabled) {
    HKEY key = nullptr;
    // Creates the Run key if it is absent; KEY_SET_VALUE covers both setting and deleting the
    // value.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        log::warn(TARGET, "Run key could not be opened");
        return;
    }
    if (enabled) {
        if (auto exe = executable_path()) {
            // The path is quoted so spaces keep it one argument, and the byte count includes the
            // terminating NUL of a REG_SZ value. When the path cannot be read, the existing value
            // stays as it is.
            std::wstring command = L"\"" + *exe + L"\" --background";
            RegSetValueExW(key, L"Murel", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                           static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        }
    } else {
        RegDeleteValueW(key, L"Murel");  // a missing value is no error
    }
    RegCloseKey(key);
}

// Any of the three locations saying "Deny", in any letter case, blocks the microphone. An
// unreadable location, or a value longer than 15 characters, is skipped.
bool microphone_blocked() {
    struct Location {
        HKEY root;
        const wchar_t* key;
    } locations[] = {
        {HKEY_LOCAL_MACHINE, CONSENT_KEY},
        {HKEY_CURRENT_USER, CONSENT_KEY},
        {HKEY_CURRENT_USER, CONSENT_KEY_NON_PACKAGED},
    };
    for (const auto& location : locations) {
        wchar_t buffer[16] = {};
        DWORD size = sizeof(buffer);  // 32 bytes
        if (RegGetValueW(location.root, location.key, L"Value", RRF_RT_REG_SZ, nullptr, buffer, &size) !=
            ERROR_SUCCESS)
            continue;
        auto text = registry_text(buffer, size);
        if (text.size() == 4 && ascii_equal_ignoring_case(text, "deny")) return true;
    }
    return false;
}

void show_warning(const std::string& text) {
    std::wstring wide = to_wide(text);
    MessageBoxW(nullptr, wide.c_str(), L"Murel", MB_ICONWARNING);
}

fs::path app_folder(const std::optional<fs::path>& known) {
    fs::path root;
    if (known) {
        root = *known;
    } else {
        std::error_code ec;
        // When the temporary folder cannot be found, `root` stays empty and the result is the
        // relative path "Murel".
        root = fs::temp_directory_path(ec);
    }
    return root / std::string(PRODUCT_FOLDER);
}

fs::path data_dir() { return app_folder(known_folder(FOLDERID_RoamingAppData)); }

fs::path models_dir() { return app_folder(known_folder(FOLDERID_LocalAppData)) / "Models" / "whispercpp"; }

fs::path logs_dir() { return app_folder(known_folder(FOLDERID_LocalAppData)) / "Logs"; }

std::vector<std::string> windows_languages() {
    std::vector<std::string> candidates;
    ULONG count = 0;
    ULONG size = 0;
    // The first call, with no buffer, only reports the needed size in UTF-16 units; the second
    // fills the NUL-separated list. UI languages go in before layouts, so they come first once
    // repeats are dropped.
    if (GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) && size > 0) {
        std::vector<wchar_t> buffer(size, L'\0');
        if (GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size))
            split_multi_string(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size(), candidates);
    }
    HKL layouts[32] = {};
    int found = GetKeyboardLayoutList(32, layouts);
    if (found > 32) found = 32;
    for (int i = 0; i < found; ++i) {
        // The low word of a layout handle is its language identifier: 0x04090409 gives 0x0409,
        // named "en-US". LCIDToLocaleName counts the NUL, so a length of 1 or less means no name.
        LCID lcid = static_cast<LCID>(reinterpret_cast<UINT_PTR>(layouts[i]) & 0xFFFF);
        wchar_t name[85] = {};
        int length = LCIDToLocaleName(lcid, name, 85, 0);
        if (length <= 1) continue;
        candidates.push_back(utf16_lossy(reinterpret_cast<const char16_t*>(name), static_cast<std::size_t>(length - 1)));
    }
    return languages_from_locales(candidates);
}

}  // namespace murel::app::system
