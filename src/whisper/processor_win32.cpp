// Processor times on Windows: GetSystemTimes (its kernel time includes the idle time) and
// GetProcessTimes, all in 100 ns units summed over the processors. GetSystemTimes does not tell
// the processors apart, so for a program confined to some of them the free share is that of the
// whole machine (times the processors it may use).
#include "whisper/processor.h"

#include <windows.h>

namespace murel::whisper::sys {

namespace {
std::uint64_t value(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | static_cast<std::uint64_t>(t.dwLowDateTime);
}
}  // namespace

std::optional<ProcessorTimes> processor_times() {
    FILETIME idle{}, kernel{}, user{};
    if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
    FILETIME created{}, exited{}, own_kernel{}, own_user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &own_kernel, &own_user)) return std::nullopt;
    ProcessorTimes times;
    times.total = value(kernel) + value(user);
    times.idle = value(idle);
    times.own = value(own_kernel) + value(own_user);
    return times;
}

}  // namespace murel::whisper::sys
