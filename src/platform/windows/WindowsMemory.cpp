// Large pages need the lock-pages privilege, which hosts do not hold: none here.
#include "platform/Memory.hh"

namespace platform {

void* mapHugePages(size_t, Faulting) {
    return nullptr;
}

void unmapHugePages(void*, size_t) {}

}  // namespace platform
