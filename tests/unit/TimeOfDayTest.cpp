/*
 * Compares timeOfDay() with two platform clocks: it must lie less than two seconds from the system
 * clock, not step back over 10000 calls in a row, and advance between two calls by no more than
 * the monotonic clock did around them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/TimeOfDay.hh"
#include "platform/Clock.hh"

namespace {

TEST(TimeOfDayTest, FollowsTheSystemClockAndNeverGoesBack) {
    int64_t seconds = 0;
    int64_t microseconds = 0;
    platform::systemClock(seconds, microseconds);
    TimeOfDay first = timeOfDay();
    EXPECT_LT(std::llabs((long long)(first.seconds - seconds)), 2);

    TimeOfDay previous = first;
    for (int i = 0; i < 10000; ++i) {
        TimeOfDay now = timeOfDay();
        ASSERT_GE(now.microseconds, 0);
        ASSERT_LT(now.microseconds, 1000000);
        ASSERT_GE(now.totalMicroseconds(), previous.totalMicroseconds());
        previous = now;
    }
}

TEST(TimeOfDayTest, AdvancesWithTheMonotonicClock) {
    uint64_t monotonicStart = platform::monotonicMicros();
    TimeOfDay start = timeOfDay();
    platform::sleepMicros(20000);
    TimeOfDay end = timeOfDay();
    // Read after `end`, as monotonicStart is read before `start`, so this span encloses the other
    // one and the upper bound holds.
    uint64_t monotonicElapsed = platform::monotonicMicros() - monotonicStart;
    uint64_t elapsed = end.totalMicroseconds() - start.totalMicroseconds();
    EXPECT_GE(elapsed, 20000u);
    EXPECT_LE(elapsed, monotonicElapsed);
}

}  // namespace
