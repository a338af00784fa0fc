#pragma once
// The variables Murel sets in its own environment for itself and the libraries it loads (WebKit's
// renderer and memory watch, the engine's wait policy), and the environment of the programs it
// starts (the file manager, a browser, a new instance of itself), which get each of those variables
// as Murel was started with it: set to the value it had, or not set at all.
//
// Main thread. `set_own` and `own` belong to the very start of `main`, before any other thread
// exists: changing the environment beside a `getenv` on another thread can pull the memory from
// under it. Linux reads the environment the process was started with from /proc/self/environ
// (environment_linux.cpp); where that cannot be read, a variable counts as not set at the start.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murel::app::system::environment {

struct OwnVariable {
    std::string name;
    std::optional<std::string> started;  // its value when the process started; none when it was not set
};

// Sets `name` to `value` unless the environment already has the variable (a value the user set is
// kept), and records it as Murel's own. False when the environment could not be changed.
bool set_own(std::string_view name, std::string_view value);
// Records `name` as Murel's own without changing it: something Murel loads has set it, or will.
void own(std::string_view name);
// Murel's own variables in the order they were recorded, each once.
std::vector<OwnVariable> own_variables();

// The environment for a program Murel starts: `current` ("NAME=value" entries) with each of `own`
// as it was when Murel started: its started value in place of the current one, or left out.
std::vector<std::string> for_programs(const std::vector<std::string>& current, const std::vector<OwnVariable>& own);
// The same over this process's environment and own variables.
std::vector<std::string> for_programs();

// ---- Operations (environment_linux.cpp) ----

// The value `name` had in the environment the process was started with.
std::optional<std::string> started_value(std::string_view name);
// This process's environment now, as "NAME=value" entries.
std::vector<std::string> current();

}  // namespace murel::app::system::environment
