/*
 * Checks that timeOfDay() agrees with the system clock, does not run backwards and advances with
 * the monotonic clock, and that TimeOfDay splits a microsecond count into seconds and a remainder
 * and joins them again. The clock tests depend on the order of their readings, since one reading
 * serves as the limit for another. The conversion tests are tables, each row checked in both
 * directions.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/SystemClock.hh"
#include "core/TimeOfDay.hh"
#include "platform/Clock.hh"

namespace {

TEST(TimeOfDayTest, FollowsTheSystemClockAndNeverGoesBack) {
    int64_t seconds = 0;
    int64_t microseconds = 0;
    platform::systemClock(seconds, microseconds);
    TimeOfDay first = timeOfDay();
    // The clocks are read one after the other, so a second boundary may fall between the readings;
    // a difference of 1 is accepted.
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
    // The monotonic readings enclose the timeOfDay() readings, so the inner span cannot exceed the
    // outer one. The sleep lies inside both and sets the lower limit of 20000.
    uint64_t monotonicStart = platform::monotonicMicros();
    TimeOfDay start = timeOfDay();
    platform::sleepMicros(20000);
    TimeOfDay end = timeOfDay();
    uint64_t monotonicElapsed = platform::monotonicMicros() - monotonicStart;
    uint64_t elapsed = end.totalMicroseconds() - start.totalMicroseconds();
    EXPECT_GE(elapsed, 20000u);
    EXPECT_LE(elapsed, monotonicElapsed);
}

TEST(TimeOfDayTest, IsTheSystemClocksReading) {
    const Clock& system = Clock::system();
    EXPECT_TRUE(system.advancesByItself());
    const TimeOfDay before = timeOfDay();
    // Read between two calls of timeOfDay(), so it has to lie between their results if both use
    // the same clock.
    const TimeOfDay reading = system.timeOfDay();
    const TimeOfDay after = timeOfDay();
    EXPECT_LE(before.totalMicroseconds(), reading.totalMicroseconds());
    EXPECT_LE(reading.totalMicroseconds(), after.totalMicroseconds());
    // The subtraction is unsigned: a step backwards would wrap to a huge value and fail here as
    // well.
    EXPECT_LT(after.totalMicroseconds() - before.totalMicroseconds(), 1000000u);
}

TEST(TimeOfDayTest, SplitsMicrosecondsIntoSecondsAndTheRest) {
    struct Case {
        const char* name;
        uint64_t micros;
        int64_t seconds;
        int64_t microseconds;
    };
    const Case cases[] = {
        {"zero", 0, 0, 0},
        {"just under a second", 999999, 0, 999999},
        {"a whole second", 1000000, 1, 0},
        {"a date", 1767225600123456u, 1767225600, 123456},
    };
    for (const Case& c : cases) {
        const TimeOfDay split = TimeOfDay::fromTotalMicroseconds(c.micros);
        EXPECT_EQ(split.seconds, c.seconds) << c.name;
        EXPECT_EQ(split.microseconds, c.microseconds) << c.name;
        EXPECT_EQ(split.totalMicroseconds(), c.micros) << c.name;
    }
}

// Shifted times may fall before 1970: the remainder stays in 0..999999 and the seconds go negative.
TEST(TimeOfDayTest, SignedMicrosecondsKeepTheRestPositive) {
    struct Case {
        const char* name;
        int64_t micros;
        int64_t seconds;
        int64_t microseconds;
    };
    // The last row shows the rounding. Plain division of -1500000 would give -1 and a rest of
    // -500000; rounding down gives -2 and 500000, and -2000000 + 500000 is -1500000 again.
    const Case cases[] = {
        {"zero", 0, 0, 0},
        {"a date", 1767225600123456, 1767225600, 123456},
        {"one microsecond before", -1, -1, 999999},
        {"a whole second before", -1000000, -1, 0},
        {"a second and a half before", -1500000, -2, 500000},
    };
    for (const Case& c : cases) {
        const TimeOfDay split = TimeOfDay::fromSignedMicroseconds(c.micros);
        EXPECT_EQ(split.seconds, c.seconds) << c.name;
        EXPECT_EQ(split.microseconds, c.microseconds) << c.name;
        EXPECT_EQ(split.signedMicroseconds(), c.micros) << c.name;
    }
}

}  // namespace
