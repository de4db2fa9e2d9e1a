/*
 * Holds the process's one system clock, built on first use.
 */
#include "core/Clock.hh"

#include "core/SystemClock.hh"

const Clock& Clock::system() {
    static const SystemClock clock;
    return clock;
}
