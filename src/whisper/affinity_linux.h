#pragma once
// The calling thread's affinity set on Linux (system_linux.cpp), which both the processor count and
// the processor times (processor_linux.cpp) keep to.
#include <optional>
#include <vector>

namespace murel::whisper::sys {

// The logical processors the calling thread may run on (the threads it starts inherit the set), by
// number, ascending; none when the system does not say.
std::optional<std::vector<unsigned>> affinity_set();

}  // namespace murel::whisper::sys
