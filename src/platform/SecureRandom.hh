// The operating system's secure random source (BCryptGenRandom / getrandom).
#pragma once

#include <cstddef>

namespace platform {

// Fills out with size random bytes; false when the source failed.
bool secureRandomBytes(void* out, size_t size);

}  // namespace platform
