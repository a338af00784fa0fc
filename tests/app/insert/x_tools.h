#pragma once
// What the X11 insertion tests share: shell commands, the clipboard and PRIMARY read and written
// through xclip as another program would, a connection that a busy server may turn away for a
// moment, and the paste's fetch limit stretched for targets that fetch in the end.
#include "app/insert/desktop.h"
#include "app/insert/insert.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace murel::testing {

using namespace std::chrono_literals;

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

// Puts `bytes` on a selection ("clipboard" or "primary") through xclip as `target`, as another
// program would. xclip reads them, then leaves a child in the background serving them until another
// program takes the selection.
inline void xclip_copy(const std::string& bytes, const std::string& selection = "clipboard",
                       const std::string& target = "UTF8_STRING") {
    FILE* pipe = popen(("xclip -selection " + selection + " -target " + target + " -in >/dev/null 2>&1").c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), pipe);
    pclose(pipe);
}

inline std::string xclip_paste(const std::string& selection = "clipboard", const std::string& target = "") {
    return run("xclip -selection " + selection + (target.empty() ? "" : " -target " + target) +
               " -out 2>/dev/null");
}

// Waits until the selection holds `bytes` (xclip starts in the background); the bound only guards
// against a hang, as a busy machine may start xclip late.
inline bool selection_holds(const std::string& bytes, const std::string& selection = "clipboard",
                            const std::string& target = "") {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        if (xclip_paste(selection, target) == bytes) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}
inline bool clipboard_holds(const std::string& text) { return selection_holds(text); }

// A busy server may turn a connection away for a moment (its queue of new connections is full).
inline Display* connect() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (Display* display = XOpenDisplay(nullptr)) return display;
        std::this_thread::sleep_for(20ms);
    }
    return nullptr;
}

// Stretches how long a paste waits for its window to fetch the text (2 s), for the tests whose target
// fetches it in the end: a busy machine must not run the wait out before a fetch that is only slow.
// The wait still ends at the fetch. The limit goes back when this is dropped.
class StretchedFetchLimit {
public:
    StretchedFetchLimit() { app::insert::set_paste_fetch_limit(60s); }
    ~StretchedFetchLimit() { app::insert::set_paste_fetch_limit(app::insert::PASTE_FETCH_LIMIT); }
    StretchedFetchLimit(const StretchedFetchLimit&) = delete;
    StretchedFetchLimit& operator=(const StretchedFetchLimit&) = delete;
};

}  // namespace murel::testing
