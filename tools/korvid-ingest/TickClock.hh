// The clock that the library stamps frames on: the system tick in milliseconds, cut to 32 bits.
#pragma once

#include <cstdint>

uint32_t tickClockMs();
