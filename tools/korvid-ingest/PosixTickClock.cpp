// The library's tick on POSIX systems is CLOCK_MONOTONIC, which is steady_clock in libstdc++.
#include <chrono>

#include "TickClock.hh"

uint32_t tickClockMs() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count());
}
