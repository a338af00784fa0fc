#pragma once
// One running instance per user session, and the request a later start sends it (show the
// settings window, or quit). Linux: `flock` on $XDG_RUNTIME_DIR/murel/instance.lock and a Unix
// datagram socket beside it (a file in the user's private folder, never the abstract namespace).
// Windows: the named mutex and auto-reset events of the local namespace. Failures are never fatal
// to the running instance: without a lock the program runs unguarded; a request that cannot be sent
// is dropped, except a quit, whose start then ends with an error (instance.cpp: `settle`).
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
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

// What a later start asks of the running instance. Started again by hand it asks for the settings
// window, forwarding (Linux) its startup notification id (DESKTOP_STARTUP_ID) so the window can be
// presented with the user's own timestamp; `murel --quit` (the desktop entry's "Quit Murel") asks it
// to end as the tray's Quit does.
struct Request {
    enum class Kind { ShowSettings, Quit };
    Kind kind = Kind::ShowSettings;
    std::string startup_id;  // printable ASCII only, at most MAX_STARTUP_ID bytes; else empty
};
inline constexpr std::size_t MAX_STARTUP_ID = 256;

// The request's bytes on the (Linux) socket, and back. Anything that is not a quit request reads as a
// show-settings request (an older instance's single byte among them); an unusable id is dropped.
std::string encode_request(const Request& request);
Request decode_request(std::string_view bytes);
// Requests that arrive together count as one: a quit among them wins, else the newest id.
Request merge_requests(const Request& earlier, const Request& later);

// Sends `request`; the reason when it cannot be delivered (no instance listens, or the system
// refused), as a log fragment.
std::expected<void, std::string> send_request(const Request& request);
// As `listen_show_settings`, with each burst's merged request.
void listen_requests(const std::function<void(const Request&)>& on_request);

#ifndef _WIN32
namespace detail {
// Linux: the private folder of the lock and the socket. With XDG_RUNTIME_DIR (`runtime`, when
// absolute) its folder "murel". Without, `tmp`/murel-<uid> when it is this user's folder with mode
// 0700 (made so when missing), else `own`, made the same way (its parents too); `passed_over` then
// gets the shared folder's name and why it was passed over. None when no such folder can be had.
std::optional<std::string> private_folder(const char* runtime, const std::string& tmp, const std::string& own,
                                          std::string* passed_over = nullptr);
}  // namespace detail
#endif

// ---- the start's side (instance.cpp) ----

struct Switches {
    bool background = false;  // "--background": give way quietly
    bool restarted = false;   // "--restarted": wait for the instance this one replaces
    bool quit = false;        // "--quit": ask the running instance to end, then exit
};

inline constexpr std::chrono::seconds RESTARTED_WAIT{10};
inline constexpr std::chrono::milliseconds RESTARTED_RETRY{200};

// What `settle` needs of the system: the calls above and the clock (the real ones by default).
struct StartHost {
    std::function<Claim()> claim = instance::claim;
    std::function<std::expected<void, std::string>(const Request&)> send = send_request;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;  // the real sleep when empty
};

// Start-up's single-instance step, on the main thread before any window (both systems' entries).
// None: this process is the only instance and start-up goes on. Otherwise the exit code to end
// with, the reason logged:
// - another instance runs ("another Murel is running; exiting", after up to RESTARTED_WAIT of
//   retries with "--restarted"): it is asked to show its settings window unless "--background"
//   (with `startup_id`, when usable); whether that arrives does not matter: 0;
// - "--quit": 0 once the running instance has the request, 1 when it cannot be delivered (logged
//   and written to the standard error stream with the reason); 0 when nothing runs.
std::optional<int> settle(const Switches& switches, const StartHost& host = {}, std::string_view startup_id = {});

}  // namespace murel::app::shell::instance
