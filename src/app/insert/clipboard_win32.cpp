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

// The clipboard, opened with a hidden window of the calling thread as its owner (up to `attempts`
// attempts, 20 ms apart) and closed, the window destroyed, when this ends. Opened without an owner,
// the clipboard is taken over by any other program that opens it without one meanwhile, and every
// write of ours in between is refused (the user's content, put back after a paste, was lost so);
// the system also refuses writes after EmptyClipboard on an open without an owner. The window
// lives only while the clipboard is open, so no one ever waits on it for a message it would not
// take.
class Session {
public:
    explicit Session(int attempts) {
        owner_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                                 nullptr);
        for (int attempt = 0; attempt < attempts && !opened_; ++attempt) {
            if (attempt > 0) Sleep(kOpenRetryMs);
            opened_ = OpenClipboard(owner_) != 0;
        }
    }
    ~Session() { close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool opened() const { return opened_; }
    void close() {
        if (opened_) CloseClipboard();
        opened_ = false;
        if (owner_) DestroyWindow(owner_);
        owner_ = nullptr;
    }

private:
    HWND owner_ = nullptr;
    bool opened_ = false;
};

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

std::optional<SavedClipboard> save_clipboard() {
    Session clipboard(kRestoreOpenAttempts);
    if (!clipboard.opened()) return std::nullopt;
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
    return saved;
}

void restore_clipboard(const SavedClipboard& saved) {
    Session clipboard(kRestoreOpenAttempts);
    if (!clipboard.opened()) {
        log::warn("murel::win::insert", "the clipboard stayed busy; its earlier content could not be put back");
        return;
    }
    if (!EmptyClipboard()) {
        log::warn("murel::win::insert", "the clipboard refused to be emptied ({}); its earlier content could not be put back",
                  error_text(GetLastError()));
        return;
    }
    for (const auto& format : saved) {
        auto block = global_block(format.bytes);
        if (!block) continue;
        if (!SetClipboardData(format.id, *block)) GlobalFree(*block);
    }
}

std::optional<std::string> clipboard_text() {
    Session clipboard(kRestoreOpenAttempts);
    if (!clipboard.opened()) return std::nullopt;
    std::optional<std::string> text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        SIZE_T units = GlobalSize(data) / sizeof(wchar_t);
        if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
            std::wstring_view view(chars, units);
            text = from_wide(view.substr(0, view.find(L'\0')));
            GlobalUnlock(data);
        }
    }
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
    win32::Session clipboard(win32::kOpenAttempts);
    if (!clipboard.opened()) return std::unexpected(ClipboardError::busy());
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
    clipboard.close();
    if (result) result = static_cast<std::uint32_t>(GetClipboardSequenceNumber());
    return result;
}

}  // namespace murel::app::insert
