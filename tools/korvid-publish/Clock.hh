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

}  // namespace publish
