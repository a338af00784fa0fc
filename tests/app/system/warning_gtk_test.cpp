// The warning box under a real X server (the test services' Xvfb): a modal GTK dialog titled
// "Murel" holding the text, shown from the main thread or handed to the main loop from another.
#include "app/system/system.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

using namespace murel::app::system;

namespace {

struct Seen {
    std::string title;
    std::string text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    int closed = 0;
};

// Finds the visible message dialog, notes what it shows and presses its OK button.
gboolean close_dialog(gpointer raw) {
    auto* seen = static_cast<Seen*>(raw);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        auto* dialog = GTK_MESSAGE_DIALOG(w->data);
        const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
        seen->title = title ? title : "";
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, "message-type", &seen->type, nullptr);
        seen->text = text ? text : "";
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        ++seen->closed;
        g_list_free(windows);
        return G_SOURCE_REMOVE;
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;  // not shown yet
}

bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display && gtk_init_check(nullptr, nullptr);
}

}  // namespace

TEST(WarningDialog, ShownOnTheMainThreadUntilClosed) {
    if (!have_display()) GTEST_SKIP() << "no X display";
    Seen seen;
    g_timeout_add(100, close_dialog, &seen);
    show_warning("Murel needs Microsoft Edge WebView2, which is missing on this PC.");
    EXPECT_EQ(seen.closed, 1);
    EXPECT_EQ(seen.title, "Murel");
    EXPECT_EQ(seen.text, "Murel needs Microsoft Edge WebView2, which is missing on this PC.");
    EXPECT_EQ(seen.type, GTK_MESSAGE_WARNING);
}

TEST(WarningDialog, FromAnotherThreadItRunsOnTheMainLoop) {
    if (!have_display()) GTEST_SKIP() << "no X display";
    Seen seen;
    std::atomic<bool> returned{false};
    g_timeout_add(100, close_dialog, &seen);
    std::thread worker([&] {
        show_warning("text from a worker \xFF");  // invalid UTF-8 is shown with a replacement
        returned = true;
        g_idle_add([](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
    });
    gtk_main();
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(seen.closed, 1);
    EXPECT_EQ(seen.text, "text from a worker \xEF\xBF\xBD");
}
