// The kernel's random source through getrandom.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "platform/SecureRandom.hh"

namespace platform {

bool secureRandomBytes(void* out, size_t size) {
    auto* bytes = static_cast<uint8_t*>(out);
    size_t filled = 0;
    // Large requests may come back short, and a signal may interrupt the call before the pool
    // is ready; both are retried.
    while (filled < size) {
        ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += size_t(got);
    }
    return true;
}

}  // namespace platform
