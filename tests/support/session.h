#pragma once
// What keeps a test's programs off the session of the user who runs the tests: no session bus (a
// test that wants one starts its own), no Wayland display, session manager or accessibility bus of
// the user's. A program that finds no bus address but an X display starts a bus of its own on that
// display (dbus-launch, which most desktops have installed), and every later program on the display
// shares it: two private sound servers on one bus end each other. "disabled:" is an address no bus
// library can reach, so nothing is started and nothing is shared.
#include <cstdlib>
#include <string_view>

namespace murel::test {

inline constexpr const char* kNoSessionBus = "DBUS_SESSION_BUS_ADDRESS=disabled:";

// True for an environment entry ("NAME=value") that leads to the user's session.
inline bool of_the_users_session(std::string_view entry) {
    for (std::string_view name :
         {"DBUS_SESSION_BUS_ADDRESS=", "WAYLAND_DISPLAY=", "SESSION_MANAGER=", "AT_SPI_BUS_ADDRESS="})
        if (entry.starts_with(name)) return true;
    return false;
}

// Takes this process (and what it starts from now on) off the user's session.
inline void leave_the_users_session() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    for (const char* name : {"WAYLAND_DISPLAY", "SESSION_MANAGER", "AT_SPI_BUS_ADDRESS"}) ::unsetenv(name);
}

}  // namespace murel::test
