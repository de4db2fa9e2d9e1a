// The library's pseudo-random generator (a seeded additive generator, not for secrets) and the
// operating system's secure source for values that must not be guessed.
#pragma once

#include <cstdint>

void our_srandom(uint32_t seed);
// 31-bit values.
long our_random();
uint32_t our_random32();
// A value from the operating system's secure random source.
uint32_t secureRandom32();
