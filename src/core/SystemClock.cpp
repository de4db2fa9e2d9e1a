#include "core/SystemClock.hh"

#include "platform/Clock.hh"

namespace {

// The system clock at the first reading, paired with the monotonic clock at that moment. Later
// readings add the monotonic time elapsed, so a system clock step never shows.
struct ClockBase {
    int64_t systemMicros;
    uint64_t monotonicMicros;
};

ClockBase readClockBase() {
    int64_t seconds = 0;
    int64_t microseconds = 0;
    platform::systemClock(seconds, microseconds);
    return ClockBase{seconds * 1000000 + microseconds, platform::monotonicMicros()};
}

}  // namespace

uint64_t SystemClock::nowMicros() const {
    return platform::monotonicMicros();
}

TimeOfDay SystemClock::timeOfDay() const {
    return timeOfDayAt(platform::monotonicMicros());
}

TimeOfDay SystemClock::timeOfDayAt(uint64_t monotonicMicros) {
    static const ClockBase base = readClockBase();  // initialised once, thread-safe
    int64_t at = base.systemMicros + int64_t(monotonicMicros - base.monotonicMicros);
    return TimeOfDay::fromTotalMicroseconds(uint64_t(at));
}
