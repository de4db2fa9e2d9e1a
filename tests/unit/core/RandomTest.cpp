/*
 * Checks the seeded generator for repeatable sequences and full bit coverage, and the secure one
 * for variation. The seed is state shared between calls, so draws() seeds again before each
 * sequence it collects.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/Random.hh"

namespace {

std::vector<long> draws(uint32_t seed, int count) {
    our_srandom(seed);
    std::vector<long> values;
    for (int i = 0; i < count; ++i) values.push_back(our_random());
    return values;
}

TEST(RandomTest, SeedDecidesTheSequence) {
    EXPECT_EQ(draws(12345, 50), draws(12345, 50));
    EXPECT_NE(draws(12345, 50), draws(12346, 50));
    // These seeds differ only in their top bit, which must therefore count too.
    EXPECT_NE(draws(0, 50), draws(1u << 31, 50));
}

TEST(RandomTest, ValuesCoverTheirWholeWidth) {
    our_srandom(7);
    long anyBits = 0;
    long allBits = 0x7FFFFFFF;
    for (int i = 0; i < 256; ++i) {
        long value = our_random();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 0x7FFFFFFF);
        // The OR collects bits that were 1 at least once and the AND keeps bits that were 1 every
        // time, so a stuck bit shows up in one of them.
        anyBits |= value;
        allBits &= value;
    }
    EXPECT_EQ(anyBits, 0x7FFFFFFF);
    EXPECT_EQ(allBits, 0);

    uint32_t any32 = 0;
    uint32_t all32 = ~0u;
    for (int i = 0; i < 256; ++i) {
        uint32_t value = our_random32();
        any32 |= value;
        all32 &= value;
    }
    EXPECT_EQ(any32, ~0u);
    EXPECT_EQ(all32, 0u);
}

TEST(RandomTest, SecureValuesVary) {
    uint32_t first = secureRandom32();
    bool varied = false;
    // A single repeat could be chance, so up to 8 further draws may supply the difference.
    for (int i = 0; i < 8 && !varied; ++i) varied = secureRandom32() != first;
    EXPECT_TRUE(varied);
}

}  // namespace
