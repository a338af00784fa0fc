// The warning box on Linux: a modal GTK message dialog. GTK belongs to the main thread: called
// there, the dialog runs at once; called elsewhere, it is handed to the main loop and the caller
// waits until it is closed. Without a display the text goes to standard error.
#include "app/system/system.h"

#include "common/utf.h"

#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace murel::app::system {

namespace {

bool on_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void run_dialog(const std::string& text) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Murel");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

struct Pending {
    std::string text;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
};

gboolean run_pending(gpointer raw) {
    auto* pending = static_cast<Pending*>(raw);
    run_dialog(pending->text);
    {
        std::lock_guard lock(pending->mutex);
        pending->done = true;
    }
    pending->done_cv.notify_all();
    return G_SOURCE_REMOVE;
}

}  // namespace

void show_warning(const std::string& raw_text) {
    std::string text = lossy_utf8(raw_text);
    if (on_main_thread()) {
        if (!gtk_init_check(nullptr, nullptr)) {
            std::fprintf(stderr, "Murel: %s\n", text.c_str());
            return;
        }
        run_dialog(text);
        return;
    }
    // Another thread: GTK must already be running on the main thread.
    if (!gdk_display_get_default()) {
        std::fprintf(stderr, "Murel: %s\n", text.c_str());
        return;
    }
    Pending pending{text, {}, {}, false};
    g_idle_add(run_pending, &pending);
    std::unique_lock lock(pending.mutex);
    pending.done_cv.wait(lock, [&] { return pending.done; });
}

}  // namespace murel::app::system
