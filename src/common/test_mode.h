#pragma once
// Test mode: the switches the program's own tests and benchmarks set in its environment
// (MUREL_TEST_KEYS, MUREL_TEST_MODELS, ...). They are honoured only while the one gate,
// MUREL_TEST_MODE, is exactly "1": without it every switch reads as unset, so a variable left in
// a user's environment changes nothing. Read from the environment at each call (tests set and
// clear them in-process); any thread, as far as the environment itself may be read from any thread.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace murel::test_mode {

inline constexpr const char* GATE = "MUREL_TEST_MODE";

// Every switch the program reads.
inline constexpr std::array<std::string_view, 13> SWITCHES = {
    "MUREL_TEST_AUDIO",       "MUREL_TEST_AUTOMATION",      "MUREL_TEST_CRITICALS",  "MUREL_TEST_ENGINE_THREADS",
    "MUREL_TEST_KEYS",        "MUREL_TEST_MODELS",          "MUREL_TEST_PAGE_LOAD_LIMIT", "MUREL_TEST_PASTE_WAIT",
    "MUREL_TEST_PROBE",       "MUREL_TEST_RESTART_GUARD",   "MUREL_TEST_SOUND_LIMIT", "MUREL_TEST_TIMELINE",
    "MUREL_TEST_WEB_EXTENSIONS",
};

// Whether the gate is set ("1", nothing else).
bool on();

// The switch `name`'s value when the gate is on and the switch is set (possibly empty); null
// otherwise. The pointer is the environment's own, valid until the environment changes.
const char* value(const char* name);

// The same as a copy; none when not honoured.
std::optional<std::string> get(const char* name);

// What the start says about test mode, once: with the gate, each switch that is set with its
// value ("test mode is on (MUREL_TEST_MODE=1): MUREL_TEST_KEYS=1, ..."); without it, the switches
// that are set and ignored. Nothing when neither is set.
std::optional<std::string> start_line();

// Logs start_line() as a warning under the target "murel".
void log_start();

}  // namespace murel::test_mode
