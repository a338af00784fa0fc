// The focused window (X11). The controller thread keeps its own display connection.
// Our headers come first: Xlib defines the macro `Status`.
#include "app/controller/foreground.h"
#include "common/log.h"

#include <X11/Xlib.h>

#include <memory>

namespace murel::app {

namespace {

int log_x_error(Display* display, XErrorEvent* event) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    log::warn("murel::controller", "X error: {} (request {})", text, static_cast<int>(event->request_code));
    return 0;
}

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

Display* thread_display() {
    thread_local std::unique_ptr<Display, DisplayClose> display;
    thread_local bool tried = false;
    if (!tried) {
        tried = true;
        XSetErrorHandler(log_x_error);
        display.reset(XOpenDisplay(nullptr));
    }
    return display.get();
}

}  // namespace

WindowHandle foreground_window() {
    Display* display = thread_display();
    if (!display) return 0;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    return static_cast<WindowHandle>(focus);
}

}  // namespace murel::app
