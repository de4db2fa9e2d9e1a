// The performance counter for the monotonic clock, the multimedia timer's tick for the host's
// clock (the clock hosts compare frame timestamps with), the precise system time for the wall
// clock.
#include <windows.h>
// timeapi.h needs the types of windows.h.
#include <timeapi.h>

#include "platform/Clock.hh"

namespace platform {

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeAt1970 = 116444736000000000ull;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ull;

uint64_t performanceFrequency() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return uint64_t(value.QuadPart);
    }();
    return frequency;
}

}  // namespace

uint64_t monotonicMicros() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const uint64_t ticks = uint64_t(counter.QuadPart);
    const uint64_t frequency = performanceFrequency();
    // Whole seconds and the rest apart, so that ticks * 1000000 cannot overflow.
    return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

void systemClock(int64_t& seconds, int64_t& microseconds) {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const uint64_t units = (uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) - kFileTimeAt1970;
    seconds = int64_t(units / kFileTimeUnitsPerSecond);
    microseconds = int64_t(units % kFileTimeUnitsPerSecond / 10u);
}

uint32_t tickMillis() {
    return timeGetTime();
}

// Sleep() counts whole milliseconds and usually wakes only at the next scheduler tick (up to
// 15.6 ms), far too coarse for the few microseconds that a datagram write pauses: waits below a
// millisecond spin on the performance counter instead.
void sleepMicros(unsigned microseconds) {
    if (microseconds >= 1000) {
        Sleep(DWORD((microseconds + 999) / 1000));
        return;
    }
    const uint64_t end = monotonicMicros() + microseconds;
    while (monotonicMicros() < end) YieldProcessor();
}

}  // namespace platform
