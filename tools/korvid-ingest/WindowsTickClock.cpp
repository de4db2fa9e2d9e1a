// The library's tick on Windows is timeGetTime; steady_clock runs on the performance counter,
// whose origin need not be the same.
#include <windows.h>
// timeapi.h needs the types of windows.h.
#include <timeapi.h>

#include "TickClock.hh"

uint32_t tickClockMs() {
    return timeGetTime();
}
