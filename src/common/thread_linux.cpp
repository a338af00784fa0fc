/*
 * Linux versions of thread naming and of starting a detached pthread. The name and body travel to
 * the new thread in a heap-allocated Start: the thread frees it when its body returns, and the
 * caller frees it when creation fails. Errors come from each pthread call's own return value.
 */
#include "common/thread.h"

#include <pthread.h>

namespace murel {

void set_current_thread_name(const std::string& name) {
    // Linux allows 16 bytes for a thread name, the terminating null included, so the name is cut
    // to its first 15 bytes; a longer name would make the call fail with ERANGE.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

namespace {
struct Start {
    std::string name;
    std::function<void()> body;
};
void* run_start(void* raw) {
    // Taking ownership first makes the Start be freed when the body returns.
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    if (!start->name.empty()) set_current_thread_name(start->name);
    start->body();
    return nullptr;
}
}  // namespace

// The pthread calls return their error number and leave errno alone: the reason is their result.
ThreadStarted spawn_detached(std::string name, std::function<void()> body, std::size_t stack_size) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A stack size of 0 skips the call and keeps the default. A size the system rejects, such as
    // one below PTHREAD_STACK_MIN, returns that call's error.
    if (stack_size) {
        if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
            pthread_attr_destroy(&attr);
            return std::unexpected(std::error_code(rc, std::system_category()));
        }
    }
    // On the heap because it must outlive this call; after a successful create, only run_start
    // owns it.
    auto* start = new Start{std::move(name), std::move(body)};
    pthread_t id;
    int rc = pthread_create(&id, &attr, run_start, start);
    // Destroying the attributes after creation does not affect the thread already started.
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    return {};
}

}  // namespace murel
