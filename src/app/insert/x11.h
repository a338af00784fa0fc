#pragma once
// What the X11 files of the insertion share: a connection per thread with the logging error handler,
// and the CLIPBOARD selection served by the thread "murel-clipboard" (clipboard_x11.cpp). Included
// only by *_x11.cpp files.
#include "app/insert/desktop.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace murel::app::insert::x11 {

// Opens a connection to $DISPLAY for the calling thread and installs the error handler that logs and
// carries on (Xlib's own ends the process). Null when there is no display.
Display* open_display();

// The clipboard, served by one thread with its own connection, started on first use and kept for
// the life of the process. Every call may come from any thread; each waits for the clipboard thread.
namespace clipboard {
// Takes the CLIPBOARD selection with `text` (served as UTF8_STRING, STRING, TEXT and
// text/plain;charset=utf-8). Returns the change count once this change has been counted.
std::expected<std::uint32_t, ClipboardError> set_text(std::string_view text);
// Every target of the current owner; an empty list when nobody owns the selection; none when the
// owner did not say what it offers.
std::optional<SavedClipboard> save();
// Serves `saved` as the selection (an empty list clears the selection).
void restore(SavedClipboard saved);
// The number of selection owner changes seen (XFixes), including this process's own.
std::uint32_t sequence();
// The selection's text (UTF8_STRING, else STRING); none when it has none.
std::optional<std::string> text();
// Returns once the text of the last `set_text` has been delivered to a reader, the selection has
// another owner or content, or `deadline` has come.
void wait_for_fetch(std::chrono::steady_clock::time_point deadline);
}  // namespace clipboard

}  // namespace murel::app::insert::x11
