// The overlay window's X11 side: its background and its shape. Main thread only; a window that is
// gone or a server without the shape extension is ignored (the error is trapped).
#include "app/shell/desktop.h"
#include "app/shell/webview_gtk.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <vector>

namespace murel::app::shell::desktop::detail {

// A window of a visual with an alpha channel whose background is left unset (GDK leaves it so)
// holds whatever the X server puts there at each map until the program has drawn. Under a compositor
// that is often black, which it shows as a black rectangle; a background pixel of 0 is clear in such
// a visual, and the server fills the window with it at each map and exposure. Without a compositor
// the server shows those clear pixels as black, and a window without a background is the one that
// shows nothing of its own: where it becomes visible (mapped, or its shape grown), the screen keeps
// what was there until the program draws.
namespace {

// Sets the window's background: the pixel 0, or `none` at all; `now` also fills the window with the
// pixel at once.
void set_background(GdkWindow* window, bool none, bool now) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return;
    GdkDisplay* display = gdk_window_get_display(window);
    gdk_x11_display_error_trap_push(display);
    if (none) {
        XSetWindowBackgroundPixmap(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window), None);
    } else {
        XSetWindowBackground(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window), 0);
        if (now) XClearWindow(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window));
    }
    gdk_x11_display_error_trap_pop_ignored(display);
}

bool has_shape_extension(Display* x) {
    static int known = -1;
    if (known < 0) {
        int event_base = 0, error_base = 0;
        known = XShapeQueryExtension(x, &event_base, &error_base) ? 1 : 0;
    }
    return known == 1;
}

}  // namespace

void clear_background(GdkWindow* window, bool composited) { set_background(window, !composited, false); }

void clear_now(GdkWindow* window) { set_background(window, false, true); }

// Without a compositor the X server shows the pixels of a window with an alpha channel as they are:
// its clear pixels are black. The bounding shape is what the server shows of the window at all.
// The window manager's frame around the window takes the window's shape too, but only once the
// window manager has heard of it: a part of the window that joins the shape stays hidden by the
// frame until then, drawing there is lost, and the part shows black until the window draws it
// again (two or three frames of the display). So the frames that hold the window alone (the same
// size; an undecorated window's) are shaped here too, in the same batch of requests as the window:
// what the window manager does later changes nothing. Where the shape grows, the window, which has
// no background without a compositor, shows what the screen showed there until its picture is copied
// onto it, in the requests that follow.
bool set_shape(GdkWindow* window, const cairo_region_t* region) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return false;
    GdkDisplay* display = gdk_window_get_display(window);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    if (!has_shape_extension(x)) return false;
    const int scale = gdk_window_get_scale_factor(window);
    std::vector<XRectangle> rectangles;
    if (region) {
        const int count = cairo_region_num_rectangles(region);
        rectangles.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(region, i, &r);
            rectangles.push_back({static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                                  static_cast<unsigned short>(r.width * scale),
                                  static_cast<unsigned short>(r.height * scale)});
        }
    }
    const auto shape = [&](::Window target) {
        if (!region)
            XShapeCombineMask(x, target, ShapeBounding, 0, 0, None, ShapeSet);
        else  // a cairo region's rectangles come in rows, top to bottom and left to right
            XShapeCombineRectangles(x, target, ShapeBounding, 0, 0, rectangles.data(),
                                    static_cast<int>(rectangles.size()), ShapeSet, YXBanded);
    };
    gdk_x11_display_error_trap_push(display);
    // The windows are found first: a question to the server sends what was asked before it, and the
    // shapes must reach it together, with the paint that follows.
    std::vector<::Window> targets{GDK_WINDOW_XID(window)};
    XWindowAttributes own{};
    if (XGetWindowAttributes(x, targets.back(), &own)) {
        for (;;) {
            ::Window root = None, parent = None, *children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(x, targets.back(), &root, &parent, &children, &count)) break;
            if (children) XFree(children);
            XWindowAttributes frame{};
            if (parent == None || parent == root || !XGetWindowAttributes(x, parent, &frame) ||
                frame.width != own.width || frame.height != own.height)
                break;
            targets.push_back(parent);
        }
    }
    for (::Window target : targets) shape(target);
    gdk_x11_display_error_trap_pop_ignored(display);
    return true;
}

}  // namespace murel::app::shell::desktop::detail
