#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "platform/Memory.hh"

namespace platform {

void* mapHugePages(size_t bytes, Faulting faulting) {
    // Mapped one huge page too long, then trimmed to the aligned part: transparent huge pages
    // back only aligned ranges.
    void* reserved =
        mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    const uintptr_t start = (uintptr_t(reserved) + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
    const size_t before = start - uintptr_t(reserved);
    if (before > 0) munmap(reserved, before);
    munmap(reinterpret_cast<void*>(start + bytes), kHugePageBytes - before);
    void* at = reinterpret_cast<void*>(start);
    // Without transparent huge pages this fails, and the memory is served in small pages.
    madvise(at, bytes, MADV_HUGEPAGE);
    // Where asked, faulted in now, as whole huge pages, rather than page by page on the receive path.
    if (faulting == Faulting::now) std::memset(at, 0, bytes);
    return at;
}

void unmapHugePages(void* at, size_t bytes) {
    if (at != nullptr) munmap(at, bytes);
}

}  // namespace platform
