/*
 * Fills blocks from the pool with byte patterns and reads them back to show that no two overlap,
 * and releases blocks to see which later request gets them. Each block is released with the size
 * it was allocated with. The two tests that rely on reuse are skipped when pooled() is false,
 * since operator new promises no such reuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/SmallObjectPool.hh"

namespace {

struct Block {
    unsigned char* bytes;
    size_t size;
    unsigned char pattern;
};

// Sizes on both sides of every class boundary, and past the largest pooled size.
std::vector<size_t> boundarySizes() {
    std::vector<size_t> sizes = {1, 8, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025};
    for (size_t power = 2048; power <= 2 * SmallObjectPool::kMaxPooledSize; power *= 2) {
        sizes.push_back(power - 1);
        sizes.push_back(power);
        sizes.push_back(power + 1);
    }
    return sizes;
}

TEST(SmallObjectPoolTest, EveryBlockHoldsItsWholeSizeWithoutTouchingAnother) {
    std::vector<Block> blocks;
    unsigned char pattern = 1;
    // Nothing is released until all three rounds are done, so the blocks are live together and an
    // overlap would overwrite another block's pattern.
    for (int round = 0; round < 3; ++round) {
        for (size_t size : boundarySizes()) {
            auto* bytes = static_cast<unsigned char*>(SmallObjectPool::allocate(size));
            std::memset(bytes, pattern, size);
            blocks.push_back({bytes, size, pattern});
            // Cycles through 1 to 250: after 250 comes 250 % 250 + 1 = 1. Zero is left out, so
            // zeroed memory cannot pass for a filled block.
            pattern = uint8_t(pattern % 250 + 1);
        }
    }
    for (const Block& block : blocks) {
        const bool intact = std::all_of(block.bytes, block.bytes + block.size,
                                        [&](unsigned char b) { return b == block.pattern; });
        EXPECT_TRUE(intact) << "block of " << block.size << " bytes";
        SmallObjectPool::release(block.bytes, block.size);
    }
}

TEST(SmallObjectPoolTest, PooledBlocksStartOnCacheLinesAndAreReusedBySize) {
    if (!SmallObjectPool::pooled()) GTEST_SKIP() << "blocks come from operator new here";
    void* first = SmallObjectPool::allocate(600);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
    SmallObjectPool::release(first, 600);
    // Any size of the same class takes the block back; another class does not.
    void* other = SmallObjectPool::allocate(200);
    // 600 and 577 share a class. Asking for 200 first gives the wrong class a chance to take the
    // freed block before this request does.
    void* again = SmallObjectPool::allocate(577);
    EXPECT_NE(other, first);
    EXPECT_EQ(again, first);
    SmallObjectPool::release(other, 200);
    SmallObjectPool::release(again, 577);
}

class Base : public PoolAllocated {
public:
    // Being virtual, it makes delete through a Base pointer hand the deallocation function the
    // size of the object's real type.
    virtual ~Base() = default;
    uint64_t head = 0x1111;
};

class Derived : public Base {
public:
    // Makes Derived larger than 900 bytes, so that it falls in a different size class from the
    // small Base.
    unsigned char tail[900] = {};
};

TEST(SmallObjectPoolTest, AnObjectDeletedThroughItsBaseGoesBackWithItsOwnSize) {
    if (!SmallObjectPool::pooled()) GTEST_SKIP() << "blocks come from operator new here";
    Base* derived = new Derived;
    void* block = derived;
    delete derived;
    // The Derived-sized class holds the block now, not the Base-sized one.
    void* sameClass = SmallObjectPool::allocate(sizeof(Derived));
    EXPECT_EQ(sameClass, block);
    SmallObjectPool::release(sameClass, sizeof(Derived));
}

TEST(SmallObjectPoolTest, ThreadsAllocatingAndReleasingAtOnceNeverShareABlock) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed; they are read only after the joins.
    std::vector<int> corrupted(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &corrupted] {
            // The four threads use 64, 164, 264 and 364 bytes, and fill their blocks with 1, 2, 3
            // and 4, so a foreign write shows up as a wrong value.
            const size_t size = 64 + size_t(t) * 100;
            std::vector<unsigned char*> held;
            for (int round = 0; round < kRounds; ++round) {
                auto* bytes = static_cast<unsigned char*>(SmallObjectPool::allocate(size));
                std::memset(bytes, t + 1, size);
                held.push_back(bytes);
                // Gathers 16 blocks before checking them, which leaves time for other threads to
                // write. 2000 rounds make exactly 125 batches, so the release after the loop has
                // work only if these numbers change.
                if (held.size() < 16) continue;
                for (unsigned char* block : held) {
                    if (std::any_of(block, block + size, [t](unsigned char b) { return b != t + 1; }))
                        ++corrupted[size_t(t)];
                    SmallObjectPool::release(block, size);
                }
                held.clear();
            }
            for (unsigned char* block : held) SmallObjectPool::release(block, size);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(corrupted[size_t(t)], 0) << "thread " << t;
}

}  // namespace
