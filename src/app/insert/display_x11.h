#pragma once
// The X connection that each thread of the insertion opens for itself (display_x11.cpp). Included
// only by *_x11.cpp files.
#include <X11/Xlib.h>

#include <atomic>

namespace murel::app::insert::x11 {

// Opens a connection to $DISPLAY for the calling thread and installs the error handler that logs and
// carries on (Xlib's own ends the process). A lost connection is logged and sets `lost` instead of
// ending the process; the connection then answers nothing. Null when there is no display.
Display* open_display(std::atomic<bool>* lost = nullptr);

}  // namespace murel::app::insert::x11
