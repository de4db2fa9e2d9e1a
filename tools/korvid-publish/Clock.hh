// The two clocks of the publisher: a monotonic one that paces sending and times the keep-alives,
// and the time of day that sender reports and clock echoes carry.
#pragma once

#include <cstdint>
#include <ctime>

namespace publish {

inline uint64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// Microseconds since 1970, as the server's own time of day counts them.
inline uint64_t wallclockMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// A poll() time-out that wakes at wakeAt (monotonicMicros), rounded up so that a wake-up never
// comes early and spins, and at most a second, so that a stop request is seen soon.
inline int pollTimeoutMs(uint64_t wakeAt, uint64_t now) {
    if (wakeAt <= now) return 0;
    const uint64_t ms = (wakeAt - now + 999) / 1000;
    return int(ms < 1000 ? ms : 1000);
}

}  // namespace publish
