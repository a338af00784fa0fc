// The tray indicator (tray_gtk.cpp) in this process on a private session bus with a tray host, when
// the tray library learns that the host is there before it has the session bus (its request for
// the bus answers late: on a busy machine that happens now and then at a start). The library's own
// registration with the host is lost then; the item must still reach the host. Here the library's
// request for the bus is held back until the library has tried to reach the host.
#include "app/shell/desktop.h"
#include "desktop.h"
#include "main_loop.h"
#include "tray_host.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

namespace {

// The library's request for the bus, with GLib's answer once it came (main thread only).
struct BusRequest {
    bool asked = false;
    GAsyncReadyCallback callback = nullptr;
    gpointer data = nullptr;
    GAsyncResult* answer = nullptr;
};
BusRequest held_request;
std::atomic<int> proxies_without_connection{0};

bool in_tray_library(void* code) {
    Dl_info info{};
    return dladdr(code, &info) && info.dli_fname &&
           std::string_view(info.dli_fname).find("appindicator") != std::string_view::npos;
}

}  // namespace

// The tray library's request is passed on; its answer is kept for the test to hand over.
extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
    if (!in_tray_library(reinterpret_cast<void*>(callback)) || held_request.asked) {
        real(type, cancellable, callback, data);
        return;
    }
    held_request = {true, callback, data, nullptr};
    real(
        type, cancellable,
        [](GObject*, GAsyncResult* answer, gpointer) { held_request.answer = G_ASYNC_RESULT(g_object_ref(answer)); },
        nullptr);
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* path, const gchar* interface, GCancellable* cancellable,
                                 GAsyncReadyCallback callback, gpointer data) {
    using Real = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                          const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
    if (!connection) ++proxies_without_connection;
    real(connection, flags, info, name, path, interface, cancellable, callback, data);
}

namespace murel::app::shell::desktop {
namespace {

using murel::test::Home;
using murel::test::TrayHost;
using namespace std::chrono_literals;

using murel::test::beside_the_loop;
using murel::test::spin_until;

TEST(Tray, TheItemRegistersWhenTheLibraryFindsTheHostBeforeItHasTheBus) {
    Home home;
    TrayHost host(home);
    ASSERT_TRUE(host.ready()) << "the private session bus or its watcher did not start";
    const std::string bus = host.bus_variable();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.substr(bus.find('=') + 1).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    std::string error;
    ASSERT_TRUE(init(error)) << error;
    const std::string ready = "Ready \u2014 tap Right Ctrl or hold it, and speak";
    ASSERT_TRUE(create_tray(ready, false, {}, error)) << error;
    ASSERT_TRUE(held_request.asked) << "the tray library did not ask for the session bus";

    // The library finds the host and reaches for it without a connection.
    ASSERT_TRUE(spin_until([] { return proxies_without_connection.load() > 0; }))
        << "the tray library did not try to reach the host";
    ASSERT_TRUE(spin_until([] { return held_request.answer != nullptr; })) << "no answer to the bus request";
    held_request.callback(nullptr, held_request.answer, held_request.data);
    g_object_unref(held_request.answer);

    ASSERT_TRUE(spin_until([&] { return !host.items().empty(); })) << "the item never registered with the host";
    const TrayHost::Item item = host.items().front();
    std::optional<std::vector<TrayHost::Entry>> menu;
    std::optional<std::string> title;
    EXPECT_TRUE(spin_until([&] {
        menu = beside_the_loop([&] { return host.menu(item); });
        title = beside_the_loop([&] { return host.text_property(item, "Title"); });
        return menu && menu->size() == 5 && title == "Murel";
    })) << (menu ? std::to_string(menu->size()) + " entries" : "no menu") << " / " << title.value_or("no title");
    ASSERT_TRUE(menu && menu->size() == 5);
    EXPECT_EQ((*menu)[0].label, ready);
    EXPECT_EQ((*menu)[4].label, "Quit Murel");
    EXPECT_EQ(beside_the_loop([&] { return host.text_property(item, "Status"); }), "Active");

    // The status still reaches the registered item.
    set_tray_status("Listening");
    EXPECT_TRUE(spin_until([&] {
        title = beside_the_loop([&] { return host.text_property(item, "Title"); });
        return title == "Murel\nListening";
    })) << title.value_or("no title");
    EXPECT_EQ(host.items().size(), 1u) << "the item registered more than once";
}

}  // namespace
}  // namespace murel::app::shell::desktop
