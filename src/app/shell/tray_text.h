#pragma once
// The tray menu's status line: the status text, cut to a width a menu can show. Portable; any
// thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace murel::app::shell {

// The most characters the menu's status line shows. A status can be long (a download error names
// the address it tried and the server's answer): whole, it made the menu about 1100 px wide. The
// whole text stays in the tooltip, the settings window and the log.
inline constexpr std::size_t TRAY_MENU_LINE_CHARS = 64;

// `status` when it has at most `limit` characters (code points); otherwise its start, cut after the
// last whole word that fits with an ellipsis behind it, without the spaces and the separating
// punctuation before the cut. A first word longer than the line is cut inside.
std::string tray_menu_line(std::string_view status, std::size_t limit = TRAY_MENU_LINE_CHARS);

}  // namespace murel::app::shell
