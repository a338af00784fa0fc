// The shell port's operations that are the same on either desktop: each is a call of the desktop
// layer (desktop.h), which loop_gtk.cpp and its neighbours implement on Linux and the Win32 files
// with the webview layer on Windows.
#include "app/shell/port_desktop.h"

#include "app/shell/desktop.h"
#include "common/log.h"
#include "common/test_mode.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace murel::app::shell {

DesktopShellPort::DesktopShellPort(std::function<void(std::string_view)> on_page_process_ended)
    : on_page_process_ended_(std::move(on_page_process_ended)) {}

void DesktopShellPort::post(std::function<void()> task) { desktop::post(std::move(task)); }

void DesktopShellPort::emit(EventTarget target, std::string_view event, std::string_view payload) {
    // Settings and Overlay map to their window names; any other target passes an empty name to
    // desktop::emit.
    std::string_view window = target == EventTarget::Settings ? SETTINGS_WINDOW
                              : target == EventTarget::Overlay ? OVERLAY_WINDOW
                                                               : std::string_view{};
    desktop::emit(window, event, payload);
}

bool DesktopShellPort::make_overlay(bool load) {
    std::string error;
    // The callback holds `this`, so it is valid only while the port lives. A port built with an
    // empty function drops each call.
    auto ended = [this](std::string_view name) {
        if (on_page_process_ended_) on_page_process_ended_(name);
    };
    if (!desktop::create_overlay(ended, error, load)) {
        log::error("murel", "overlay window: {}", error);
        return false;
    }
    return true;
}

void DesktopShellPort::show_overlay() { desktop::show_overlay(); }
void DesktopShellPort::hide_overlay() { desktop::hide_overlay(); }

bool DesktopShellPort::set_settings_layout(Layout layout) {
    // No window is made here: with no settings window this returns false, and the layout is left
    // unapplied. FirstRun becomes true, any other layout false.
    if (!desktop::settings_exists()) return false;
    desktop::set_settings_layout(layout == Layout::FirstRun);
    return true;
}

desktop::TrayActions DesktopShellPort::tray_actions() {
    desktop::TrayActions actions;
    // Each action reads entries_ when it fires, not when it is built. Actions made before
    // set_entries therefore reach entries set later, and a click before then does nothing.
    actions.copy_last = [this] {
        if (entries_) entries_->tray_menu(TrayItem::Copy);
    };
    actions.show_settings = [this] {
        if (entries_) entries_->tray_menu(TrayItem::Settings);
    };
    actions.quit = [this] {
        if (entries_) entries_->tray_menu(TrayItem::Quit);
    };
    return actions;
}

bool DesktopShellPort::probe_is(const char* word) {
    const char* probe = test_mode::value("MUREL_TEST_PROBE");
    // An unset probe gives null and so false. The match is exact: probe "paint" answers "paint"
    // but not "pain".
    return probe && std::strcmp(probe, word) == 0;
}

void DesktopShellPort::exit(int code) { desktop::request_exit(code); }

}  // namespace murel::app::shell
