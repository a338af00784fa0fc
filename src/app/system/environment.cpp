// Murel's own environment variables and the environment of the programs it starts (environment.h).
#include "app/system/environment.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace murel::app::system::environment {

namespace {

// Written only before any other thread exists, read afterwards.
std::vector<OwnVariable>& registry() {
    // A function-local static, so the registry exists at the first own() call whatever the order
    // of initialisation.
    static std::vector<OwnVariable> variables;
    return variables;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

void own(std::string_view name) {
    auto& variables = registry();
    // A name already recorded keeps its first started value; a second call adds nothing.
    if (std::ranges::any_of(variables, [&](const OwnVariable& v) { return v.name == name; })) return;
    variables.push_back({std::string(name), started_value(name)});
}

bool set_own(std::string_view name, std::string_view value) {
    own(name);
    const std::string key(name);
    // The last setenv argument 0 keeps a value already present; the name is recorded by own()
    // whether or not setenv succeeds.
    return setenv(key.c_str(), std::string(value).c_str(), 0) == 0;
}

std::vector<OwnVariable> own_variables() { return registry(); }

// Example: current ["A=1","X=new"] with X started as "old" gives ["A=1","X=old"]; had X not been
// set at the start, just ["A=1"].
std::vector<std::string> for_programs(const std::vector<std::string>& current, const std::vector<OwnVariable>& own) {
    const auto find = [&](std::string_view name) {
        return std::ranges::find_if(own, [&](const OwnVariable& v) { return v.name == name; });
    };
    std::vector<std::string> out;
    for (const auto& entry : current)
        if (find(name_of(entry)) == own.end()) out.push_back(entry);
    for (const auto& variable : own)
        if (variable.started) out.push_back(variable.name + "=" + *variable.started);
    return out;
}

std::vector<std::string> for_programs() { return for_programs(current(), registry()); }

}  // namespace murel::app::system::environment
