// The two windows in GTK: the overlay (made once, hidden, shown without taking the focus) and the
// settings window (made on demand, destroyed when closed) with its two layouts. Main thread only.
#include "app/shell/desktop.h"
#include "app/shell/layout_sizes.h"
#include "app/shell/webview_gtk.h"

#include "common/log.h"
#include "common/timeline.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace murel::app::shell::desktop {

namespace {

constexpr int kOverlayWidth = 560;
constexpr int kOverlayHeight = 124;
// The overlay's lower edge sits this far above the bottom of the work area (124 + 36 - 12 = 148
// from the bottom to its top).
constexpr int kOverlayLift = 24;
// The least box of the capsule in the window (380 x 56, centred, 12 px above the window's bottom):
// what lies around it is the page's shadow, or clear.
constexpr int kCapsuleSide = (kOverlayWidth - 380) / 2;
constexpr int kCapsuleTop = kOverlayHeight - 12 - 56;
constexpr int kCapsuleBottom = 12;
// The least time between two reloads of the settings page after its process ended.
constexpr gint64 kReloadSpacingUs = 2'000'000;

GtkWidget* g_overlay = nullptr;
GtkWidget* g_settings = nullptr;
bool g_settings_prepared = false;  // made hidden, never shown yet
bool g_overlay_loaded = false;     // its page was asked for
std::function<void(std::string_view)> g_overlay_ended;
std::function<void()> g_automation_window;
std::function<void()> g_theme_changed;

GdkMonitor* primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // An X server without a primary output names none; the first monitor is the primary then.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// Where the window goes to be centred in the work area of its monitor at the layout's size.
std::optional<GdkPoint> centred(GtkWindow* window, const LayoutSize& layout) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native) : primary_monitor();
    if (!monitor) monitor = primary_monitor();
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return GdkPoint{area.x + (area.width - layout.width) / 2, area.y + (area.height - layout.height) / 2};
}

// A layout switch whose size the window manager has not shown yet. GTK decides what size to ask for
// by the size it last heard of, which lags behind while answers to earlier requests are still on
// their way: it can then ask for nothing, or for a size of its own made from an old one (a window
// leaving the first-run layout became 760 x 720). Until the window reports the layout's size, each
// other size it reports asks for the layout's size once more, of the window manager and of GTK, a
// few times at most (a window manager that will not give that size is not fought for ever).
struct PendingLayout {
    const LayoutSize* layout = nullptr;
    int asks_left = 0;
};
PendingLayout g_pending;
constexpr int kLayoutAsks = 6;
// A layout asked for while the window was maximised. The window manager may take the request for
// the new place before it has restored the window, and then restore it to where it was before it
// was maximised: the place is asked for again once the window reports that it is no longer
// maximised.
const LayoutSize* g_after_unmaximise = nullptr;

constexpr auto kSizeHints = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);

GdkGeometry size_hints(const LayoutSize& layout) {
    GdkGeometry hints{};
    hints.min_width = layout.min_width;
    hints.min_height = layout.min_height;
    hints.max_width = layout.resizable ? G_MAXSHORT : layout.width;
    hints.max_height = layout.resizable ? G_MAXSHORT : layout.height;
    return hints;
}

void apply_layout(GtkWindow* window, const LayoutSize& layout) {
    GdkGeometry hints = size_hints(layout);
    gtk_window_set_resizable(window, layout.resizable ? TRUE : FALSE);
    // A window that cannot be resized otherwise takes the larger of its default size and its current
    // size as its fixed size, so a window still wide from the normal layout would stay wide: its
    // size request holds it at the first-run size instead.
    if (layout.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(window), -1, -1);
    else
        gtk_widget_set_size_request(GTK_WIDGET(window), layout.width, layout.height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, kSizeHints);
    gtk_window_set_default_size(window, layout.width, layout.height);
    gtk_window_resize(window, layout.width, layout.height);
}

// Asks the window manager itself for the layout's size and place, whatever GTK last heard of, with
// the layout's size limits ahead of it (GTK sends them only at its next layout pass).
void ask_for_layout(GtkWindow* window, const LayoutSize& layout) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (!native || !gtk_widget_get_mapped(GTK_WIDGET(window))) return;
    GdkGeometry hints = size_hints(layout);
    gdk_window_set_geometry_hints(native, &hints, kSizeHints);
    if (auto at = centred(window, layout))
        gdk_window_move_resize(native, at->x, at->y, layout.width, layout.height);
    else
        gdk_window_resize(native, layout.width, layout.height);
}

gboolean on_settings_configured(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
    if (!g_pending.layout) return FALSE;
    const LayoutSize& layout = *g_pending.layout;
    if (event->width == layout.width && event->height == layout.height) {
        g_pending = {};
        return FALSE;
    }
    if (g_pending.asks_left-- == 0) {
        g_pending = {};  // like every layout request, one that is not granted is left at that
        return FALSE;
    }
    // GTK handles the event after this: what it asks for next is the layout's size, not one made
    // from the size reported.
    gtk_window_resize(GTK_WINDOW(widget), layout.width, layout.height);
    ask_for_layout(GTK_WINDOW(widget), layout);
    return FALSE;
}

gboolean on_settings_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    if (g_after_unmaximise && (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) &&
        !(event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)) {
        const LayoutSize& layout = *std::exchange(g_after_unmaximise, nullptr);
        ask_for_layout(GTK_WINDOW(widget), layout);
    }
    return FALSE;
}

void centre(GtkWindow* window, const LayoutSize& layout) {
    if (auto at = centred(window, layout)) gtk_window_move(window, at->x, at->y);
}

// The overlay's pictures. WebKit draws a page with a transparent background into a picture of its
// own that it keeps, laying each change over what it held instead of replacing it: where the page
// becomes clear (a capsule that shrinks and fades, a narrower message after the recording, the shadow
// drawn again) the earlier pixels stay, and a half-transparent shadow darkens at each repaint. So the
// window never shows that picture. While it is shown, it asks the page for a whole new picture of
// itself (one asked at a time), each painted from nothing, and shows the newest one in place of
// everything it had; until the first one comes, and after each hide, it shows nothing at all. A
// picture is asked for only when the page has drawn something since the last one was asked for
// (WebKit then asks the window to draw the view again, which it never does itself), at most about
// 30 a second: each is a whole paint of the page in its process, on the processors a recognition
// may be using. The first picture of a showing is asked for only once the page has run the state it
// was shown for: a picture taken as it is shown again, before that, is of what it held when it was
// hidden (the last message).
cairo_surface_t* g_overlay_frame = nullptr;  // the page's newest whole picture, while shown
bool g_frame_asked = false;                  // a picture of this showing is being made
guint g_frame_tick = 0;
guint g_showing = 0;  // counts the showings, so a picture is known to be of the one it was asked in
guint g_drawn = 0;    // the showing whose state the page has run (its answer to ask_drawn)
// Under a compositor: shown, but left fully transparent (window opacity 0) until the first picture
// of this showing is on it: a window manager's frame around a window being mapped can be seen before
// the window has drawn, and compositors show it as a black box. Without a compositor the window's
// shape keeps it hidden until then, and its opacity stays 1: the toolkit cannot make a window
// transparent there, and draws each paint it makes itself (after an exposure, say) into nothing at
// an opacity of 0, which leaves clear pixels, black on the screen.
bool g_reveal_pending = false;
bool g_page_changed = false;  // the page drew something since the last picture was asked for
gint64 g_asked_at = 0;        // the display frame's time (µs) at which the last picture was asked for
constexpr gint64 kPictureSpacingUs = 30'000;

// The window's shape. Without a compositor nothing is transparent: the X server shows the window's
// clear pixels as black, and window opacity means nothing. The window is then cut to its picture:
// the pixels more than half opaque (the capsule, the note and their edges; their soft shadow, which
// only a compositor can lay over the desktop, is left out), and to nothing at all while it has no
// picture, so nothing of it is seen before the capsule is drawn or after it was hidden. With a
// compositor the window is whole and its clear pixels show the desktop. A compositor that starts or
// stops meanwhile is followed (GDK watches the compositor's selection).
cairo_region_t* g_shape = nullptr;          // the shape set; none: the whole window
cairo_region_t* g_picture_shape = nullptr;  // the newest picture's opaque pixels

bool composited() { return gdk_screen_is_composited(gtk_widget_get_screen(g_overlay)); }

// Shapes the window to `region` (taken; null: the whole window) unless it is so already.
void shape_overlay(cairo_region_t* region) {
    const bool same = region ? g_shape && cairo_region_equal(region, g_shape) : !g_shape;
    if (same) {
        if (region) cairo_region_destroy(region);
        return;
    }
    if (g_shape) cairo_region_destroy(g_shape);
    g_shape = region;
    detail::set_shape(gtk_widget_get_window(g_overlay), region);
}

// The shape the window takes with its newest picture (a copy): the picture's opaque pixels without a
// compositor, or nothing while it has none; the whole window with one.
cairo_region_t* wanted_shape() {
    if (composited()) return nullptr;
    return g_picture_shape ? cairo_region_copy(g_picture_shape) : cairo_region_create();
}

void on_composited_changed(GdkScreen*, gpointer) {
    if (!g_overlay) return;
    detail::clear_background(gtk_widget_get_window(g_overlay), composited());
    if (!composited()) {
        g_reveal_pending = false;
        gtk_widget_set_opacity(g_overlay, 1.0);
    }
    if (!gtk_widget_get_visible(g_overlay)) return;
    // Shaped again as the picture is painted again.
    gtk_widget_queue_draw(g_overlay);
}

void drop_overlay_frame() {
    if (g_overlay_frame) cairo_surface_destroy(std::exchange(g_overlay_frame, nullptr));
    if (g_picture_shape) cairo_region_destroy(std::exchange(g_picture_shape, nullptr));
}

void paint_overlay_now();

void on_overlay_frame(GObject* source, GAsyncResult* result, gpointer data) {
    const guint showing = GPOINTER_TO_UINT(data);
    if (showing == g_showing) g_frame_asked = false;
    GError* error = nullptr;
    cairo_surface_t* frame = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!frame) {
        if (error) g_error_free(error);
        return;
    }
    // A picture asked for in an earlier showing (a hidden page answers once it is shown again) is
    // of that showing's page: the window starts afresh.
    if (showing != g_showing || !g_overlay || !gtk_widget_get_visible(g_overlay)) {
        cairo_surface_destroy(frame);
        return;
    }
    drop_overlay_frame();
    g_overlay_frame = frame;
    g_picture_shape = gdk_cairo_region_create_from_surface(frame);
    timeline::mark("overlay picture");
    paint_overlay_now();
}

// Asks for a new picture when the page has drawn something, it has run this showing's state, no
// picture is on its way and the last was asked for long enough ago (`now`, µs of the monotonic
// clock, which the display's frames count in too).
void ask_picture(gint64 now) {
    if (!g_overlay || g_frame_asked || g_drawn != g_showing || !g_page_changed) return;
    if (g_overlay_frame && now - g_asked_at < kPictureSpacingUs) return;
    g_page_changed = false;
    g_asked_at = now;
    g_frame_asked = true;
    timeline::mark("overlay picture asked");
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(g_overlay))), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, on_overlay_frame,
                                 GUINT_TO_POINTER(g_showing));
}

gboolean on_overlay_tick(GtkWidget*, GdkFrameClock* clock, gpointer) {
    ask_picture(gdk_frame_clock_get_frame_time(clock));
    return G_SOURCE_CONTINUE;
}

// Every pixel of the window is the newest picture's, or clear: nothing of an earlier frame stays.
void paint_picture(cairo_t* cr) {
    if (g_overlay_frame && g_reveal_pending) {
        g_reveal_pending = false;
        // Once this paint has reached the X server.
        g_idle_add(+[](gpointer) -> gboolean {
            if (g_overlay && !g_reveal_pending && gtk_widget_get_visible(g_overlay)) {
                gtk_widget_set_opacity(g_overlay, 1.0);
                timeline::mark("overlay revealed");
            }
            return G_SOURCE_REMOVE;
        }, nullptr);
    }
    // The shape goes with the paint, in the same batch of requests: pixels that leave it are never
    // seen cleared, and those that join it are painted in the same paint (the server clips drawing
    // to the shape, so they could not have been painted before).
    shape_overlay(wanted_shape());
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (g_overlay_frame)
        cairo_set_source_surface(cr, g_overlay_frame, 0, 0);
    else
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
}

// A new picture goes on the window at once, without asking the toolkit to draw the window: every
// draw that the toolkit asks for is then someone else's doing (the page's, or the X server's).
void paint_overlay_now() {
    GdkWindow* native = gtk_widget_get_window(g_overlay);
    if (!native || !gtk_widget_get_mapped(g_overlay)) return;  // drawn as it is mapped
    const cairo_rectangle_int_t all{0, 0, gdk_window_get_width(native), gdk_window_get_height(native)};
    cairo_region_t* region = cairo_region_create_rectangle(&all);
    GdkDrawingContext* context = gdk_window_begin_draw_frame(native, region);
    paint_picture(gdk_drawing_context_get_cairo_context(context));
    gdk_window_end_draw_frame(native, context);
    cairo_region_destroy(region);
    timeline::mark("overlay painted");
}

// The toolkit draws the window when the page has drawn something (WebKit asks for its view to be
// drawn again) or when the X server has exposed it: the window shows its newest picture, and the
// page is asked for a new one.
gboolean on_overlay_draw(GtkWidget*, cairo_t* cr, gpointer) {
    g_page_changed = true;
    paint_picture(cr);
    return TRUE;  // the view's own picture is not drawn
}

// A page that loads (the first load may still be on its way at the first showing) has run none of
// the events sent before: they went to the document it replaced, which may even have answered the
// question of the showing. No picture is asked of it until it has answered the question again,
// asked once it has loaded and been sent the newest events again (webview_gtk.cpp).
void on_overlay_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) g_drawn = 0;  // no showing's: the showings are counted from 1
    if (event == WEBKIT_LOAD_FINISHED && g_overlay && gtk_widget_get_visible(g_overlay))
        detail::ask_drawn(view, g_showing);
}

void on_overlay_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // our own doing, not a failure
    if (g_overlay_ended) g_overlay_ended(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory" : "page");
}

// The settings page's process ended (it crashed, or was killed): the page is loaded again in the
// same window, which keeps its place and layout. A page that keeps failing is retried at most once
// every few seconds, so a process that dies at once does not spin.
void on_settings_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory" : "page";
    static gint64 last_reload = 0;
    const gint64 now = g_get_monotonic_time();
    const gint64 wait_us = now - last_reload < kReloadSpacingUs ? kReloadSpacingUs - (now - last_reload) : 0;
    log::warn("murel", "the settings window's {} process ended; loading its page again", why);
    last_reload = now + wait_us;
    g_object_ref(view);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait_us / 1000),
        [](gpointer data) -> gboolean {
            auto* gone = static_cast<WebKitWebView*>(data);
            // Still the window's view (the window may have been closed meanwhile).
            if (g_settings && gtk_bin_get_child(GTK_BIN(g_settings)) == GTK_WIDGET(gone))
                detail::load_page(gone, "index.html");
            return G_SOURCE_REMOVE;
        },
        view, g_object_unref);
}

void on_theme_notify(GObject*, GParamSpec*, gpointer) {
    if (g_theme_changed) g_theme_changed();
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
    if (g_automation_window) g_automation_window();
    if (!g_settings) return nullptr;
    return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(g_settings)));
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Murel");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

}  // namespace

bool create_overlay(std::function<void(std::string_view)> on_page_process_ended, std::string& error, bool load) {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) {
        error = "no screen";
        return false;
    }
    g_overlay_ended = std::move(on_page_process_ended);
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, "Murel overlay");
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_default_size(window, kOverlayWidth, kOverlayHeight);
    gtk_widget_set_size_request(widget, kOverlayWidth, kOverlayHeight);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    // Never focused: not when shown, not when clicked (clicks pass through the empty input shape).
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    // Transparent around the capsule: an ARGB visual when the screen offers one.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);

    if (GdkMonitor* monitor = primary_monitor()) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);  // logical pixels
        int left = static_cast<int>(std::lround(area.x + (area.width - kOverlayWidth) * 0.5));
        int top = area.y + area.height - kOverlayHeight - kOverlayLift;
        gtk_window_move(window, left, top);
        GdkGeometry hints{};
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_USER_POS);
    }

    detail::set_drawn_listener([](unsigned showing) {
        if (showing != g_showing) return;
        g_drawn = showing;
        timeline::mark("overlay state run");
        ask_picture(g_get_monotonic_time());  // the first picture without waiting for a display frame
    });
    WebKitWebView* view = detail::make_view("overlay", "overlay.html", true, {}, load);
    g_overlay_loaded = load;
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_overlay_process_ended), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_overlay_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget, nothing);  // click-through
    cairo_region_destroy(nothing);
    gtk_widget_realize(widget);

    g_signal_connect(widget, "draw", G_CALLBACK(on_overlay_draw), nullptr);
    if (timeline::enabled())
        g_signal_connect(widget, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             timeline::mark("overlay mapped");
                             return FALSE;
                         }), nullptr);
    // Until it has drawn, a newly mapped window's pixels are the X server's: clear, not black.
    detail::clear_background(gtk_widget_get_window(widget), gdk_screen_is_composited(screen));

    g_overlay = widget;
    g_object_ref_sink(g_overlay);  // lives as long as the process
    // The page draws its own soft shadow around the capsule, inside the window: the window's frame
    // extents say that all around the capsule's least box is shadow, so a compositor that draws
    // shadows of its own does not draw one for the whole window's rectangle (the capsule casts its
    // own).
    gdk_window_set_shadow_width(gtk_widget_get_window(widget), kCapsuleSide, kCapsuleSide, kCapsuleTop,
                                kCapsuleBottom);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), nullptr);

    GtkSettings* settings = gtk_settings_get_default();
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_notify), nullptr);
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_notify), nullptr);
    return true;
}

bool overlay_exists() { return g_overlay != nullptr; }

void load_overlay_page() {
    if (!g_overlay || g_overlay_loaded) return;
    g_overlay_loaded = true;
    detail::load_page(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(g_overlay))), "overlay.html");
}

void show_overlay() {
    if (!g_overlay) return;
    const bool newly = !gtk_widget_get_visible(g_overlay);
    if (newly) {
        ++g_showing;
        g_frame_asked = false;
        g_page_changed = true;
        drop_overlay_frame();  // nothing of the last showing
        g_reveal_pending = composited();
        gtk_widget_set_opacity(g_overlay, g_reveal_pending ? 0.0 : 1.0);
        // GTK may have set the window's background again since: clear, at this map too.
        detail::clear_background(gtk_widget_get_window(g_overlay), composited());
        shape_overlay(wanted_shape());
    }
    gtk_widget_show(g_overlay);
    gtk_window_set_keep_above(GTK_WINDOW(g_overlay), TRUE);
    // Sent after the state this showing is for, which the page has therefore run when it answers.
    if (newly) detail::ask_drawn(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(g_overlay))), g_showing);
    if (!g_frame_tick) g_frame_tick = gtk_widget_add_tick_callback(g_overlay, on_overlay_tick, nullptr, nullptr);
}

void hide_overlay() {
    if (!g_overlay) return;
    if (g_frame_tick) gtk_widget_remove_tick_callback(g_overlay, std::exchange(g_frame_tick, 0));
    // Fully transparent before it goes: a compositor that still shows the window while it is being
    // unmapped shows nothing of it. Its pixels are cleared first, while it is still shown as it
    // was: a compositor that takes the new opacity and the unmap together may repaint nothing of
    // a window it already counts as invisible, and leave its last picture on the screen. Without a
    // compositor it is cut to nothing first, so nothing of it is seen cleared (black) either.
    drop_overlay_frame();
    shape_overlay(wanted_shape());
    detail::clear_now(gtk_widget_get_window(g_overlay));
    g_reveal_pending = false;
    if (composited()) gtk_widget_set_opacity(g_overlay, 0.0);
    // The window manager's frame, shaped with the window, shows nothing of its own either between
    // the window's unmap and the frame's (its black background, which a compositor could show for
    // a frame).
    shape_overlay(cairo_region_create());
    gtk_widget_hide(g_overlay);
}

bool create_settings(bool setup_layout, bool probe, std::string& error, bool activate, const std::string& startup_id,
                     bool shown) {
    if (g_settings) return true;
    if (!gdk_screen_get_default()) {
        error = "no screen";
        return false;
    }
    const LayoutSize& layout = setup_layout ? kSetupLayout : kNormalLayout;
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, "Murel");
    gtk_window_set_icon_name(window, "murel");
    apply_layout(window, layout);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    std::vector<std::string> scripts;
    if (probe) scripts.emplace_back("window.__MUREL_PROBE__ = 'paint';");
    WebKitWebView* view = detail::make_view("settings", "index.html", false, scripts);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_settings_process_ended), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_settings_configured), nullptr);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_settings_state), nullptr);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         g_settings = nullptr;
                         g_settings_prepared = false;
                         g_pending = {};
                         g_after_unmaximise = nullptr;
                     }),
                     nullptr);
    g_settings = widget;
    if (!shown) {
        // Its page loads now; the window waits for `show_prepared_settings`.
        gtk_widget_show(GTK_WIDGET(view));
        g_settings_prepared = true;
        return true;
    }
    show_prepared_settings(activate, startup_id);
    return true;
}

bool settings_prepared() { return g_settings && g_settings_prepared; }

void show_prepared_settings(bool activate, const std::string& startup_id) {
    if (!g_settings) return;
    g_settings_prepared = false;
    GtkWidget* widget = g_settings;
    GtkWindow* window = GTK_WINDOW(widget);
    if (!activate) {
        // Mapped with a user time of 0, which tells the window manager not to focus it; later
        // presents focus it as usual.
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_widget_show_all(widget);
        gtk_window_set_focus_on_map(window, TRUE);
        return;
    }
    if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
    gtk_widget_show_all(widget);
    gtk_window_present(window);
}

bool settings_exists() { return g_settings != nullptr; }

bool settings_visible() { return g_settings && gtk_widget_get_visible(g_settings); }

void present_settings(const std::string& startup_id) {
    if (!g_settings) return;
    GtkWindow* window = GTK_WINDOW(g_settings);
    gtk_widget_show(g_settings);
    gtk_window_deiconify(window);
    guint32 time = GDK_CURRENT_TIME;
    if (auto at = startup_id.find("_TIME"); at != std::string::npos)
        time = static_cast<guint32>(std::strtoul(startup_id.c_str() + at + 5, nullptr, 10));
    GdkWindow* native = gtk_widget_get_window(g_settings);
    if (time == GDK_CURRENT_TIME && native && GDK_IS_X11_WINDOW(native)) time = gdk_x11_get_server_time(native);
    gtk_window_present_with_time(window, time);
    // The launcher's busy feedback for that start ends here.
    if (!startup_id.empty()) gdk_notify_startup_complete_with_id(startup_id.c_str());
}

void set_settings_layout(bool setup_layout) {
    if (!g_settings) return;
    GtkWindow* window = GTK_WINDOW(g_settings);
    const LayoutSize& layout = setup_layout ? kSetupLayout : kNormalLayout;
    g_after_unmaximise = gtk_window_is_maximized(window) ? &layout : nullptr;
    gtk_window_unmaximize(window);
    apply_layout(window, layout);
    centre(window, layout);
    g_pending = {&layout, kLayoutAsks};
    ask_for_layout(window, layout);
}

void on_theme_changed(std::function<void()> fn) { g_theme_changed = std::move(fn); }

void on_automation_window(std::function<void()> show_settings) {
    g_automation_window = std::move(show_settings);
    if (detail::automation_enabled())
        g_signal_connect(detail::context(), "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

}  // namespace murel::app::shell::desktop
