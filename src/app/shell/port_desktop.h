#pragma once
// What the shell ports of the two desktops (port_gtk.cpp, port_win32.cpp) share: the operations
// that are the same calls of the desktop layer (desktop.h) on either system, the entries user
// actions are handed to, and the overlay's and the tray's making around the system's own calls.
// Made and used on the main thread, except `post` (any thread). Failures are logged as the port
// header says, and the program goes on.
#include "app/shell/port.h"

#include <functional>
#include <string_view>

namespace murel::app::shell {

namespace desktop {
struct TrayActions;
}

class DesktopShellPort : public ShellPort {
public:
    // `on_page_process_ended` is told when the overlay's page process ends (on the main thread).
    explicit DesktopShellPort(std::function<void(std::string_view)> on_page_process_ended);

    // The logic the native side hands user actions to; set once, before the loop runs.
    void set_entries(ShellEntries* entries) { entries_ = entries; }

    void post(std::function<void()> task) override;
    void emit(EventTarget target, std::string_view event, std::string_view payload) override;
    void show_overlay() override;
    void hide_overlay() override;
    bool set_settings_layout(Layout layout) override;
    void exit(int code) override;

protected:
    // Makes the hidden overlay window, with its page loaded at once or, unless `load`, by the
    // desktop's `load_overlay_page`. False when it could not be made (logged).
    bool make_overlay(bool load);
    // The tray menu's actions, each handed to the entries (nothing before they are set).
    desktop::TrayActions tray_actions();
    // Whether the test probe (MUREL_TEST_PROBE) asks for `word`.
    static bool probe_is(const char* word);

    ShellEntries* entries_ = nullptr;

private:
    std::function<void(std::string_view)> on_page_process_ended_;
};

}  // namespace murel::app::shell
