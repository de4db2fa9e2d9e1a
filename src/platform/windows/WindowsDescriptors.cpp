// Sockets are kernel handles on Windows, limited only by memory: there is no table to run out of.
#include "platform/Descriptors.hh"

namespace platform {

size_t descriptorLimit() {
    return 0;
}

size_t openDescriptorCount() {
    return 0;
}

}  // namespace platform
