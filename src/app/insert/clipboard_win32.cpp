// The Win32 clipboard: writing a text (with the formats that keep it out of clipboard history and
// cloud sync), saving every format of the current content and putting it back, reading its text.
// Any thread may call these; the clipboard's own open/close is the only serialisation.
#include "app/insert/win32.h"

#include "common/log.h"
#include "common/system_error.h"
#include "common/utf.h"

#include <cstring>
#include <thread>

namespace murel::app::insert {

namespace win32 {

namespace {

constexpr int kOpenAttempts = 25;
constexpr DWORD kOpenRetryMs = 20;
// Where the user's own content is at stake (its save before the paste, the read that decides
// whether it goes back and the restore) the wait for a program that holds the clipboard (a
// clipboard manager that copies what changed, for one) is 2 s rather than half a second.
constexpr int kRestoreOpenAttempts = 100;

// Formats that hold GDI objects or belong to the owner's display: their data is no global block.
bool skipped_format(UINT format) {
    switch (format) {
    case 2:     // CF_BITMAP
    case 3:     // CF_METAFILEPICT
    case 10:    // CF_PENDATA
    case 14:    // CF_ENHMETAFILE
    case 0x80:  // CF_OWNERDISPLAY
    case 0x82:  // CF_DSPBITMAP
    case 0x83:  // CF_DSPMETAFILEPICT
    case 0x8E:  // CF_DSPENHMETAFILE
        return true;
    default: return format >= 0x300 && format <= 0x3FF;  // private GDI objects
    }
}

// Puts a block with `bytes` under a registered format; every failure is ignored.
void put_registered(const wchar_t* name, std::string_view bytes) {
    UINT format = RegisterClipboardFormatW(name);
    if (format == 0) return;
    auto block = global_block(bytes);
    if (!block) return;
    if (!SetClipboardData(format, *block)) GlobalFree(*block);
}

}  // namespace

std::string error_text(DWORD code) {
    std::string text = system_message(code);
    return text.empty() ? "error " + std::to_string(code) : text;
}

std::expected<HGLOBAL, std::string> global_block(std::string_view bytes) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
    if (!block) return std::unexpected(error_text(GetLastError()));
    void* data = GlobalLock(block);
    if (!data) {
        GlobalFree(block);
        return std::unexpected(std::string("GlobalLock failed"));
    }
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

bool open_clipboard(int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (OpenClipboard(nullptr)) return true;
        Sleep(kOpenRetryMs);
    }
    return false;
}

std::optional<SavedClipboard> save_clipboard() {
    if (!open_clipboard(kRestoreOpenAttempts)) return std::nullopt;
    SavedClipboard saved;
    for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
        if (skipped_format(format)) continue;
        HANDLE data = GetClipboardData(format);
        if (!data) continue;
        SIZE_T size = GlobalSize(data);
        if (size == 0 || size > MAX_SAVED_BLOCK) continue;
        const void* bytes = GlobalLock(data);
        if (!bytes) continue;
        saved.push_back({format, {}, {}, 8, std::string(static_cast<const char*>(bytes), size)});
        GlobalUnlock(data);
    }
    CloseClipboard();
    return saved;
}

void restore_clipboard(const SavedClipboard& saved) {
    if (!open_clipboard(kRestoreOpenAttempts)) {
        log::warn("murel::win::insert", "the clipboard stayed busy; its earlier content could not be put back");
        return;
    }
    EmptyClipboard();
    for (const auto& format : saved) {
        auto block = global_block(format.bytes);
        if (!block) continue;
        if (!SetClipboardData(format.id, *block)) GlobalFree(*block);
    }
    CloseClipboard();
}

std::optional<std::string> clipboard_text() {
    if (!open_clipboard(kRestoreOpenAttempts)) return std::nullopt;
    std::optional<std::string> text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        SIZE_T units = GlobalSize(data) / sizeof(wchar_t);
        if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
            std::wstring_view view(chars, units);
            text = from_wide(view.substr(0, view.find(L'\0')));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

}  // namespace win32

std::chrono::milliseconds clipboard_calls_limit() {
    // Four opens of the clipboard, each retried while another program holds it: the save and the
    // write, then the read of the text when the clipboard changed meanwhile and the restore.
    return std::chrono::milliseconds((win32::kOpenAttempts + 3 * win32::kRestoreOpenAttempts) * win32::kOpenRetryMs);
}

std::expected<std::uint32_t, ClipboardError> set_clipboard_text(std::string_view text) {
    std::wstring wide = to_wide(text);
    std::string_view bytes(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * sizeof(wchar_t));
    if (!win32::open_clipboard()) return std::unexpected(ClipboardError::busy());
    std::expected<std::uint32_t, ClipboardError> result;
    if (!EmptyClipboard()) {
        result = std::unexpected(ClipboardError::write(win32::error_text(GetLastError())));
    } else if (auto block = win32::global_block(bytes); !block) {
        result = std::unexpected(ClipboardError::write(block.error()));
    } else if (!SetClipboardData(CF_UNICODETEXT, *block)) {
        DWORD error = GetLastError();
        GlobalFree(*block);
        result = std::unexpected(ClipboardError::write(win32::error_text(error)));
    } else {
        const std::string_view zero4("\0\0\0\0", 4), zero1("\0", 1);
        win32::put_registered(L"CanIncludeInClipboardHistory", zero4);
        win32::put_registered(L"CanUploadToCloudClipboard", zero4);
        win32::put_registered(L"ExcludeClipboardContentFromMonitorProcessing", zero1);
    }
    CloseClipboard();
    if (result) result = static_cast<std::uint32_t>(GetClipboardSequenceNumber());
    return result;
}

}  // namespace murel::app::insert
