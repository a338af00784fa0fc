// The look of the panel that holds the tray, as the X11 system tray tells it: the tray (the owner
// of the selection _NET_SYSTEM_TRAY_S<screen>) gives the colours it paints icons in through the
// property _NET_SYSTEM_TRAY_COLORS of its window, and changes it when the panel's look changes (a
// dark panel switched to light). Each change, and each tray that appears, is reported, so the tray
// image can be announced again and painted in the panel's new colours. A desktop without such a
// tray reports nothing. Main thread only (GDK's event filter); a tray window that is gone by the
// time it is watched is ignored.
#include "app/shell/desktop.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <string>
#include <utility>

namespace murel::app::shell::desktop {

namespace {

std::function<void()> g_look_changed;
::Window g_tray = None;
Atom g_selection = None;
Atom g_colours = None;
Atom g_manager = None;

void report() {
    if (g_look_changed) g_look_changed();
}

void watch_tray(Display* x) {
    g_tray = XGetSelectionOwner(x, g_selection);
    if (g_tray == None) return;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    XSelectInput(x, g_tray, PropertyChangeMask | StructureNotifyMask);
    gdk_x11_display_error_trap_pop_ignored(display);
}

GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer) {
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type == PropertyNotify && g_tray != None && event->xproperty.window == g_tray &&
        event->xproperty.atom == g_colours) {
        report();
    } else if (event->type == ClientMessage && event->xclient.message_type == g_manager &&
               static_cast<Atom>(event->xclient.data.l[1]) == g_selection) {
        // A tray took the selection (a panel started, or restarted).
        watch_tray(event->xany.display);
        report();
    } else if (event->type == DestroyNotify && g_tray != None && event->xdestroywindow.window == g_tray) {
        g_tray = None;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace

void watch_tray_look(std::function<void()> changed) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) || g_look_changed) return;
    g_look_changed = std::move(changed);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    GdkScreen* screen = gdk_display_get_default_screen(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    g_selection = XInternAtom(x, selection.c_str(), False);
    g_colours = XInternAtom(x, "_NET_SYSTEM_TRAY_COLORS", False);
    g_manager = XInternAtom(x, "MANAGER", False);
    // A new tray announces itself to the root window's structure listeners.
    GdkWindow* root = gdk_screen_get_root_window(screen);
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(nullptr, on_event, nullptr);
    watch_tray(x);
}

}  // namespace murel::app::shell::desktop
