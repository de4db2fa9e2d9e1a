/*
 * Serves small blocks by size class, recycling released ones before cutting new ones from a mapped
 * page. A request is rounded up to its class; the class's free list is tried first, then the
 * unused tail of the current page, then a fresh page. One mutex guards the lists and the page
 * cursor. Larger sizes, or a process without a pool, go to the global operator new, and release
 * repeats the same test to find where a block came from.
 */
#include "core/SmallObjectPool.hh"

#include <mutex>
#include <new>

#include "platform/Memory.hh"

namespace {

constexpr size_t kLineBytes = 64;
// Blocks up to 1 KB come in steps of a cache line, larger ones in powers of two.
constexpr unsigned kLineClasses = 16;
constexpr size_t kLargestLineClass = kLineClasses * kLineBytes;
constexpr unsigned kClassCount = kLineClasses + 6;
static_assert(kLargestLineClass << (kClassCount - kLineClasses) == SmallObjectPool::kMaxPooledSize);

// Rounds up to a class index: 64 bytes give 0, 65 give 1 and 1024 give 15. Above that the loop
// doubles from 2048, so 1025 gives 16 and 65536 gives 21, the last index of free_.
unsigned classOf(size_t size) {
    if (size <= kLargestLineClass) return size == 0 ? 0 : unsigned((size - 1) / kLineBytes);
    unsigned sizeClass = kLineClasses;
    for (size_t block = 2 * kLargestLineClass; block < size; block *= 2) ++sizeClass;
    return sizeClass;
}

size_t blockSizeOf(unsigned sizeClass) {
    if (sizeClass < kLineClasses) return (sizeClass + 1) * kLineBytes;
    return (2 * kLargestLineClass) << (sizeClass - kLineClasses);
}

// The link is written into the released block itself, so a free list needs no memory of its own.
struct FreeBlock {
    FreeBlock* next;
};

class Pool {
public:
    void* allocate(size_t size) {
        const unsigned sizeClass = classOf(size);
        std::lock_guard<std::mutex> lock(mutex_);
        if (FreeBlock* block = free_[sizeClass]) {
            free_[sizeClass] = block->next;
            return block;
        }
        return carve(blockSizeOf(sizeClass));
    }

    void release(void* block, size_t size) {
        // The size must fall in the class it was allocated with, or a later allocate would hand
        // out a block that is too short.
        const unsigned sizeClass = classOf(size);
        std::lock_guard<std::mutex> lock(mutex_);
        auto* freed = static_cast<FreeBlock*>(block);
        freed->next = free_[sizeClass];
        free_[sizeClass] = freed;
    }

    // Decided once, before the first block: blocks of both kinds must never mix.
    bool usable() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_ != nullptr || refill();
    }

private:
    void* carve(size_t blockSize) {
        // What is left of a page too small for the block stays unused.
        if (left_ < blockSize && !refill()) throw std::bad_alloc();
        void* block = next_;
        next_ += blockSize;
        left_ -= blockSize;
        return block;
    }

    bool refill() {
        void* pages = platform::mapHugePages(platform::kHugePageBytes);
        if (pages == nullptr) return false;
        // The previous page's address is dropped here; its blocks live on only with their users
        // and in the free lists.
        next_ = static_cast<unsigned char*>(pages);
        left_ = platform::kHugePageBytes;
        return true;
    }

    std::mutex mutex_;
    FreeBlock* free_[kClassCount] = {};
    unsigned char* next_ = nullptr;
    size_t left_ = 0;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolWanted = false;
#else
constexpr bool kPoolWanted = true;
#endif

// Never destroyed: objects may still be released while the process exits.
Pool* pool() {
    static Pool* const instance = [] {
        auto* made = new Pool;
        if (kPoolWanted && made->usable()) return made;
        delete made;
        return static_cast<Pool*>(nullptr);
    }();
    return instance;
}

}  // namespace

void* SmallObjectPool::allocate(size_t size) {
    Pool* shared = size <= kMaxPooledSize ? pool() : nullptr;
    return shared != nullptr ? shared->allocate(size) : ::operator new(size);
}

bool SmallObjectPool::pooled() {
    return pool() != nullptr;
}

void SmallObjectPool::release(void* block, size_t size) noexcept {
    if (block == nullptr) return;
    Pool* shared = size <= kMaxPooledSize ? pool() : nullptr;
    if (shared != nullptr) {
        shared->release(block, size);
    } else {
        ::operator delete(block);
    }
}
