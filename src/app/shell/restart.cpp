#include "app/shell/restart.h"

#include "common/log.h"

namespace murel::app::shell {

using Clock = std::chrono::steady_clock;

Restarter::Restarter(Clock::time_point start_instant, bool restarted, RestartHost host)
    : start_instant_(start_instant), restarted_(restarted), host_(std::move(host)) {}

std::chrono::milliseconds Restarter::guard_left(Clock::time_point now) const {
    if (!restarted_) return std::chrono::milliseconds(0);
    // A clock that went backwards counts as "right after the start".
    if (now < start_instant_) return host_.guard;
    const auto since = now - start_instant_;
    if (since >= host_.guard) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(host_.guard - since);
}

void Restarter::sleep_through(std::chrono::milliseconds left) {
    const auto until = host_.now() + left;
    for (auto now = host_.now(); now < until; now = host_.now())
        host_.sleep(std::chrono::ceil<std::chrono::milliseconds>(until - now));
}

void Restarter::on_page_process_ended(std::string_view name) {
    const auto left = guard_left(host_.now());
    if (requested_.exchange(true)) return;
    if (left > std::chrono::milliseconds(0)) {
        // Right after a restart: a page that keeps failing must not restart Murel in a loop, but the
        // overlay must come back, so the restart comes once the guard has passed.
        log::warn("murel", "the panel's {} process ended again right after a restart; Murel restarts in {} s, once "
                  "nothing is being dictated", name, std::chrono::ceil<std::chrono::seconds>(left).count());
        if (!host_.spawn([this, left] {
                sleep_through(left);
                host_.post([this] {
                    if (host_.hold_dictations) host_.hold_dictations();
                });
                wait_and_relaunch();
            }))
            log::error("murel", "restart: the restart thread could not be started");
        return;
    }
    log::warn("murel", "the panel's {} process ended: Murel restarts once nothing is being dictated", name);
    if (host_.hold_dictations) host_.hold_dictations();
    if (!host_.spawn([this] { wait_and_relaunch(); }))
        log::error("murel", "restart: the restart thread could not be started");
}

int Restarter::on_page_process_start_failed() {
    requested_.store(true);
    const auto left = guard_left(host_.now());
    if (left > std::chrono::milliseconds(0)) {
        // The webview cannot go on, and a restart at once could start a loop: this process waits
        // until the guard has passed, with no new dictation, and then starts the new instance.
        log::warn("murel", "a page process ended while it started, again right after a restart: Murel restarts in {} s",
                  std::chrono::ceil<std::chrono::seconds>(left).count());
        if (host_.hold_dictations) host_.hold_dictations();
        sleep_through(left);
    } else {
        log::warn("murel", "a page process ended while it started, and its webview cannot go on: Murel restarts");
    }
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
