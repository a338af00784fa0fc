#pragma once
// What the Windows files of the insertion share: the Win32 clipboard (clipboard_win32.cpp) and the
// system's error texts. Included only by *_win32.cpp files.
#include "app/insert/desktop.h"

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace murel::app::insert::win32 {

// The system's text for an error code (GetLastError), without the trailing line break.
std::string error_text(DWORD code);

// A movable global block holding a copy of `bytes` (at least one byte is allocated); the error is
// the system's text, or "GlobalLock failed".
std::expected<HGLOBAL, std::string> global_block(std::string_view bytes);

// Every format of the clipboard except the GDI handles, owner-display formats, unreadable ones and
// blocks of size 0 or above 64 MiB; none when the clipboard could not be opened.
std::optional<SavedClipboard> save_clipboard();
// Empties the clipboard and puts the saved formats back, waiting up to 2 s for the clipboard; when
// it stays busy, a warning is logged and the saved formats are dropped.
void restore_clipboard(const SavedClipboard& saved);
// The clipboard's CF_UNICODETEXT up to its first NUL (waiting up to 2 s for the clipboard); none
// when absent or not readable.
std::optional<std::string> clipboard_text();

}  // namespace murel::app::insert::win32
