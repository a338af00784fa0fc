// The benchmark's timeline: with MUREL_TEST_TIMELINE set before the first mark, each mark is one
// line "<steady-clock ns> <what>" in the order made, on the clock the benchmark reads too.
#include "common/timeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Timeline, MarksAreLinesOnTheSteadyClockInOrder) {
    // The process id keeps this run's file apart from files of other runs.
    auto file = std::filesystem::temp_directory_path() / ("murel-timeline-" + std::to_string(::getpid()));
    // A file left from an earlier run would add lines to the count.
    std::filesystem::remove(file);
    ::setenv("MUREL_TEST_MODE", "1", 1);
    ::setenv("MUREL_TEST_TIMELINE", file.c_str(), 1);
    // Read before the first mark, so it bounds the first line's time from below on the same clock.
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    murel::timeline::mark("first step");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] {
            for (int j = 0; j < 50; ++j) murel::timeline::mark("from a thread");
        });
    for (auto& t : threads) t.join();
    murel::timeline::mark("last step");
    const auto after = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_TRUE(murel::timeline::enabled());

    std::ifstream in(file);
    std::vector<std::pair<long long, std::string>> lines;
    std::string line;
    while (std::getline(in, line)) {
        auto space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        lines.emplace_back(std::stoll(line.substr(0, space)), line.substr(space + 1));
    }
    // The expected count is 1 + 4 × 50 + 1 = 202 lines.
    ASSERT_EQ(lines.size(), 202u);  // no line lost or torn by the threads
    EXPECT_EQ(lines.front().second, "first step");
    EXPECT_EQ(lines.back().second, "last step");
    // Only the first and last lines are fixed; the 200 lines from the threads may come in any mix.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].second, "from a thread");
    using std::chrono::nanoseconds;
    EXPECT_GE(lines.front().first, std::chrono::duration_cast<nanoseconds>(before).count());
    EXPECT_LE(lines.back().first, std::chrono::duration_cast<nanoseconds>(after).count());
    // The times must not decrease down the file, so lines appear in the order of their clock
    // readings.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].first, lines[i].first);
    std::filesystem::remove(file);
}

}  // namespace
