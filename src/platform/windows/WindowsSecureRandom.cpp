// The system's preferred random generator through BCryptGenRandom, which needs no algorithm handle.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <cstdint>

#include "platform/SecureRandom.hh"

namespace platform {

bool secureRandomBytes(void* out, size_t size) {
    auto* bytes = static_cast<uint8_t*>(out);
    // BCryptGenRandom takes a 32-bit count; larger requests go in pieces.
    constexpr size_t kMaxPiece = 0x7fffffff;
    while (size > 0) {
        const size_t piece = size < kMaxPiece ? size : kMaxPiece;
        if (BCryptGenRandom(nullptr, bytes, ULONG(piece), BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return false;
        bytes += piece;
        size -= piece;
    }
    return true;
}

}  // namespace platform
