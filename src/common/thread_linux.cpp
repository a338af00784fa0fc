#include "common/thread.h"

#include <pthread.h>

namespace murel {

void set_current_thread_name(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

namespace {
struct Start {
    std::string name;
    std::function<void()> body;
};
void* run_start(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    if (!start->name.empty()) set_current_thread_name(start->name);
    start->body();
    return nullptr;
}
}  // namespace

bool spawn_detached(std::string name, std::function<void()> body, std::size_t stack_size) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
    auto* start = new Start{std::move(name), std::move(body)};
    pthread_t id;
    int rc = pthread_create(&id, &attr, run_start, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return false;
    }
    return true;
}

}  // namespace murel
