// The processor times on Windows (run under Wine): the system's and the program's own times move
// forward, the program's own time takes in the work of its threads, and two readings give a share
// of the processors the rule can use.
#include "whisper/processor.h"
#include "whisper/system.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cmath>

namespace murel::whisper {
namespace {

std::uint64_t thread_cpu_100ns() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    auto value = [](const FILETIME& t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return value(kernel) + value(user);
}

// Keeps this thread busy until the system has counted `amount` of its processor time (or a
// generous wall-clock bound passed); returns the time counted.
std::uint64_t burn(std::uint64_t amount) {
    const std::uint64_t start = thread_cpu_100ns();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    volatile std::uint64_t sink = 0;
    while (thread_cpu_100ns() - start < amount && std::chrono::steady_clock::now() < give_up)
        for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    return thread_cpu_100ns() - start;
}

TEST(ProcessorTimes, MoveForwardAndCountTheProgramsOwnWork) {
    auto before = sys::processor_times();
    ASSERT_TRUE(before);
    EXPECT_LE(before->idle, before->total);

    const std::uint64_t burnt = burn(2000000);  // 200 ms of this thread's time
    ASSERT_GE(burnt, 2000000u);
    auto after = sys::processor_times();
    ASSERT_TRUE(after);

    EXPECT_GT(after->total, before->total);
    EXPECT_GE(after->idle, before->idle);
    EXPECT_LE(after->idle, after->total);
    // The thread's and the program's times are two counters of whole clock ticks (10 ms under
    // Wine, where each is its own reading of the kernel's figures, its user and system parts cut
    // down to ticks apart): the program's may show up to two ticks less than the thread's.
    constexpr std::uint64_t kTwoTicks = 200000;
    EXPECT_GE(after->own - before->own + kTwoTicks, burnt);

    // The meter reads these two readings as a share of the machine.
    auto free = free_processors(*before, *after, sys::logical_processors());
    ASSERT_TRUE(free);
    EXPECT_GE(*free, 0.0);
    EXPECT_LE(*free, static_cast<double>(sys::logical_processors()));
}

}  // namespace
}  // namespace murel::whisper
