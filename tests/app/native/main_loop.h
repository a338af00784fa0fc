#pragma once
// The tray tests' turns of the GLib main loop on the test's own thread, where the indicator lives.
#include <glib.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace murel::test {

// Turns the main loop until `done` holds; false after `limit` (a bound for a broken run only).
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(300)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs `call` on a thread of its own while the main loop turns here: the indicator answers the
// host's calls from this thread's main loop. The result is ready before the loop is woken, so the
// loop never sleeps past it.
template <class Call>
auto beside_the_loop(Call call) {
    std::promise<decltype(call())> promise;
    auto result = promise.get_future();
    std::thread caller([&] {
        promise.set_value(call());
        g_main_context_wakeup(g_main_context_default());
    });
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
    caller.join();
    return result.get();
}

}  // namespace murel::test
