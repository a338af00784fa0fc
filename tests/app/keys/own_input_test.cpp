/*
 * Tests the record of the program's own key events. Each announcement of a keycode and direction
 * is consumed by exactly one matching take, counts stack, and an entry expires after
 * OWN_KEY_EXPIRY. The *_at variants take the time explicitly, so expiry is tested without waiting.
 * The record is shared state, so the fixture clears it before and after each test.
 */
#include "app/keys/own_input.h"

#include <gtest/gtest.h>

#include <chrono>

namespace murel::app::keys {
namespace {

using namespace std::chrono_literals;
using detail::announce_own_key_at;
using detail::take_own_key_at;

class OwnInput : public ::testing::Test {
protected:
    void SetUp() override { detail::clear_own_keys(); }
    void TearDown() override { detail::clear_own_keys(); }
    // Each test's times are offsets from this single instant.
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
};

TEST_F(OwnInput, AnnouncedEventIsOursExactlyOnce) {
    announce_own_key_at(55, true, t0);
    announce_own_key_at(55, false, t0);
    EXPECT_FALSE(take_own_key_at(56, true, t0)) << "another key is the user's";
    EXPECT_TRUE(take_own_key_at(55, true, t0));
    EXPECT_FALSE(take_own_key_at(55, true, t0)) << "the announcement is consumed";
    EXPECT_TRUE(take_own_key_at(55, false, t0));
    EXPECT_FALSE(take_own_key_at(55, false, t0));
}

TEST_F(OwnInput, DirectionMatters) {
    announce_own_key_at(37, true, t0);
    EXPECT_FALSE(take_own_key_at(37, false, t0));
    EXPECT_TRUE(take_own_key_at(37, true, t0));
}

TEST_F(OwnInput, RepeatedAnnouncementsCountEachEvent) {
    for (int i = 0; i < 3; ++i) announce_own_key_at(38, true, t0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(take_own_key_at(38, true, t0 + 10ms)) << i;
    EXPECT_FALSE(take_own_key_at(38, true, t0 + 10ms));
}

// The bound is inclusive: a take at exactly announcement + OWN_KEY_EXPIRY still matches, and 1 ms
// later it does not.
TEST_F(OwnInput, LostEventExpiresSoTheUsersKeyCountsAgain) {
    announce_own_key_at(105, true, t0);  // its event never arrives
    EXPECT_FALSE(take_own_key_at(105, true, t0 + OWN_KEY_EXPIRY + 1ms));
    announce_own_key_at(105, true, t0 + 3s);
    EXPECT_TRUE(take_own_key_at(105, true, t0 + 3s + OWN_KEY_EXPIRY)) << "still fresh at the bound";
}

// An unmatched entry for one keycode does not stop a later entry for another from matching, and
// the older one still matches while within the bound.
TEST_F(OwnInput, LostEventDoesNotBlockLaterOnes) {
    announce_own_key_at(10, true, t0);  // lost
    announce_own_key_at(11, true, t0);
    EXPECT_TRUE(take_own_key_at(11, true, t0 + 1ms));
    EXPECT_TRUE(take_own_key_at(10, true, t0 + 1ms)) << "a late event is still recognised within the bound";
}

// The wrappers without a time argument read the real clock and behave as the *_at forms do.
TEST_F(OwnInput, RealClockPath) {
    announce_own_key(200, true);
    EXPECT_TRUE(take_own_key(200, true));
    EXPECT_FALSE(take_own_key(200, true));
}

}  // namespace
}  // namespace murel::app::keys
