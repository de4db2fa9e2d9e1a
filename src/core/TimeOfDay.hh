// Seconds and microseconds since 1970: the system clock read once, then advanced by the monotonic
// clock, so that the value never goes backwards.
#pragma once

#include <cstdint>

struct TimeOfDay {
    int64_t seconds;
    int64_t microseconds;  // 0..999999
    uint64_t totalMicroseconds() const { return uint64_t(seconds) * 1000000u + uint64_t(microseconds); }
};

TimeOfDay timeOfDay();
