/*
 * Gives ngtcp2 a malloc-style allocator over operator new, with each block's size stored in front
 * of it so that reallocateBlock knows how much to copy.
 */
#include "quic/net/NgtcpMemory.hh"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace net {

namespace {

// Each block carries its size in front, as realloc needs it; the header keeps malloc's alignment.
constexpr size_t kHeaderSize = alignof(std::max_align_t);

void* allocateBlock(size_t size, void* /*userData*/) {
    // The nothrow form is needed because ngtcp2 is C code that expects null, not an exception,
    // when memory runs out.
    auto* block = static_cast<unsigned char*>(::operator new(kHeaderSize + size, std::nothrow));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kHeaderSize;
}

unsigned char* headerOf(void* memory) {
    return static_cast<unsigned char*>(memory) - kHeaderSize;
}

void freeBlock(void* memory, void* /*userData*/) {
    if (memory != nullptr) ::operator delete(headerOf(memory));
}

void* allocateZeroed(size_t count, size_t size, void* userData) {
    // Without this test count * size could wrap and yield a block smaller than asked for.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* memory = allocateBlock(count * size, userData);
    if (memory != nullptr) std::memset(memory, 0, count * size);
    return memory;
}

void* reallocateBlock(void* memory, size_t size, void* userData) {
    if (memory == nullptr) return allocateBlock(size, userData);
    size_t oldSize;
    std::memcpy(&oldSize, headerOf(memory), sizeof oldSize);
    void* resized = allocateBlock(size, userData);
    // On failure the old block stays valid, as with realloc. Otherwise growing 100 bytes to 200
    // copies 100, and shrinking 200 to 50 copies 50.
    if (resized == nullptr) return nullptr;
    std::memcpy(resized, memory, oldSize < size ? oldSize : size);
    freeBlock(memory, userData);
    return resized;
}

const ngtcp2_mem kMemory = {nullptr, allocateBlock, freeBlock, allocateZeroed, reallocateBlock};

}  // namespace

const ngtcp2_mem* ngtcpMemory() {
    return &kMemory;
}

}  // namespace net
