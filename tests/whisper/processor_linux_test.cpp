// The processors a thread confined to some of them may use (its affinity set, as `taskset` or a
// container's processor set leaves it): the count, the engine's thread cap and its log line, and
// the processor times, which sum the set's processors only. Each reading runs on a thread of its
// own with a narrowed set, so the rest of the test program keeps its processors.
#include "whisper/backend.h"
#include "whisper/processor.h"
#include "whisper/system.h"

#include "common/log_capture.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace murel::whisper {
namespace {

const std::filesystem::path kModel = murel::test::test_model();

// The processors this test program may run on, by number.
std::vector<unsigned> allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<unsigned> processors;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return processors;
    for (unsigned i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) processors.push_back(i);
    return processors;
}

unsigned online() { return static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)); }

// Runs `body` on a new thread that may run on the first `count` of the allowed processors only.
void confined(unsigned count, const std::function<void()>& body) {
    const std::vector<unsigned> all = allowed();
    ASSERT_GE(all.size(), count);
    std::thread thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (unsigned i = 0; i < count; ++i) CPU_SET(all[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        body();
    });
    thread.join();
}

std::uint64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

TEST(ConfinedProcessors, TheCountAndTheThreadCapKeepToTheSet) {
    const unsigned all = static_cast<unsigned>(allowed().size());
    ASSERT_GE(all, 1u);
    struct Case {
        unsigned count;      // processors the thread may use
        unsigned expected;   // processors it counts
    } cases[] = {
        {1, 1},
        {2, 2},
        {3, 3},
        {all, std::min(all, online())},  // the whole set this program was given
    };
    for (const auto& c : cases) {
        if (c.count > all) continue;
        SCOPED_TRACE(c.count);
        confined(c.count, [&] {
            EXPECT_EQ(sys::logical_processors(), c.expected);
            EXPECT_EQ(detail::recognition_threads(sys::logical_processors()),
                      static_cast<std::int32_t>(std::min(c.expected, 8u)));
        });
    }
}

// The processor times of a thread on one processor: that processor's alone, whose time can be no
// more than the time that passed (all of a machine's processors together have several times it),
// and which counts the thread's own work as used.
TEST(ConfinedProcessors, ProcessorTimesSumTheSetsProcessorsOnly) {
    if (online() < 2) GTEST_SKIP() << "one processor: nothing to tell apart";
    confined(1, [] {
        const auto start = std::chrono::steady_clock::now();
        const auto before = sys::processor_times();
        ASSERT_TRUE(before);
        // Busy until the system has counted 300 ms of this thread's time (however long the
        // processor, shared with others, takes to give it).
        const std::uint64_t burn_from = thread_cpu_ns();
        volatile std::uint64_t sink = 0;
        while (thread_cpu_ns() - burn_from < 300'000'000ull)
            for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
        const std::uint64_t burnt = thread_cpu_ns() - burn_from;
        const auto after = sys::processor_times();
        ASSERT_TRUE(after);
        const auto passed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());

        EXPECT_EQ(before->processors, 1u);
        EXPECT_EQ(after->processors, 1u);
        const std::uint64_t total = after->total - before->total;
        const std::uint64_t used = total - (after->idle - before->idle);
        // The system counts in clock ticks: allow a few of them either way.
        const std::uint64_t ticks = 5 * 1'000'000'000ull / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
        EXPECT_LE(total, passed + passed / 10 + ticks);
        EXPECT_GE(used + ticks, burnt / 2);
        EXPECT_GE(after->own - before->own, burnt);

        const auto free = free_processors(*before, *after, 8);
        ASSERT_TRUE(free);
        EXPECT_LE(*free, 1.0);  // a share of the one processor, not of eight
    });
}

// The engine loaded on a confined thread takes the set's processors as its cap, and says so.
TEST(ConfinedProcessors, TheEngineLoadedOnTwoProcessorsUsesTwoThreads) {
    if (allowed().size() < 2) GTEST_SKIP() << "fewer than two processors to confine to";
    log::ScopedCapture cap;
    confined(2, [&] {
        auto engine = load_engine(kModel, true);
        ASSERT_TRUE(engine.has_value()) << engine.error().display();
        EXPECT_EQ((*engine)->threads(), 2);
        EXPECT_LE((*engine)->threads_now(), 2);
    });
    bool logged = false;
    for (const auto& line : cap->lines())
        logged |= line.message.starts_with("speech model loaded on CPU") && line.message.ends_with(", 2 threads");
    EXPECT_TRUE(logged);
}

// A thread cap only ever lowers what the processors give.
TEST(ConfinedProcessors, AThreadCapLowersTheThreadsButNeverRaisesThem) {
    if (allowed().size() < 2) GTEST_SKIP() << "fewer than two processors to confine to";
    const struct {
        unsigned cap;
        std::int32_t threads;
    } cases[] = {{1, 1}, {2, 2}, {4, 2}, {0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        confined(2, [&] {
            auto engine = load_engine(kModel, true, c.cap);
            ASSERT_TRUE(engine.has_value()) << engine.error().display();
            EXPECT_EQ((*engine)->threads(), c.threads);
        });
    }
}

}  // namespace
}  // namespace murel::whisper
