/*
 * Checks that a hand-driven clock moves its running count and its time of day together, and only
 * when told to.
 */
#include "core/ManualClock.hh"

#include <gtest/gtest.h>

namespace {

TEST(ManualClockTest, StandsStillUntilAdvancedThenMovesBothReadingsAlike) {
    ManualClock clock(TimeOfDay{1767225600, 999999});
    EXPECT_EQ(clock.nowMicros(), 0u);
    EXPECT_EQ(clock.nowMicros(), 0u);
    EXPECT_FALSE(clock.advancesByItself());

    // 999999 + 1 microseconds carries into the next second and leaves a remainder of 0.
    clock.advance(1);
    EXPECT_EQ(clock.nowMicros(), 1u);
    const TimeOfDay carried = clock.timeOfDay();
    EXPECT_EQ(carried.seconds, 1767225601);
    EXPECT_EQ(carried.microseconds, 0);

    clock.advance(40000000);
    EXPECT_EQ(clock.nowMicros(), 40000001u);
    EXPECT_EQ(clock.timeOfDay().totalMicroseconds(), 1767225641000000u);
}

}  // namespace
