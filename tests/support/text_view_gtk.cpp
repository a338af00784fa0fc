// murel_text_view: a GTK 3 window holding one multi-line text view (GtkTextView, the widget GTK
// editors are built on, with GTK's own input method), for tests that type or paste into a real GTK
// text widget and read back what arrived.
//
// Usage: murel_text_view --out FILE [--title TEXT]
//   Writes the view's whole text to FILE each time it changes (a new file put in place, so a reader
//   never sees half of it), and FILE.ready (empty) once the window has the keyboard focus.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_out;

void write_whole(const std::string& path, const std::string& bytes) {
    std::string temporary = path + ".new";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) return;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
}

void changed(GtkTextBuffer* buffer, gpointer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    write_whole(g_out, text ? text : "");
    g_free(text);
}

gboolean focused(GtkWidget*, GdkEvent*, gpointer) {
    static bool told = false;
    if (!told) write_whole(g_out + ".ready", "");
    told = true;
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    std::string title = "murel text view";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--out") == 0) g_out = argv[i + 1];
        if (std::strcmp(argv[i], "--title") == 0) title = argv[i + 1];
    }
    if (g_out.empty()) {
        std::fprintf(stderr, "murel_text_view: --out FILE is needed\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 240);
    GtkWidget* view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(changed), nullptr);
    g_signal_connect(view, "focus-in-event", G_CALLBACK(focused), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
