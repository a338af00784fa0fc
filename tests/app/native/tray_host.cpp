/*
 * Runs a dbus-daemon of the test's own, keeps one synchronous client connection for the test's
 * calls, and can serve a StatusNotifierWatcher on a thread of its own with its own main context
 * and loop. The constructor starts the daemon and waits until the client connects; start_watcher
 * then starts the thread, which connects separately, registers the watcher object, asks for the
 * watcher's name, records the outcome under the mutex and runs its loop. Registrations arrive on
 * that thread and are appended under the mutex, which items() reads from the test's thread. The
 * destructor quits that loop through its context, joins the thread and then frees everything.
 */
#include "tray_host.h"

#include <gio/gio.h>

#include <mutex>
#include <thread>

namespace murel::test {

namespace fs = std::filesystem;

namespace {

// How long a call on the bus may wait for its answer: only a guard against a program that never
// answers (a busy machine, or a sanitizer's build, may keep an answer for many seconds).
constexpr int kAnswerLimitMs =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    4 *
#endif
    120'000;

// The watcher's interface: node->interfaces[0] below is this one, and only
// RegisterStatusNotifierItem is handled beyond an empty reply.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// MESSAGE_BUS_CONNECTION makes GIO register with the bus (Hello) before returning, so a non-null
// connection has its unique name; any error text is dropped and null is returned.
GDBusConnection* connect(const std::string& address) {
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return connection;
}

}  // namespace

// State shared by the test's thread and the watcher's thread; the mutex guards items, owned and
// started.
struct TrayHost::Parts {
    std::optional<Process> daemon;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    GDBusConnection* client = nullptr;  // the test's own calls, synchronous
    mutable std::mutex mutex;
    std::vector<Item> items;
    bool owned = false;
    bool started = false;
};

TrayHost::TrayHost(const Home& home, bool watcher) : parts_(new Parts) {
    fs::path socket = home.root() / "session-bus";
    address_ = "unix:path=" + socket.string();
    // --nofork keeps the daemon itself as the started process, so the Process owns it; its output
    // goes to dbus.out.
    parts_->daemon.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                    "--address=" + address_},
                           home.environment(), home.root() / "dbus.out");
    // The socket's file appears a moment before the daemon takes connections on it.
    eventually([&] { return fs::exists(socket) && (parts_->client = connect(address_)) != nullptr; }, 30s);
    // Ready only with a client and, when a watcher is wanted, once that watcher owns its name.
    ready_ = parts_->client && (!watcher || start_watcher());
}

bool TrayHost::start_watcher() {
    // A second call returns false even after a first one succeeded, since the thread is still
    // joinable.
    if (!parts_->client || parts_->thread.joinable()) return false;
    // The watcher answers on a thread of its own, with its own main context.
    parts_->context = g_main_context_new();
    parts_->loop = g_main_loop_new(parts_->context, FALSE);
    parts_->thread = std::thread([this] {
        Parts* p = parts_;
        // Pushed before connecting, so this connection dispatches its method calls and property
        // reads in this thread's context and loop, not in the test's.
        g_main_context_push_thread_default(p->context);
        // A second connection, so the watcher answers on this thread while the test's synchronous
        // calls go out on the client.
        GDBusConnection* connection = connect(address_);
        if (connection) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
            static const GDBusInterfaceVTable vtable = {
                // Method calls.
                [](GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                    auto* p = static_cast<Parts*>(data);
                    if (std::string_view(method) == "RegisterStatusNotifierItem") {
                        const gchar* service = nullptr;
                        g_variant_get(parameters, "(&s)", &service);
                        Item item;
                        // A leading '/' means an object path sent by the item itself, kept with
                        // the caller's unique name; otherwise it is a bus name (the sender when
                        // null) with the default path. Example: ":1.7" sending "/org/x" gives
                        // {":1.7", "/org/x"}; "org.y" gives {"org.y", "/StatusNotifierItem"}.
                        if (service && service[0] == '/') {
                            item = {sender, service};
                        } else {
                            item = {service ? service : sender, "/StatusNotifierItem"};
                        }
                        {
                            std::lock_guard lock(p->mutex);
                            p->items.push_back(item);
                        }
                        // The signal carries the name and path joined, as in ":1.7/org/x", the
                        // same form the items property lists.
                        std::string full = item.bus_name + item.path;
                        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                                      "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                                      g_variant_new("(s)", full.c_str()), nullptr);
                    }
                    // Every method, RegisterStatusNotifierHost included, gets an empty reply.
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                // Properties.
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                   gpointer data) -> GVariant* {
                    auto* p = static_cast<Parts*>(data);
                    std::string_view name(property);
                    // A host is always reported present; any name other than these two is answered
                    // with the registered items' list.
                    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                    if (name == "ProtocolVersion") return g_variant_new_int32(0);
                    GVariantBuilder list;
                    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
                    std::lock_guard lock(p->mutex);
                    for (const auto& item : p->items)
                        g_variant_builder_add(&list, "s", (item.bus_name + item.path).c_str());
                    return g_variant_builder_end(&list);
                },
                nullptr,
                {}};
            // The registration's id is not kept: the object goes when this connection is closed
            // after the loop ends.
            g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, p,
                                              nullptr, nullptr);
            g_dbus_node_info_unref(node);
            // Flag 4 is the bus's do-not-queue flag, so the name is either owned at once or not at
            // all.
            GVariant* owned = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, nullptr, nullptr);
            // A failed call leaves reply at 0, so owned stays false.
            guint32 reply = 0;
            if (owned) {
                g_variant_get(owned, "(u)", &reply);
                g_variant_unref(owned);
            }
            {
                std::lock_guard lock(p->mutex);
                p->owned = reply == 1;  // primary owner
                p->started = true;
            }
            // Runs until the destructor's idle source quits it.
            g_main_loop_run(p->loop);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        } else {
            // Without a connection, started is still set, so start_watcher's wait ends, with owned
            // false.
            std::lock_guard lock(p->mutex);
            p->started = true;
        }
        g_main_context_pop_thread_default(p->context);
    });
    // Waits up to 30 s for the thread's outcome, then reads owned under the lock.
    eventually([&] {
        std::lock_guard lock(parts_->mutex);
        return parts_->started;
    }, 30s);
    std::lock_guard lock(parts_->mutex);
    return parts_->owned;
}

TrayHost::~TrayHost() {
    // Asked through the watcher's own context, so a quit that comes before its loop runs is not lost.
    if (parts_->loop) {
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            parts_->loop, nullptr);
        g_source_attach(quit, parts_->context);
        g_source_unref(quit);
    }
    // Joined before the loop and context are unreferenced, since the thread still uses both until
    // it returns.
    if (parts_->thread.joinable()) parts_->thread.join();
    if (parts_->client) g_object_unref(parts_->client);
    if (parts_->loop) g_main_loop_unref(parts_->loop);
    if (parts_->context) g_main_context_unref(parts_->context);
    delete parts_;
}

// A copy taken under the lock, as registrations may append on the watcher's thread meanwhile.
std::vector<TrayHost::Item> TrayHost::items() const {
    std::lock_guard lock(parts_->mutex);
    return parts_->items;
}

namespace {

// Properties.Get on the item's interface over the client; the "(v)" wrapper is taken off, and the
// caller owns the returned value. Null when there is no client or the call fails or times out.
GVariant* property(GDBusConnection* client, const TrayHost::Item& item, const char* name) {
    if (!client) return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        client, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs,
        nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

}  // namespace

std::optional<std::string> TrayHost::text_property(const Item& item, const char* name) {
    GVariant* value = property(parts_->client, item, name);
    if (!value) return std::nullopt;
    std::optional<std::string> text;
    // An object path is accepted too, as the Menu property is one; any other type gives none.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

std::optional<std::vector<TrayHost::Entry>> TrayHost::menu(const Item& item) {
    auto path = text_property(item, "Menu");
    if (!path) return std::nullopt;
    const gchar* none[] = {nullptr};
    // Parent 0 with depth -1 and an empty property filter asks for the whole tree with every
    // property.
    GVariant* reply = g_dbus_connection_call_sync(
        parts_->client, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, nullptr,
        nullptr);
    if (!reply) return std::nullopt;
    std::vector<Entry> entries;
    // The reply is (revision, layout); the layout is (id, properties, children), so index 2 holds
    // the top-level entries, each wrapped in a variant.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        Entry entry;
        GVariant* props = nullptr;
        // Only top-level entries are read: their own children are skipped with a null slot.
        g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
        const gchar* text = nullptr;
        // "&s" borrows the string from props, so it is copied into the entry before props is
        // unreferenced; a missing key leaves the entry's default.
        if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
        if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
        entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

bool TrayHost::click(const Item& item, int id) {
    auto path = text_property(item, "Menu");
    if (!path) return false;
    // The event's data is int32 0 and its timestamp 0; the reply's type is not checked, so any
    // answer counts as success.
    GVariant* reply = g_dbus_connection_call_sync(
        parts_->client, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs,
        nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace murel::test
