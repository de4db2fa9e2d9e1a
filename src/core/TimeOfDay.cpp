#include "core/TimeOfDay.hh"

#include "core/SystemClock.hh"

TimeOfDay timeOfDay() {
    // The type is known here, so this is a direct call.
    return SystemClock().timeOfDay();
}

TimeOfDay timeOfDayAt(uint64_t monotonicMicros) {
    return SystemClock::timeOfDayAt(monotonicMicros);
}
