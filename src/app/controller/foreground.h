#pragma once
// The window that has the keyboard focus now (the target of a dictation's text).
#include "app/controller/messages.h"

namespace murel::app {

// Windows: GetForegroundWindow. Linux: the X server's input focus (its top-level window); 0 when
// there is no display or no focus.
WindowHandle foreground_window();

}  // namespace murel::app
