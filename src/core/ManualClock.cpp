/*
 * Derives both readings from one atomic count of advanced microseconds, so the time of day moves
 * in step with nowMicros.
 */
#include "core/ManualClock.hh"

ManualClock::ManualClock(TimeOfDay start) : startMicros_(start.totalMicroseconds()) {}

uint64_t ManualClock::nowMicros() const {
    return elapsedMicros_.load();
}

TimeOfDay ManualClock::timeOfDay() const {
    return TimeOfDay::fromTotalMicroseconds(startMicros_ + elapsedMicros_.load());
}

void ManualClock::advance(uint64_t micros) {
    elapsedMicros_.fetch_add(micros);
}
