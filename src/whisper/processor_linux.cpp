// Processor times on Linux: the first line of /proc/stat (all processors, in clock ticks) and the
// process's own CPU clock.
#include "whisper/processor.h"

#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace murel::whisper::sys {

std::optional<ProcessorTimes> processor_times() {
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;
    std::FILE* file = std::fopen("/proc/stat", "re");
    if (!file) return std::nullopt;
    // cpu  user nice system idle iowait irq softirq steal guest guest_nice (guest time is already
    // inside user and nice).
    unsigned long long v[8] = {};
    const int got = std::fscanf(file, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                                &v[5], &v[6], &v[7]);
    std::fclose(file);
    if (got < 4) return std::nullopt;
    timespec own{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return std::nullopt;

    const std::uint64_t ns_per_tick = 1'000'000'000ull / static_cast<std::uint64_t>(ticks_per_second);
    ProcessorTimes times;
    for (int i = 0; i < 8; ++i) times.total += v[i] * ns_per_tick;
    times.idle = (v[3] + v[4]) * ns_per_tick;
    times.own = static_cast<std::uint64_t>(own.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(own.tv_nsec);
    return times;
}

}  // namespace murel::whisper::sys
