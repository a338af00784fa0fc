#include "app/shell/restart.h"

#include "common/log.h"

#include <algorithm>
#include <charconv>

namespace murel::app::shell {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<milliseconds> hold_switch(std::string_view argument) {
    if (!argument.starts_with(HOLD_SWITCH)) return std::nullopt;
    const std::string_view digits = argument.substr(HOLD_SWITCH.size());
    long long ms = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || ms < 0) return std::nullopt;
    return milliseconds(ms);
}

Restarter::Restarter(Clock::time_point start_instant, bool restarted, RestartHost host, milliseconds hold)
    : start_instant_(start_instant), restarted_(restarted), host_(std::move(host)),
      hold_(restarted ? std::clamp(hold, milliseconds(0), milliseconds(host_.guard)) : milliseconds(0)) {}

milliseconds Restarter::guard_left(Clock::time_point now) const {
    if (!restarted_) return milliseconds(0);
    // A start that holds continues the guard of the instance it replaces: it ends with the hold.
    const milliseconds guard = hold_ > milliseconds(0) ? hold_ : milliseconds(host_.guard);
    // A clock that went backwards counts as "right after the start".
    if (now < start_instant_) return guard;
    const auto since = now - start_instant_;
    if (since >= guard) return milliseconds(0);
    return std::chrono::ceil<milliseconds>(guard - since);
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

int Restarter::on_page_process_start_failed() {
    requested_.store(true);
    // The restart of an earlier failure has started the new instance already.
    if (relaunched_.load()) return 0;
    if (host_.hold_dictations) host_.hold_dictations();
    // Nothing here may turn the main loop: a text being inserted is let finish (it needs no loop),
    // a dictation on screen or being finished is lost with this instance.
    if (host_.finish_insertion && !host_.finish_insertion())
        log::warn("murel", "restarting while a text is still being inserted");
    const auto left = guard_left(host_.now());
    if (left > milliseconds(0)) {
        // Right after a restart: the new instance starts at once but holds its pages and dictations
        // for what is left of the guard, so a page that keeps failing cannot restart Murel in a loop.
        log::warn("murel", "a page process ended while it started, again right after a restart: Murel restarts "
                  "now and holds its overlay and dictations for {} s", std::chrono::ceil<std::chrono::seconds>(left).count());
    } else {
        log::warn("murel", "a page process ended while it started, and its webview cannot go on: Murel restarts now");
    }
    return relaunch(left) ? 0 : 1;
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

bool Restarter::relaunch(milliseconds hold) {
    std::vector<std::string> args{"--restarted"};
    if (!host_.settings_visible()) args.emplace_back("--background");
    if (hold > milliseconds(0)) args.push_back(std::string(HOLD_SWITCH) + std::to_string(hold.count()));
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
