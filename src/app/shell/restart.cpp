#include "app/shell/restart.h"

#include "common/log.h"

namespace murel::app::shell {

Restarter::Restarter(std::chrono::steady_clock::time_point start_instant, bool restarted, RestartHost host)
    : start_instant_(start_instant), restarted_(restarted), host_(std::move(host)) {}

void Restarter::on_page_process_ended(std::string_view name) {
    auto now = host_.now();
    // A clock that went backwards counts as "right after the start".
    if (restarted_ && (now < start_instant_ || now - start_instant_ < host_.guard)) {
        log::warn("murel", "the panel's {} process ended again right after a restart; not restarting", name);
        return;
    }
    if (requested_.exchange(true)) return;
    log::warn("murel", "the panel's {} process ended: Murel restarts once nothing is being dictated", name);
    if (host_.hold_dictations) host_.hold_dictations();
    if (!host_.spawn([this] { wait_and_relaunch(); }))
        log::error("murel", "restart: the restart thread could not be started");
}

int Restarter::on_page_process_start_failed() {
    auto now = host_.now();
    if (restarted_ && (now < start_instant_ || now - start_instant_ < host_.guard)) {
        log::error("murel", "a page process ended while it started, again right after a restart; Murel cannot go on");
        return 1;
    }
    requested_.store(true);
    log::warn("murel", "a page process ended while it started, and its webview cannot go on: Murel restarts");
    return relaunch() ? 0 : 1;
}

void Restarter::wait_and_relaunch() {
    // The finisher hides the overlay before it inserts the text, so an overlay that is gone is not
    // enough: the text must be in and the clipboard restored too. Two clear looks in a row, so the
    // moment between hiding and inserting is never taken for the end.
    int clear = 0;
    while (clear < 2) {
        clear = host_.dictation_busy() ? 0 : clear + 1;
        if (clear < 2) host_.sleep(RESTART_POLL);
    }
    host_.post([this] {
        if (relaunch()) host_.exit(0);
    });
}

bool Restarter::relaunch() {
    std::vector<std::string> args{"--restarted"};
    if (!host_.settings_visible()) args.emplace_back("--background");
    auto started = host_.relaunch(args);
    if (!started) {
        log::error("murel", "restart: {}", started.error());
        return false;
    }
    log::warn("murel", "restarting Murel");
    return true;
}

}  // namespace murel::app::shell
