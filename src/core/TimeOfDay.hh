// Seconds and microseconds since 1970, as a clock reads them (core/Clock.hh).
#pragma once

#include <cstdint>

struct TimeOfDay {
    int64_t seconds;
    int64_t microseconds;  // 0..999999
    uint64_t totalMicroseconds() const { return uint64_t(seconds) * 1000000u + uint64_t(microseconds); }
    static constexpr TimeOfDay fromTotalMicroseconds(uint64_t micros) {
        return TimeOfDay{int64_t(micros / 1000000u), int64_t(micros % 1000000u)};
    }
};

// The system clock's time of day: read once, then advanced by the monotonic clock, so that it never
// goes backwards. Code whose timing tests steer reads its scheduler's clock instead.
TimeOfDay timeOfDay();
