// The process's descriptor table: how many descriptors it may hold and how many it holds now.
#pragma once

#include <cstddef>

namespace platform {

// The limit on open descriptors in force for the process; 0 where there is none to speak of.
size_t descriptorLimit();
// The descriptors open in the process now (counted, so not cheap); 0 where that cannot be known.
size_t openDescriptorCount();

}  // namespace platform
