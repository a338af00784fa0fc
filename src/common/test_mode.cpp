/*
 * Reads the test switches from the environment on every call, honours them only while
 * MUREL_TEST_MODE opens the gate, and composes the warning the start logs about them.
 */
#include "common/test_mode.h"

#include "common/log.h"

#include <cstdlib>
#include <cstring>

namespace murel::test_mode {

bool on() {
    const char* gate = std::getenv(GATE);
    // Only the exact text "1" opens the gate; "true", "01" or an empty value all read as off.
    return gate && std::strcmp(gate, "1") == 0;
}

const char* value(const char* name) { return on() ? std::getenv(name) : nullptr; }

std::optional<std::string> get(const char* name) {
    const char* text = value(name);
    if (!text) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> start_line() {
    const bool gate = on();
    std::string set;
    for (std::string_view name : SWITCHES) {
        // A variable set to the empty string still counts as set, since only a null from getenv
        // skips it. Names are listed in SWITCHES order.
        const char* text = std::getenv(std::string(name).c_str());
        if (!text) continue;
        if (!set.empty()) set += ", ";
        set += name;
        // Values are shown only with the gate on. Without it, only the names are listed, e.g.
        // "test switches are ignored without MUREL_TEST_MODE=1: MUREL_TEST_KEYS".
        if (gate) {
            set += '=';
            set += text;
        }
    }
    if (gate) return fmt::format("test mode is on ({}=1): {}", GATE, set.empty() ? "no switch is set" : set);
    if (set.empty()) return std::nullopt;
    return fmt::format("test switches are ignored without {}=1: {}", GATE, set);
}

void log_start() {
    if (auto line = start_line()) log::warn("murel", "{}", *line);
}

}  // namespace murel::test_mode
