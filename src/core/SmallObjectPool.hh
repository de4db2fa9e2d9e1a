// The memory of the objects that every packet reaches (media objects, their statistics, socket
// descriptors), packed together on huge pages. A track's receive state is spread over a few
// objects, and with thousands of tracks their scattered 4 KB pages outgrow the TLB: a page walk on
// nearly every packet. Blocks start on cache lines and are reused by size; the pages stay with the
// process. Where the system maps no such pages for a process (Windows), and under AddressSanitizer
// (whose checks need its own allocator), every block comes from the global operator new instead.
#pragma once

#include <cstddef>

class SmallObjectPool {
public:
    // Larger blocks always come from the global operator new.
    static constexpr size_t kMaxPooledSize = 65536;

    // Thread-safe; throws std::bad_alloc as operator new does.
    static void* allocate(size_t size);
    // size as given to allocate.
    static void release(void* block, size_t size) noexcept;
    // Whether blocks come from the pool's huge pages here, rather than from operator new.
    static bool pooled();
};

// Gives a class (and every class derived from it) the pool's operator new and delete. The size
// reaches delete through the virtual destructor of a polymorphic class, so a class whose objects
// are deleted through a base pointer needs one.
class PoolAllocated {
public:
    static void* operator new(size_t size) { return SmallObjectPool::allocate(size); }
    static void operator delete(void* block, size_t size) noexcept { SmallObjectPool::release(block, size); }
};
