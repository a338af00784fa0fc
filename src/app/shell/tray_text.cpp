// The tray menu's status line (see tray_text.h).
#include "app/shell/tray_text.h"

#include <vector>

namespace murel::app::shell {

namespace {

// Where each code point of `text` starts (a continuation byte never starts one).
std::vector<std::size_t> code_point_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    return starts;
}

// `text` without the spaces and separating punctuation at its end (a dash between two parts of a
// status is U+2014).
std::string_view without_separators(std::string_view text) {
    while (!text.empty()) {
        if (text.ends_with("\u2014")) {
            text.remove_suffix(std::string_view("\u2014").size());
            continue;
        }
        const char last = text.back();
        if (last != ' ' && last != ':' && last != ',' && last != ';' && last != '(' && last != '-') break;
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string tray_menu_line(std::string_view status, std::size_t limit) {
    const std::vector<std::size_t> starts = code_point_starts(status);
    if (starts.size() <= limit || limit == 0) return std::string(status);
    // Room for the text and the ellipsis.
    const std::size_t end = starts[limit - 1];
    std::string_view kept = status.substr(0, end);
    // A word that goes on past the cut is left out whole, unless it is the first.
    if (status[end] != ' ') {
        const std::size_t space = kept.rfind(' ');
        if (space != std::string_view::npos) kept = kept.substr(0, space);
    }
    return std::string(without_separators(kept)) + "\u2026";
}

}  // namespace murel::app::shell
