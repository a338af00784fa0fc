// The tray menu's status line: short texts whole; long ones (a download error with its address)
// cut after a whole word with an ellipsis, never wider than the line.
#include "app/shell/tray_text.h"

#include <gtest/gtest.h>

#include <string>

namespace murel::app::shell {
namespace {

std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

TEST(TrayMenuLine, CutsLongStatusesAtAWordsEnd) {
    struct Case {
        const char* name;
        std::string status;
        std::string line;
    };
    // The first colon ends the words before the long address, so the expected line stops there and
    // drops the colon.
    const std::string download_error =
        "the model could not be downloaded: https://huggingface.co/ggerganov/whisper.cpp/resolve/"
        "5359861c739e955e79d9a303bcbc70fb988958b1/ggml-large-v3-turbo-q5_0.bin: status code 503. Murel will "
        "retry on the next start";
    // The "b" case expects 63 letters plus an ellipsis, which is 64 code points, as many as the
    // 64-letter case kept whole.
    const Case cases[] = {
        {"the ready line, whole", "Ready \u2014 tap Right Ctrl or hold it, and speak",
         "Ready \u2014 tap Right Ctrl or hold it, and speak"},
        {"progress, whole", "Downloading the speech model \u2014 46%", "Downloading the speech model \u2014 46%"},
        {"a download error with a long address: before the address, without its colon", download_error,
         "the model could not be downloaded\u2026"},
        {"exactly the limit, whole", std::string(64, 'a'), std::string(64, 'a')},
        {"one word longer than the line, cut inside", std::string(80, 'b'), std::string(63, 'b') + "\u2026"},
        {"a cut that falls on a space keeps the word before it",
         std::string(40, 'c') + " " + std::string(22, 'd') + " and more words after it",
         std::string(40, 'c') + " " + std::string(22, 'd') + "\u2026"},
        {"the dash before the cut goes", std::string(50, 'e') + " \u2014 " + std::string(30, 'f'),
         std::string(50, 'e') + "\u2026"},
        {"characters, not bytes, are counted", std::string(60, 'g') + " \u00e9t\u00e9", std::string(60, 'g') + " \u00e9t\u00e9"},
    };
    // EXPECT rather than ASSERT, so every case runs even after one fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = tray_menu_line(c.status);
        EXPECT_EQ(line, c.line);
        // Measured in code points, not bytes: the ellipsis takes three bytes, so the 64-character
        // "b" line is 66 bytes long.
        EXPECT_LE(code_points(line), TRAY_MENU_LINE_CHARS);
    }
}

}  // namespace
}  // namespace murel::app::shell
