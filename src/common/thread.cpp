/*
 * Starts a std::thread whose body first names itself, and turns the constructor's system_error
 * into an empty, non-joinable thread.
 */
#include "common/thread.h"

#include <system_error>

namespace murel {

std::thread spawn_named(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)] {
            // The name is set from inside the new thread because the naming call applies only to
            // the calling thread.
            if (!name.empty()) set_current_thread_name(name);
            body();
        });
    } catch (const std::system_error&) {
        return {};
    }
}

}  // namespace murel
