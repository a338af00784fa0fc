#pragma once
// Shared by the GTK files of the shell: making a webview for one window, and the X11 side of the
// windows. Main thread only.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace murel::app::shell::desktop::detail {

// A webview showing `page` ("index.html") of the application's origin for the window `label`,
// with the bridge injected before the page's scripts, `init_scripts` after it, navigation kept on
// the origin and no new windows. `transparent` clears its background.
// Unless `load`, the page is not loaded yet: `load_page` loads it later. The overlay's view (label
// "overlay") is sent the newest of each event sent to the overlay so far whenever its page has
// loaded, before the load's other handlers run.
WebKitWebView* make_view(const std::string& label, const std::string& page, bool transparent,
                         const std::vector<std::string>& init_scripts, bool load = true);
// The overlay's view (label "overlay") answers `ask_drawn`: once its page has run every event sent
// to it before the call, `drawn_listener` is called with the call's
// `token`. A page that is gone or reloaded meanwhile never answers.
void ask_drawn(WebKitWebView* view, unsigned token);
void set_drawn_listener(std::function<void(unsigned)> listener);
// Loads `page` of the application's origin in `view`.
void load_page(WebKitWebView* view, const std::string& page);
// The label a view was made for ("" when none).
std::string view_label(WebKitWebView* view);
// Test mode only: `--automation` was given; WebDriver may drive the settings window when
// MUREL_TEST_AUTOMATION is "1" as well (see webview_gtk.cpp). Before `serve`.
void enable_automation_request();
bool automation_enabled();
// The one web context of both windows.
WebKitWebContext* context();

// windows_x11.cpp: before it has drawn, the window is filled with clear pixels by the X server
// (`composited`), or, without a compositor, left showing what the screen showed there (its clear
// pixels would be black).
void clear_background(GdkWindow* window, bool composited);
// The window's pixels made clear at once, by the X server (a compositor sees the whole window
// change, as with any drawing).
void clear_now(GdkWindow* window);
// The window's bounding shape, in its coordinates: what of it the X server shows at all (and the
// window manager's frame around it); the whole window again when `region` is null. False when the
// server cannot shape windows.
bool set_shape(GdkWindow* window, const cairo_region_t* region);

}  // namespace murel::app::shell::desktop::detail
