#pragma once
// One running instance per user session, and the request a second start sends it to show the
// settings window. Linux: `flock` on $XDG_RUNTIME_DIR/murel/instance.lock and a Unix datagram
// socket beside it (a file in the user's private folder, never the abstract namespace). Windows:
// the named mutex and auto-reset event of the local namespace. Failures are never fatal: without
// a lock the program runs unguarded, a request that cannot be sent is dropped.
#include <functional>

namespace murel::app::shell::instance {

enum class Claim {
    Only,     // this process holds the lock until it ends (or no lock could be made at all)
    Another,  // another instance holds it
};

// One attempt to become the only instance. Never blocks.
Claim claim();

// Asks the running instance to show its settings window. Silently does nothing when it does not
// listen (yet).
void request_show_settings();

// The running instance's side: waits for requests and calls `on_request` once per burst (requests
// that arrive while one is being handed over count as one). Blocks the calling thread; returns
// only when it cannot listen or a wait fails.
void listen_show_settings(const std::function<void()>& on_request);

}  // namespace murel::app::shell::instance
