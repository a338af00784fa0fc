// WebKit's own floor beside the program's figures: a bare GTK window with one WebKitGTK view of an
// empty page (a plain gradient, so that its first paint can be told from a blank window), drawn the
// way the program draws its pages (in memory, no GL renderer, an ephemeral context, the smallest
// cache model). Nothing else: no page table, no bridge, no tray, no threads of its own.
//
// The window is titled "WebKit floor". A close request hides it instead of ending the program (as
// the program's own windows leave it running), so the memory of a view kept hidden can be read too;
// SIGTERM ends it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head>"
    "<body style=\"margin:0;height:100vh;background:linear-gradient(90deg,#1b1530,#ff549e,#ff8f5c)\">"
    "</body></html>";

}  // namespace

int main(int argc, char** argv) {
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_set_prgname("murel-webkit-floor");  // the benchmark finds the program's windows by this class
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "WebKit floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 700);
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
