#pragma once
// Threads are started through one helper that names them ("murel-controller"); Linux keeps the
// first 15 bytes of a name.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

namespace murel {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }

// Names the calling thread (platform file).
void set_current_thread_name(const std::string& name);

// Starts a thread that names itself first. Returns an empty (non-joinable) thread when the system
// refuses to start one.
std::thread spawn_named(std::string name, std::function<void()> body);

// What starting a thread answers: nothing, or the system's reason for refusing it, taken from the
// call's own result (never from a stale errno).
using ThreadStarted = std::expected<void, std::error_code>;

// Starts a detached thread with the given stack size (0 = the default).
ThreadStarted spawn_detached(std::string name, std::function<void()> body, std::size_t stack_size = 0);

}  // namespace murel
