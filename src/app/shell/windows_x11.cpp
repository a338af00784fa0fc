// The overlay window's X11 side: its background. Main thread only.
#include "app/shell/desktop.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace murel::app::shell::desktop::detail {

// A window of a visual with an alpha channel whose background is left unset (GDK leaves it so)
// holds whatever the X server puts there at each map until the program has drawn: often black,
// which a compositor shows as a black rectangle. A background pixel of 0 is clear in such a visual,
// and the server fills the window with it at each map and exposure.
namespace {

// Sets the window's background pixel to 0 (clear in its visual); `now` also fills the window with it
// at once.
void no_background(GdkWindow* window, bool now) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return;
    GdkDisplay* display = gdk_window_get_display(window);
    gdk_x11_display_error_trap_push(display);
    XSetWindowBackground(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window), 0);
    if (now) XClearWindow(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window));
    gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace

void clear_background(GdkWindow* window) { no_background(window, false); }

void clear_now(GdkWindow* window) { no_background(window, true); }

}  // namespace murel::app::shell::desktop::detail
