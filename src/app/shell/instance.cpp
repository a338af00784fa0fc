// The portable side of single instance (instance.h): the request's bytes, a burst merged into one,
// and start-up's step that claims the instance or gives way to the running one.
#include "app/shell/instance.h"

#include "common/log.h"

#include <cstdio>
#include <thread>

namespace murel::app::shell::instance {

namespace {

bool usable_startup_id(std::string_view id) {
    if (id.size() > MAX_STARTUP_ID) return false;
    for (char c : id)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

}  // namespace

std::string encode_request(const Request& request) {
    if (request.kind == Request::Kind::Quit) return "quit";
    return "show-settings\n" + request.startup_id;
}

Request decode_request(std::string_view bytes) {
    Request request;
    if (bytes == "quit") {
        request.kind = Request::Kind::Quit;
        return request;
    }
    constexpr std::string_view kShow = "show-settings\n";
    if (bytes.starts_with(kShow)) {
        std::string_view id = bytes.substr(kShow.size());
        if (usable_startup_id(id)) request.startup_id = std::string(id);
    }
    return request;
}

Request merge_requests(const Request& earlier, const Request& later) {
    if (earlier.kind == Request::Kind::Quit) return earlier;
    if (later.kind == Request::Kind::Quit) return later;
    Request merged = later;
    if (merged.startup_id.empty()) merged.startup_id = earlier.startup_id;
    return merged;
}

std::optional<int> settle(const Switches& switches, const StartHost& host, std::string_view startup_id) {
    const auto wait_start = host.now();
    while (host.claim() == Claim::Another) {
        if (switches.quit) {
            auto sent = host.send(Request{Request::Kind::Quit, {}});
            if (sent) {
                log::info("murel", "asked the running Murel to quit");
                return 0;
            }
            // Asked from a terminal or a menu: the user must learn that Murel still runs.
            log::error("murel", "the running Murel could not be asked to quit: {}", sent.error());
            std::fprintf(stderr, "Murel: the running Murel could not be asked to quit: %s\n", sent.error().c_str());
            return 1;
        }
        if (switches.restarted && host.now() - wait_start <= RESTARTED_WAIT) {
            if (host.sleep) host.sleep(RESTARTED_RETRY);
            else std::this_thread::sleep_for(RESTARTED_RETRY);
            continue;
        }
        log::info("murel", "another Murel is running; exiting");
        if (!switches.background) {
            Request request;
            if (usable_startup_id(startup_id)) request.startup_id = std::string(startup_id);
            (void)host.send(request);  // a running instance that does not listen yet misses it
        }
        return 0;
    }
    if (switches.quit) {
        // Nothing runs afterwards, which is what was asked: a success, told to whoever typed it.
        log::info("murel", "Murel is not running; nothing to quit");
        std::printf("Murel is not running; nothing to quit\n");
        std::fflush(stdout);
        return 0;
    }
    return std::nullopt;
}

}  // namespace murel::app::shell::instance
