// Clocks and sleeping.
#pragma once

#include <cstdint>

namespace platform {

// Microseconds on a clock that never goes backwards (arbitrary origin).
uint64_t monotonicMicros();
// The system clock: seconds and microseconds since 1970.
void systemClock(int64_t& seconds, int64_t& microseconds);
// The host's tick clock: milliseconds since system start, truncated to 32 bits.
uint32_t tickMillis();
void sleepMicros(unsigned microseconds);

}  // namespace platform
