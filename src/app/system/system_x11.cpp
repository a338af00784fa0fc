// The keyboard layouts of the X server, read from the root window's _XKB_RULES_NAMES property
// (rules, model, layouts, variants, options as NUL-separated texts). Uses its own connection.
#include "app/system/system.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>

namespace murel::app::system::detail {

// Without DISPLAY or a reachable server the answer is nullopt, and the caller then reads
// /etc/default/keyboard instead.
std::optional<std::string> x11_layout_list() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return std::nullopt;
    Display* display = XOpenDisplay(name);
    if (!display) return std::nullopt;
    std::optional<std::string> layouts;
    // The atom is looked up only if it exists, so a server that never set the property gives None
    // here.
    Atom atom = XInternAtom(display, "_XKB_RULES_NAMES", True);
    if (atom != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 4096, False, XA_STRING, &type, &format,
                               &count, &after, &data) == Success &&
            data && type == XA_STRING && format == 8) {
            std::string_view all(reinterpret_cast<const char*>(data), count);
            // Third field: the layouts.
            std::size_t start = 0;
            // Skips the rules and model fields: in "evdev\0pc105\0us,ru\0\0" two NULs put start at
            // 12, and the next NUL at 17 gives "us,ru". Fewer than two NULs push start past the
            // end and leave nullopt.
            for (int field = 0; field < 2 && start <= all.size(); ++field) {
                auto nul = all.find('\0', start);
                start = nul == std::string_view::npos ? all.size() + 1 : nul + 1;
            }
            if (start <= all.size()) {
                auto nul = all.find('\0', start);
                layouts = std::string(all.substr(start, nul == std::string_view::npos ? std::string_view::npos
                                                                                      : nul - start));
            }
        }
        // Once the display is open, the property data and the connection are released on every
        // path.
        if (data) XFree(data);
    }
    XCloseDisplay(display);
    return layouts;
}

}  // namespace murel::app::system::detail
