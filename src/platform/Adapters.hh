// The physical-adapter walk: the first usable IPv4 address of a physical wired or wireless
// network adapter, loopback and software adapters excluded.
#pragma once

#include <cstddef>

namespace platform {

// True with the dotted address in out; false when no usable address was found.
bool findPhysicalAdapterAddress(char* out, size_t capacity);

}  // namespace platform
