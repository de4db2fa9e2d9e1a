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
    // Signed, for arithmetic on times that may lie before 1970 once shifted.
    constexpr int64_t signedMicroseconds() const { return seconds * 1000000 + microseconds; }
    static constexpr TimeOfDay fromSignedMicroseconds(int64_t micros) {
        const int64_t rest = micros % 1000000;
        return rest < 0 ? TimeOfDay{micros / 1000000 - 1, rest + 1000000} : TimeOfDay{micros / 1000000, rest};
    }
};

// The system clock's time of day: read once, then advanced by the monotonic clock, so that it never
// goes backwards. Code whose timing tests steer reads its scheduler's clock instead.
TimeOfDay timeOfDay();
// The same clock's time of day when the platform's monotonic clock read monotonicMicros.
TimeOfDay timeOfDayAt(uint64_t monotonicMicros);
