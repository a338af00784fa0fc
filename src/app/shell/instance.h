#pragma once
// One running instance per user session, and the request a second start sends it to show the
// settings window. Linux: `flock` on $XDG_RUNTIME_DIR/murel/instance.lock and a Unix datagram
// socket beside it (a file in the user's private folder, never the abstract namespace). Windows:
// the named mutex and auto-reset event of the local namespace. Failures are never fatal: without
// a lock the program runs unguarded, a request that cannot be sent is dropped.
#include <functional>
#include <string>
#include <string_view>

namespace murel::app::shell::instance {

enum class Claim {
    Only,     // this process holds the lock until it ends (or no lock could be made at all)
    Another,  // another instance holds it
};

// One attempt to become the only instance. Never blocks.
Claim claim();

// Linux: lets go of the lock claim() took, once the program's own work is done and only a long
// end of the process remains (AddressSanitizer's leak check), so a restarted instance does not
// spend its wait on it. The process's end lets go of it anyway.
void release();

// Asks the running instance to show its settings window. Silently does nothing when it does not
// listen (yet).
void request_show_settings();

// The running instance's side: waits for requests and calls `on_request` once per burst (requests
// that arrive while one is being handed over count as one). Blocks the calling thread; returns
// only when it cannot listen or a wait fails.
void listen_show_settings(const std::function<void()>& on_request);

// Linux only: what a later start asks of the running instance. Started again by hand it asks for
// the settings window, forwarding its startup notification id (DESKTOP_STARTUP_ID) so the window
// can be presented with the user's own timestamp; `murel --quit` (the desktop entry's "Quit Murel")
// asks it to end as the tray's Quit does.
struct Request {
    enum class Kind { ShowSettings, Quit };
    Kind kind = Kind::ShowSettings;
    std::string startup_id;  // printable ASCII only, at most MAX_STARTUP_ID bytes; else empty
};
inline constexpr std::size_t MAX_STARTUP_ID = 256;

// The request's bytes on the socket, and back. Anything that is not a quit request reads as a
// show-settings request (an older instance's single byte among them); an unusable id is dropped.
std::string encode_request(const Request& request);
Request decode_request(std::string_view bytes);
// Requests that arrive together count as one: a quit among them wins, else the newest id.
Request merge_requests(const Request& earlier, const Request& later);

// Sends `request`; false when no instance listens (no socket, or nobody on it).
bool send_request(const Request& request);
// As `listen_show_settings`, with each burst's merged request.
void listen_requests(const std::function<void(const Request&)>& on_request);

}  // namespace murel::app::shell::instance
