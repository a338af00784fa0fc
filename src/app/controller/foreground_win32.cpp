// The foreground window (Windows).
#include <windows.h>

#include "app/controller/foreground.h"

namespace murel::app {

WindowHandle foreground_window() { return reinterpret_cast<WindowHandle>(GetForegroundWindow()); }

}  // namespace murel::app
