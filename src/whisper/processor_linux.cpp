// Processor times on Linux: the lines of /proc/stat of the processors in the calling thread's
// affinity set (in clock ticks; the first line, all processors, when the set is not known) and the
// process's own CPU clock.
#include "whisper/processor.h"

#include "whisper/affinity_linux.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace murel::whisper::sys {

namespace {

struct Line {
    bool all = false;       // the first line, "cpu", the sum over every processor
    unsigned processor = 0;  // else "cpuN"
    std::uint64_t total = 0, idle = 0;
};

// One "cpu" line: cpu[N] user nice system idle iowait irq softirq steal guest guest_nice (guest
// time is already inside user and nice). None for any other line.
std::optional<Line> parse(const char* text) {
    if (std::strncmp(text, "cpu", 3) != 0) return std::nullopt;
    Line line;
    int at = 0;
    if (text[3] == ' ') {
        line.all = true;
    } else if (std::sscanf(text + 3, "%u%n", &line.processor, &at) != 1) {
        return std::nullopt;
    }
    unsigned long long v[8] = {};
    const int got = std::sscanf(text + 3 + at, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                                &v[4], &v[5], &v[6], &v[7]);
    if (got < 4) return std::nullopt;
    for (unsigned long long x : v) line.total += x;
    line.idle = v[3] + v[4];
    return line;
}

}  // namespace

std::optional<ProcessorTimes> processor_times() {
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;
    const auto set = affinity_set();
    std::FILE* file = std::fopen("/proc/stat", "re");
    if (!file) return std::nullopt;
    std::optional<Line> all;
    std::uint64_t total = 0, idle = 0;
    unsigned summed = 0;
    // The processor lines come first and are short; reading stops at the first other line (the
    // interrupt counts after them can be very long).
    char text[512];
    while (std::fgets(text, sizeof text, file)) {
        const auto line = parse(text);
        if (!line) break;
        if (line->all) {
            all = line;
        } else if (set && std::binary_search(set->begin(), set->end(), line->processor)) {
            total += line->total;
            idle += line->idle;
            ++summed;
        }
    }
    std::fclose(file);
    timespec own{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return std::nullopt;

    const std::uint64_t ns_per_tick = 1'000'000'000ull / static_cast<std::uint64_t>(ticks_per_second);
    ProcessorTimes times;
    // A set whose processors the lines do not all name (a container's /proc/stat may number only
    // its own processors, from 0) is not summed: the first line is then the best there is.
    if (set && summed == set->size()) {
        times.total = total * ns_per_tick;
        times.idle = idle * ns_per_tick;
        times.processors = summed;
    } else if (all) {
        times.total = all->total * ns_per_tick;
        times.idle = all->idle * ns_per_tick;
    } else {
        return std::nullopt;
    }
    times.own = static_cast<std::uint64_t>(own.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(own.tv_nsec);
    return times;
}

}  // namespace murel::whisper::sys
