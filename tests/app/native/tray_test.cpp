// The tray indicator (tray_gtk.cpp) in this process on a private session bus: first with no tray
// host on the bus, where the indicator falls back to a status icon, then with a host that reads
// its menu and title while the status changes many times in a row.
#include "app/shell/desktop.h"
#include "desktop.h"
#include "main_loop.h"
#include "tray_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

// Every list of the icon theme's search path handed out in this process ends right before a page
// that cannot be read, so a reader that goes past the list's end dies at once rather than now and
// then (past an ordinary list lies whatever the allocator left there). The lists are freed by the
// g_strfreev below.
namespace {

struct GuardedList {
    void* base = nullptr;
    size_t size = 0;
    gchar** list = nullptr;
};
std::mutex guarded_mutex;
std::vector<GuardedList> guarded_lists;
std::atomic<int> search_path_reads{0};

}  // namespace

extern "C" void gtk_icon_theme_get_search_path(GtkIconTheme* theme, gchar*** path, gint* n_elements) {
    using Real = void (*)(GtkIconTheme*, gchar***, gint*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gtk_icon_theme_get_search_path"));
    gchar** list = nullptr;
    gint n = 0;
    real(theme, &list, &n);
    ++search_path_reads;
    if (n_elements) *n_elements = n;
    if (!path) {
        g_strfreev(list);
        return;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = (static_cast<size_t>(n) + 1) * sizeof(gchar*);
    const size_t pages = (bytes + page - 1) / page;
    void* base = mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED || mprotect(static_cast<char*>(base) + pages * page, page, PROT_NONE) != 0) {
        *path = list;
        return;
    }
    auto** copy = reinterpret_cast<gchar**>(static_cast<char*>(base) + pages * page - bytes);
    for (gint i = 0; i < n; ++i) copy[i] = list[i];
    copy[n] = nullptr;
    g_free(list);  // the strings now belong to the copy
    {
        std::lock_guard lock(guarded_mutex);
        guarded_lists.push_back({base, (pages + 1) * page, copy});
    }
    *path = copy;
}

extern "C" void g_strfreev(gchar** list) {
    using Real = void (*)(gchar**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_strfreev"));
    if (list) {
        std::lock_guard lock(guarded_mutex);
        for (auto it = guarded_lists.begin(); it != guarded_lists.end(); ++it) {
            if (it->list != list) continue;
            for (gchar** s = list; *s; ++s) g_free(*s);
            munmap(it->base, it->size);
            guarded_lists.erase(it);
            return;
        }
    }
    real(list);
}

namespace murel::app::shell::desktop {
namespace {

using murel::test::Home;
using murel::test::TrayHost;
using namespace std::chrono_literals;

using murel::test::beside_the_loop;
using murel::test::spin_until;

std::string progress(int step) { return "Downloading \u2014 " + std::to_string(step % 101) + "%"; }

TEST(Tray, ManyStatusChangesWithAndWithoutATrayHostLeaveTheIndicatorShowingTheLast) {
    Home home;
    TrayHost host(home, /*watcher=*/false);
    ASSERT_TRUE(host.ready()) << "the private session bus did not start";
    const std::string bus = host.bus_variable();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.substr(bus.find('=') + 1).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    std::string error;
    ASSERT_TRUE(init(error)) << error;
    ASSERT_TRUE(create_tray("Loading the speech model", false, {}, error)) << error;

    // No host: the indicator falls back to a status icon, which each status or icon change
    // updates, looking for the indicator's icon folder in the icon theme's search path.
    ASSERT_TRUE(spin_until([] { return search_path_reads.load() > 0; }))
        << "the indicator did not fall back to a status icon";
    for (int step = 0; step < 300; ++step) {
        set_tray_status(progress(step));
        if (step % 10 == 0) set_tray_theme(step % 20 == 0);
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_TRUE(spin_until([] { return search_path_reads.load() > 10; })) << search_path_reads.load();

    // A host appears: the item registers, and its menu and title follow the status while the host
    // reads them during the changes.
    ASSERT_TRUE(host.start_watcher());
    ASSERT_TRUE(spin_until([&] { return !host.items().empty(); })) << "the indicator did not register";
    const TrayHost::Item item = host.items().front();
    std::atomic<bool> changing{true};
    std::atomic<int> reads{0};
    auto reader = std::async(std::launch::async, [&] {
        while (changing.load()) {
            if (host.menu(item) && host.text_property(item, "Title")) ++reads;
        }
    });
    for (int step = 0; step < 600; ++step) {
        set_tray_status(progress(step));
        g_main_context_iteration(nullptr, FALSE);
        if (step == 599) spin_until([&] { return reads.load() > 0; });
    }
    const std::string last = "Ready \u2014 tap Right Ctrl or hold it, and speak";
    set_tray_status(last);
    changing = false;
    ASSERT_TRUE(spin_until([&] { return reader.wait_for(0s) == std::future_status::ready; }));
    EXPECT_GT(reads.load(), 0);

    std::optional<std::vector<TrayHost::Entry>> menu;
    std::optional<std::string> title;
    EXPECT_TRUE(spin_until([&] {
        menu = beside_the_loop([&] { return host.menu(item); });
        title = beside_the_loop([&] { return host.text_property(item, "Title"); });
        return menu && menu->size() == 5 && menu->front().label == last && title == "Murel\n" + last;
    })) << (menu && !menu->empty() ? menu->front().label : "no menu") << " / " << title.value_or("no title");
    EXPECT_EQ(beside_the_loop([&] { return host.text_property(item, "Status"); }), "Active");
}

}  // namespace
}  // namespace murel::app::shell::desktop
