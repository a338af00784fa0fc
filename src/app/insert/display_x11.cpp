// The X connection of one thread, as every X11 file of the insertion opens it: retried while a busy
// server turns new connections away, with an error handler that logs and carries on (Xlib's own
// ends the process) and a lost connection that is logged and marked instead of ending the process.
#include "app/insert/display_x11.h"

#include "common/log.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace murel::app::insert::x11 {

namespace {

constexpr std::string_view kTarget = "murel::win::insert";

int log_x_error(Display* display, XErrorEvent* error) noexcept {
    try {
        char text[256] = {};
        XGetErrorText(display, error->error_code, text, sizeof text);
        log::warn(kTarget, "X error: {} (request {}.{}, resource 0x{:x})", text, error->request_code, error->minor_code,
                  error->resourceid);
    } catch (...) {
    }
    return 0;
}

// Xlib's own handler ends the process; this one returns, so the connection's exit handler decides
// (ours marks the connection lost, the default one still ends the process).
int io_error(Display*) noexcept { return 0; }

void lost_connection(Display* display, void* lost) noexcept {
    if (lost) static_cast<std::atomic<bool>*>(lost)->store(true);
    try {
        log::error(kTarget, "X connection lost: {}", DisplayString(display));
    } catch (...) {
    }
}

}  // namespace

Display* open_display(std::atomic<bool>* lost) {
    Display* display = XOpenDisplay(nullptr);
    // A busy server turns connections away while its queue of new ones is full: try a little longer.
    for (int attempt = 0; !display && errno == EAGAIN && attempt < 25; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        display = XOpenDisplay(nullptr);
    }
    if (!display) return nullptr;
    XSetErrorHandler(log_x_error);
    // Without these, a lost connection ends the whole process from whichever thread noticed it.
    XSetIOErrorHandler(io_error);
    XSetIOErrorExitHandler(display, lost_connection, lost);
    return display;
}

}  // namespace murel::app::insert::x11
