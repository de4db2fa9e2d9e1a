/*
 * Checks how a buffer frames a packet and how its storage circulates through a shared cache map.
 * Construction takes a fitting block out of the map when one is idle, and dropping the last
 * reference puts the block back, so cache->size() counts idle blocks and not those in use. A
 * buffer also shares ownership of the map, which therefore lives on until the buffer has returned
 * its storage.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "RTPTestSupport.hh"
#include "quic/QuicIOBuffer.hh"

namespace {

using rtptest::Bytes;
using rtptest::filler;
using Rtsp::QuicIOBuffer;
using Rtsp::QuicIOBufferCacheMap;

Bytes contentOf(const QuicIOBuffer& buffer) {
    return Bytes(buffer.data(), buffer.data() + buffer.size());
}

TEST(QuicIOBufferTest, HoldsTheLittleEndianLengthThenThePacket) {
    auto cache = std::make_shared<QuicIOBufferCacheMap>();
    const Bytes packet = filler(0x1234, 7);
    net::RefCountedPtr<QuicIOBuffer> buffer(new QuicIOBuffer(cache, packet.data(), unsigned(packet.size())));
    // The 0x1234 packet bytes plus two length bytes make 0x1236; the unequal halves of the length
    // would expose a swapped byte order.
    EXPECT_EQ(buffer->size(), 0x1236);
    Bytes expected = {0x34, 0x12};
    rtptest::append(expected, packet);
    EXPECT_EQ(contentOf(*buffer), expected);
}

TEST(QuicIOBufferTest, GivesItsStorageBackWhenTheLastReferenceGoes) {
    auto cache = std::make_shared<QuicIOBufferCacheMap>();
    const Bytes packet = filler(100);
    net::RefCountedPtr<QuicIOBuffer> first(new QuicIOBuffer(cache, packet.data(), unsigned(packet.size())));
    net::RefCountedPtr<QuicIOBuffer> stillHeld = first;
    const char* storage = first->data();
    // The stillHeld reference keeps the block in use, so nothing may return to the map yet.
    first.reset();
    EXPECT_EQ(cache->size(), 0u);
    stillHeld.reset();
    ASSERT_EQ(cache->size(), 1u);

    // A smaller frame fits into the same storage.
    net::RefCountedPtr<QuicIOBuffer> second(new QuicIOBuffer(cache, packet.data(), 50));
    EXPECT_EQ(second->data(), storage);
    EXPECT_EQ(second->size(), 52);
    EXPECT_EQ(cache->size(), 0u);
}

// The QUIC layer may hold a buffer after the peer and its cache share are gone.
TEST(QuicIOBufferTest, KeepsItsCacheAliveUntilItGoes) {
    auto cache = std::make_shared<QuicIOBufferCacheMap>();
    std::weak_ptr<QuicIOBufferCacheMap> watched = cache;
    const Bytes packet = filler(10);
    net::RefCountedPtr<QuicIOBuffer> buffer(new QuicIOBuffer(cache, packet.data(), unsigned(packet.size())));
    cache.reset();
    EXPECT_FALSE(watched.expired());
    buffer.reset();
    EXPECT_TRUE(watched.expired());
}

}  // namespace
