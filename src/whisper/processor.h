#pragma once
// How much of the processor a recognition can have right now, and the thread count that follows.
//
// ggml's worker threads wait for each other at every step of a recognition by spinning, so as soon
// as one of them is not scheduled, all of them stall: with more threads than free logical
// processors a recognition becomes many times slower. The meter keeps a few readings of the
// system's processor times taken while the user speaks (`sample`, cheap enough for every turn of
// the recording loop) and, when a recognition starts, compares a fresh reading with the one about
// a second old: the processors that were idle, plus what this program itself used (a phrase
// recognised while the user still speaks is its own), are free.
//
// The readings come from the system (processor_linux.cpp: /proc/stat's lines of the processors in
// the affinity set and the process's CPU clock; processor_win32.cpp: GetSystemTimes and
// GetProcessTimes). A system that gives none leaves the thread count at its cap.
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

// The thread count of one recognition: with two processors free or more (a processor at least a
// quarter free counts as a whole one), one thread per free processor, at most `cap`; with fewer,
// half the cap, at most two and at least one. A thread more than there are free processors shares
// one with a busy program, and the others spin at every step until it has been scheduled again (the
// system may even put two of them on one free processor). With fewer than two free, every thread
// shares a processor whatever the count, and the programs beside it mostly move from processor to
// processor (a build's compilers, a browser's threads): each thread more is one more that the others
// wait for at every step, and a few threads do best. Busy programs pinned one to a processor, which
// real programs are not, are the one load where more threads did better; the readings cannot tell
// the two kinds apart.
// Measured with threads_bench on 2026-12-16 (Debian 12, 8-core AMD EPYC, 23 GiB; Release build; a
// model of the "base" size, 4 s and 10 s of speech, the rule interleaved with every fixed count,
// order rotated, 3 to 5 rounds) on affinity sets of 2 and 4 processors, beside 0 to 1.5 times the
// set's size of busy programs that move and `ninja -j` builds of whisper.cpp at half to twice the
// set's size, while other work on the machine (load average 10 to 34) kept the meter under 0.1
// processors free in most runs: the rule took one thread on 2 processors and two on 4 (three when
// a build was between two runs). Its picks, priced at the fixed counts' median times of the same
// run, were within 1.25 times the best count in 13 of 17 loads (median 1.01, worst 1.95); the
// earlier rule's (two with one free, the cap with none) in 5 (median 1.41, worst 4.73); one thread
// with fewer than two free, or two also on two processors, in 11. With two free or more (busy
// programs pinned one to a processor, sets of 2 to 8), as many threads as free processors was the
// fastest count, and one thread more was 1.1 to 4 times slower.
std::int32_t threads_for(double free, std::int32_t cap);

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
