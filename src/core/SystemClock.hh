// The platform's clocks: the monotonic clock, and the system clock read once and then advanced by
// the monotonic clock, so that the time of day never goes backwards.
#pragma once

#include "core/Clock.hh"

class SystemClock final : public Clock {
public:
    uint64_t nowMicros() const override;
    TimeOfDay timeOfDay() const override;
    bool advancesByItself() const override { return true; }
    // The time of day when the platform's monotonic clock read monotonicMicros.
    static TimeOfDay timeOfDayAt(uint64_t monotonicMicros);
};
