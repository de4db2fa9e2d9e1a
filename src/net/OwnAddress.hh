// This host's own IPv4 address, for the texts the server hands out (its URL, the measure
// server's address).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/UsageEnvironment.hh"

// The first usable IPv4 address of a physical wired or wireless adapter, as dotted text. False
// when none was found; the caller then falls back to ownHostAddress.
bool findAdapterAddress(char* out, size_t capacity);

// Determined once per process by a multicast loop-back probe, else from the host name; network
// byte order, 0 when none could be found. A failure is remembered for a minute, during which the
// answer is 0 at once, with no probe and no message; then the next call tries again. probed (when
// given) tells whether this call ran the probe. The first good answer seeds the pseudo-random
// generator.
uint32_t ownHostAddress(UsageEnvironment& env, bool* probed = nullptr);
