#pragma once
// A private session bus with a small tray host on it, as a desktop's panel would be: a
// dbus-daemon of the test's own, a StatusNotifierWatcher that accepts item registrations and
// says a host is present, and a reader of a registered item's properties and of its menu over
// com.canonical.dbusmenu (labels, enabled state, clicks).
#include "desktop.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murel::test {

class TrayHost {
public:
    // Starts the bus in `home` (its socket beside the home's files) and, unless `watcher` is false,
    // the watcher on it.
    explicit TrayHost(const Home& home, bool watcher = true);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool ready() const { return ready_; }
    // Starts the watcher on a bus that has none yet, as a panel that starts after the program;
    // true once it owns its name.
    bool start_watcher();
    // "DBUS_SESSION_BUS_ADDRESS=..." for the program's environment.
    std::string bus_variable() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

    // The items registered so far (their bus name and object path).
    struct Item {
        std::string bus_name;
        std::string path;
    };
    std::vector<Item> items() const;

    // A text property of the item ("Title", "Status", "Id"), or none when it cannot be read.
    std::optional<std::string> text_property(const Item& item, const char* name);
    // The item's menu: its entries in order (id, label, enabled, type "separator" or "").
    struct Entry {
        int id = 0;
        std::string label;
        bool enabled = true;
        std::string type;
    };
    std::optional<std::vector<Entry>> menu(const Item& item);
    // Sends the "clicked" event to the menu entry `id`, as a panel does on a click.
    bool click(const Item& item, int id);

private:
    struct Parts;
    Parts* parts_ = nullptr;
    std::string address_;
    bool ready_ = false;
};

}  // namespace murel::test
