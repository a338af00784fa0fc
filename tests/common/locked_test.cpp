/*
 * Checks the poisoning of Locked. A guard dropped while an exception unwinds marks the lock
 * poisoned, and the next lock still yields the value, with poisoned() true until clear_poison is
 * called. Guards dropped normally, even from four threads at once, leave the lock clean.
 */
#include "common/locked.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace murel;

TEST(Locked, GuardDroppedDuringUnwindPoisonsTheLock) {
    Locked<int> value(1);
    EXPECT_FALSE(value.is_poisoned());
    std::thread([&] {
        try {
            auto guard = value.lock();
            *guard = 2;
            // The guard is destroyed during unwinding, which is what poisons the lock.
            throw std::runtime_error("failed inside");
        } catch (const std::exception&) {
        }
    }).join();
    auto guard = value.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, 2);  // the value is still there for a caller that takes it over
    guard.clear_poison();
    EXPECT_FALSE(value.is_poisoned());
}

TEST(Locked, NormalUseNeverPoisons) {
    Locked<std::vector<int>> list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each push_back locks through a temporary guard, which is released at the end of the
            // statement.
            for (int i = 0; i < 1000; ++i) list.lock()->push_back(i);
        });
    for (auto& t : threads) t.join();
    auto guard = list.lock();
    EXPECT_FALSE(guard.poisoned());
    EXPECT_EQ(guard->size(), 4000u);
}
