// The free processors between two readings and the readings the meter compares.
#include "whisper/processor.h"

#include <gtest/gtest.h>

#include <chrono>

namespace murel::whisper {
namespace {

using namespace std::chrono_literals;

TEST(FreeProcessors, IdleTimeAndTheProgramsOwnShareOfAllProcessors) {
    struct Case {
        const char* what;
        ProcessorTimes before, after;
        unsigned processors;
        std::optional<double> free;
    } cases[] = {
        {"all idle", {0, 0, 0}, {800, 800, 0}, 8, 8.0},
        {"half idle", {1000, 500, 10}, {1800, 900, 10}, 8, 4.0},
        {"own work counts as free", {0, 0, 0}, {800, 200, 200}, 8, 4.0},
        {"own clock ahead of the system's is capped", {0, 0, 0}, {800, 600, 500}, 8, 8.0},
        {"nothing free", {0, 0, 0}, {800, 0, 0}, 8, 0.0},
        {"no time passed", {800, 0, 0}, {800, 0, 0}, 8, std::nullopt},
        {"counters went back", {800, 400, 0}, {1600, 300, 0}, 8, std::nullopt},
        {"own counter went back", {800, 400, 9}, {1600, 500, 0}, 8, std::nullopt},
        {"readings of two processors give a share of two", {0, 0, 0, 2}, {800, 400, 0, 2}, 8, 1.0},
        {"readings of different processor sets", {0, 0, 0, 2}, {800, 400, 0, 4}, 8, std::nullopt},
        {"a reading of all processors after one of two", {0, 0, 0, 2}, {800, 400, 0, 0}, 8, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto free = free_processors(c.before, c.after, c.processors);
        ASSERT_EQ(free.has_value(), c.free.has_value());
        if (free) {
            EXPECT_DOUBLE_EQ(*free, *c.free);
        }
    }
}

struct MeterRig {
    ProcessorMeter::Clock::time_point now{};
    ProcessorTimes times;
    int reads = 0;
    bool readable = true;
    ProcessorMeter meter{[this]() -> std::optional<ProcessorTimes> {
                             ++reads;
                             if (!readable) return std::nullopt;
                             return times;
                         },
                         4u, [this] { return now; }};

    // The machine for `d`: `idle_share` of all four processors idle.
    void pass(std::chrono::milliseconds d, double idle_share) {
        now += d;
        times.total += static_cast<std::uint64_t>(d.count()) * 4;
        times.idle += static_cast<std::uint64_t>(static_cast<double>(d.count()) * 4 * idle_share);
    }
};

TEST(ProcessorMeter, SamplesAtMostEveryQuarterSecond) {
    MeterRig rig;
    rig.meter.sample();
    rig.pass(100ms, 1.0);
    rig.meter.sample();
    rig.pass(100ms, 1.0);
    rig.meter.sample();
    EXPECT_EQ(rig.reads, 1);
    rig.pass(50ms, 1.0);
    rig.meter.sample();
    EXPECT_EQ(rig.reads, 2);
}

TEST(ProcessorMeter, ComparesWithTheReadingAboutASecondOld) {
    MeterRig rig;
    // Two seconds of a busy machine, then one second of an idle one, sampled as a recording does.
    for (int i = 0; i < 8; ++i) {
        rig.meter.sample();
        rig.pass(250ms, 0.0);
    }
    for (int i = 0; i < 4; ++i) {
        rig.meter.sample();
        rig.pass(250ms, 1.0);
    }
    auto free = rig.meter.free_now();
    ASSERT_TRUE(free);
    EXPECT_DOUBLE_EQ(*free, 4.0);  // the last second only
}

TEST(ProcessorMeter, UsesAShorterWindowOnlyDownToAFifthOfASecond) {
    MeterRig rig;
    rig.meter.sample();
    rig.pass(100ms, 0.5);
    EXPECT_EQ(rig.meter.free_now(), std::nullopt);  // too young to compare with
    rig.pass(300ms, 0.5);
    auto free = rig.meter.free_now();  // against the reading 0.4 s old, not the one just taken
    ASSERT_TRUE(free);
    EXPECT_DOUBLE_EQ(*free, 2.0);
}

TEST(ProcessorMeter, StaleOrMissingReadingsGiveNoAnswer) {
    MeterRig rig;
    EXPECT_EQ(rig.meter.free_now(), std::nullopt);  // nothing to compare with
    rig.pass(11s, 1.0);
    EXPECT_EQ(rig.meter.free_now(), std::nullopt);  // the last reading is older than ten seconds
    rig.pass(1s, 1.0);
    EXPECT_TRUE(rig.meter.free_now());
    rig.readable = false;
    rig.pass(1s, 1.0);
    rig.meter.sample();
    EXPECT_EQ(rig.meter.free_now(), std::nullopt);  // the system gives none
}

}  // namespace
}  // namespace murel::whisper
