// The time an event loop runs on: a monotonic reading for its timers and the time of day for the
// stamps and clock pings it makes. Production loops use the system clock; tests build a loop on a
// ManualClock and move its time on themselves.
#pragma once

#include <cstdint>

#include "core/TimeOfDay.hh"

class Clock {
public:
    virtual ~Clock() = default;

    // Microseconds that never go backwards (arbitrary origin).
    virtual uint64_t nowMicros() const = 0;
    // Seconds and microseconds since 1970; advances with nowMicros.
    virtual TimeOfDay timeOfDay() const = 0;
    // False for a clock that moves only when told: waiting in real time brings no timer closer.
    virtual bool advancesByItself() const = 0;

    // The process's system clock.
    static const Clock& system();
};
