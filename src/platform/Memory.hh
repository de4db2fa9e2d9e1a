// Memory straight from the system, for pools that carve it themselves.
#pragma once

#include <cstddef>

namespace platform {

// The size in which mapHugePages hands memory out.
constexpr size_t kHugePageBytes = size_t(2) << 20;

// When the pages of a mapping are faulted in: all at once, so that no later use takes a fault, or
// each at its first touch, so that an area too large to zero in one go stalls nobody now.
enum class Faulting { now, atFirstTouch };

// bytes (a multiple of kHugePageBytes), aligned to kHugePageBytes, zeroed and backed by huge pages
// where the system grants them: memory touched all over then takes a few TLB entries instead of one
// per 4 KB. Null where the system has no such pages for a process (Windows without its privilege)
// or mapping fails.
void* mapHugePages(size_t bytes, Faulting faulting = Faulting::now);
void unmapHugePages(void* at, size_t bytes);

}  // namespace platform
