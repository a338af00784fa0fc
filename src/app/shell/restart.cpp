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
    // Without its page the overlay shows nothing: no dictation starts from now on.
    if (host_.hold_dictations) host_.hold_dictations();
    if (left > std::chrono::milliseconds(0)) {
        // Right after a restart: a page that keeps failing must not restart Murel in a loop, but the
        // overlay must come back, so the restart comes once the guard has passed.
        log::warn("murel", "the panel's {} process ended again right after a restart; Murel restarts in {} s, once "
                  "nothing is being dictated", name, std::chrono::ceil<std::chrono::seconds>(left).count());
        if (!host_.spawn([this, left] {
                sleep_through(left);
                wait_and_relaunch();
            }))
            log::error("murel", "restart: the restart thread could not be started");
        return;
    }
    log::warn("murel", "the panel's {} process ended: Murel restarts once nothing is being dictated", name);
    if (!host_.spawn([this] { wait_and_relaunch(); }))
        log::error("murel", "restart: the restart thread could not be started");
}

int Restarter::on_page_process_start_failed(const LoopWait& wait) {
    requested_.store(true);
    if (host_.hold_dictations) host_.hold_dictations();
    const auto now = host_.now();
    const auto left = guard_left(now);
    if (left > std::chrono::milliseconds(0)) {
        // The webview cannot go on, and a restart at once could start a loop: the new instance is
        // started once the guard has passed.
        log::warn("murel", "a page process ended while it started, again right after a restart: Murel restarts in {} s, "
                  "once nothing is being dictated", std::chrono::ceil<std::chrono::seconds>(left).count());
    } else {
        log::warn("murel", "a page process ended while it started, and its webview cannot go on: Murel restarts once "
                  "nothing is being dictated");
    }
    const auto until = now + left;
    int clear = 0;
    const auto asked = wait([&] { return host_.now() >= until && nothing_dictated(clear); }, RESTART_POLL);
    if (asked) {
        // A quit (the tray's, or a later start's) while it waited; or the waiting thread of an earlier
        // failure has started the new instance meanwhile.
        if (!relaunched_.load()) log::info("murel", "Murel quits before its restart; it does not restart");
        return *asked;
    }
    return relaunch() ? 0 : 1;
}

bool Restarter::nothing_dictated(int& clear) {
    clear = host_.dictation_busy() ? 0 : clear + 1;
    return clear >= 2;
}

void Restarter::wait_and_relaunch() {
    // The finisher hides the overlay before it inserts the text, so an overlay that is gone is not
    // enough: the text must be in and the clipboard restored too. Two clear looks in a row, so the
    // moment between hiding and inserting is never taken for the end.
    int clear = 0;
    while (!nothing_dictated(clear)) host_.sleep(RESTART_POLL);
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
    relaunched_.store(true);
    return true;
}

}  // namespace murel::app::shell
