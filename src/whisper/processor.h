#pragma once
// How much of the processor was free while the user spoke, for the log of each recognition.
//
// A recognition takes every thread of its cap whatever the load: ggml's worker threads wait for
// each other asleep (OMP_WAIT_POLICY=passive, set by the engine library and at the program's start,
// app/wait_policy.h), so a thread the system puts aside for a busy program holds up no processor,
// and each thread more wins the recognition a bigger share of a busy machine. The waits cannot
// follow the meter from one recognition to the next: the OpenMP runtime fixes its policy for the
// whole process when it is loaded, and ggml's own thread pool, whose polling can be set per pool,
// spins in its barrier inside a computation whatever that setting. Short utterances on idle
// processors pay little for it: 1 s and 2 s of speech took 0.97 to 1.02 times as long as with
// spinning waits on two processors, and on four nearly free ones 0.98 to 1.12 times (measured on
// 2026-12-17 with bench/threads/idle.sh on an 8-core AMD EPYC under Debian 12, shared with other
// builds; docs/DEVELOPERS.md, "Threads on a busy machine", has the table). The meter tells how busy
// the machine was when a recognition was slow: it keeps a few readings of the system's processor times taken while the user speaks
// (`sample`, cheap enough for every turn of the recording loop) and, when a recognition starts,
// compares a fresh reading with the one about a second old: the processors that were idle, plus
// what this program itself used (a phrase recognised while the user still speaks is its own), were
// free.
//
// The readings come from the system (processor_linux.cpp: /proc/stat's lines of the processors in
// the affinity set and the process's CPU clock; processor_win32.cpp: GetSystemTimes and
// GetProcessTimes).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace murel::whisper {

// Processor times summed over logical processors since some fixed moment, in one unit of the
// system's choice: over the processors this program may use where the system tells them apart,
// else over all of them.
struct ProcessorTimes {
    std::uint64_t total = 0;  // all the time of the processors summed
    std::uint64_t idle = 0;   // time no program used (waiting for the disk counts as idle)
    std::uint64_t own = 0;    // time this program used
    unsigned processors = 0;  // how many processors are summed; 0: all of them, not counted here
};

namespace sys {
// The system's processor times now; none when the system does not give them. Linux sums the
// processors of the calling thread's affinity set (/proc/stat has a line for each); Windows'
// GetSystemTimes gives only the sum over all processors.
std::optional<ProcessorTimes> processor_times();
}  // namespace sys

// Logical processors that were free between two readings: idle time plus this program's own use,
// as a share of all the time, times the number of processors (the readings' own count where they
// have one, else `processors`). None when the readings are not in order, no time passed, or they
// sum different numbers of processors (the program was moved to other processors between them).
std::optional<double> free_processors(const ProcessorTimes& before, const ProcessorTimes& after, unsigned processors);

class ProcessorMeter {
public:
    using Clock = std::chrono::steady_clock;
    using Read = std::function<std::optional<ProcessorTimes>()>;
    using Now = std::function<Clock::time_point()>;

    // Readings are taken at most every kSampleEvery; the one compared with is the youngest at
    // least kWindow old, else the oldest at least kShortestWindow old; readings older than
    // kOldest are not used.
    static constexpr std::chrono::milliseconds kSampleEvery{250};
    static constexpr std::chrono::milliseconds kWindow{1000};
    static constexpr std::chrono::milliseconds kShortestWindow{200};
    static constexpr std::chrono::seconds kOldest{10};

    ProcessorMeter(Read read, unsigned processors, Now now = [] { return Clock::now(); });

    // Notes a reading unless the last one is younger than kSampleEvery. Any thread.
    void sample();
    // Free logical processors over about the last second, from a fresh reading (which is kept);
    // none when there is no usable earlier reading or the system gives none. Any thread.
    std::optional<double> free_now();

    // The meter over the system's readings and logical processors, shared by the process.
    static std::shared_ptr<ProcessorMeter> system();

private:
    struct Reading {
        Clock::time_point at;
        ProcessorTimes times;
    };
    void keep(Reading reading);  // holds mutex_

    Read read_;
    unsigned processors_;
    Now now_;
    std::mutex mutex_;
    std::deque<Reading> readings_;  // oldest first
};

}  // namespace murel::whisper
