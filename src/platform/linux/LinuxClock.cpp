// CLOCK_MONOTONIC for the monotonic and tick clocks, CLOCK_REALTIME for the system clock.
#include <time.h>

#include <cerrno>

#include "platform/Clock.hh"

namespace platform {

namespace {

timespec readClock(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return now;
}

}  // namespace

uint64_t monotonicMicros() {
    timespec now = readClock(CLOCK_MONOTONIC);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

void systemClock(int64_t& seconds, int64_t& microseconds) {
    timespec now = readClock(CLOCK_REALTIME);
    seconds = int64_t(now.tv_sec);
    microseconds = int64_t(now.tv_nsec) / 1000;
}

uint32_t tickMillis() {
    timespec now = readClock(CLOCK_MONOTONIC);
    return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}

void sleepMicros(unsigned microseconds) {
    timespec remaining{};
    remaining.tv_sec = microseconds / 1000000u;
    remaining.tv_nsec = long(microseconds % 1000000u) * 1000L;
    // A signal cuts nanosleep short; sleep on for what is left.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
