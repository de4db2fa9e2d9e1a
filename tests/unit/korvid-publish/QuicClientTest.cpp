// The pure pieces of the publisher's QUIC client: the record framing, the send buffer that keeps
// stream bytes until they are acknowledged, the grouping of datagrams into GSO batches, and the
// bounded queue behind QuicClient::sendPacket. The network side is tested end to end against the
// server elsewhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../../tools/korvid-publish/QuicClient.hh"

namespace {

using Bytes = std::vector<uint8_t>;
using publish::ByteSpan;
using publish::GsoBatcher;
using publish::StreamSendBuffer;

// The unsent bytes of buffer, joined.
Bytes unsentBytes(const StreamSendBuffer& buffer) {
    // The buffer is a ring, so its unsent bytes lie in one piece or, across the end, in two.
    // Reading them consumes nothing: they stay unsent until markSent.
    ByteSpan spans[2];
    const size_t count = buffer.unsent(spans);
    Bytes joined;
    for (size_t i = 0; i < count; ++i)
        joined.insert(joined.end(), spans[i].data, spans[i].data + spans[i].size);
    return joined;
}

// Counts up from first and wraps after 255, so bytes that are lost, swapped or moved show in a
// comparison.
Bytes pattern(size_t size, uint8_t first) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(first + i);
    return bytes;
}

TEST(PublishQuicRecordTest, HeaderIsTheLengthLittleEndian) {
    struct Row {
        const char* name;
        size_t size;
        Bytes expected;
    };
    // 1400 is 0x0578 and is stored as 0x78, 0x05; 1498 is 0x05DA.
    const Row rows[] = {
        {"one byte", 1, {0x01, 0x00}},          {"low byte only", 0xFF, {0xFF, 0x00}},
        {"both bytes", 0x0102, {0x02, 0x01}},   {"largest RTP packet", 1400, {0x78, 0x05}},
        {"largest record", 1498, {0xDA, 0x05}},
    };
    for (const Row& row : rows) {
        uint8_t header[publish::kQuicRecordHeaderSize];
        publish::storeQuicRecordHeader(header, row.size);
        // The whole array is compared with two expected bytes, which also fixes the header size at
        // two.
        EXPECT_EQ(Bytes(header, header + sizeof header), row.expected) << row.name;
    }
}

TEST(PublishStreamSendBufferTest, RecordIsHeaderThenPacket) {
    StreamSendBuffer buffer(64);
    const Bytes packet = {0x80, 0x60, 0x12, 0x34, 0xAA};
    ASSERT_TRUE(buffer.appendRecord(packet.data(), packet.size()));
    const Bytes expected = {
        0x05, 0x00,                    // length 5, little-endian
        0x80, 0x60, 0x12, 0x34, 0xAA,  // the packet as it was
    };
    EXPECT_EQ(unsentBytes(buffer), expected);
    // Offsets count bytes of the stream, headers included: 2 + 5.
    EXPECT_EQ(buffer.endOffset(), 7u);
    EXPECT_EQ(buffer.heldBytes(), 7u);
}

TEST(PublishStreamSendBufferTest, RecordsFollowEachOtherWithNothingBetween) {
    StreamSendBuffer buffer(64);
    const Bytes first = {1, 2, 3};
    const Bytes second = {4};
    ASSERT_TRUE(buffer.appendRecord(first.data(), first.size()));
    ASSERT_TRUE(buffer.appendRecord(second.data(), second.size()));
    const Bytes expected = {0x03, 0x00, 1, 2, 3, 0x01, 0x00, 4};
    EXPECT_EQ(unsentBytes(buffer), expected);
}

TEST(PublishStreamSendBufferTest, RefusesEmptyAndOversizedPackets) {
    StreamSendBuffer buffer(4096);
    // The same bytes serve all three calls with different sizes, so the size alone decides the
    // result.
    const Bytes large(publish::kMaxQuicRecordPayload + 1, 0x55);
    EXPECT_FALSE(buffer.appendRecord(large.data(), 0)) << "empty";
    EXPECT_FALSE(buffer.appendRecord(large.data(), large.size())) << "one byte over the record limit";
    EXPECT_EQ(buffer.heldBytes(), 0u);
    EXPECT_TRUE(buffer.appendRecord(large.data(), publish::kMaxQuicRecordPayload)) << "at the limit";
    EXPECT_EQ(buffer.heldBytes(), publish::kMaxQuicRecordPayload + 2);
}

TEST(PublishStreamSendBufferTest, FullBufferRefusesWholeRecordsOnly) {
    StreamSendBuffer buffer(10);
    const Bytes packet = pattern(4, 0x10);
    ASSERT_TRUE(buffer.appendRecord(packet.data(), 4));  // 6 bytes
    EXPECT_FALSE(buffer.appendRecord(packet.data(), 3)) << "5 bytes do not fit in 4";
    // A record kept in part would have a header that promises more bytes than follow, and the
    // receiver would then misread the records after it.
    EXPECT_EQ(buffer.heldBytes(), 6u) << "nothing of a refused record is kept";
    EXPECT_TRUE(buffer.appendRecord(packet.data(), 2)) << "exactly the 4 bytes left";
    EXPECT_EQ(buffer.freeBytes(), 0u);
}

TEST(PublishStreamSendBufferTest, SentBytesStayHeldUntilAcknowledged) {
    StreamSendBuffer buffer(10);
    const Bytes packet = pattern(4, 0x10);
    ASSERT_TRUE(buffer.appendRecord(packet.data(), 4));
    // markSent takes a number of bytes, whereas acknowledge takes an offset in the stream; both
    // are 6 here because the stream starts at 0.
    buffer.markSent(6);
    EXPECT_EQ(buffer.unsentBytes(), 0u);
    // The bytes may have to be sent again if a datagram is lost, so sending alone frees nothing.
    EXPECT_EQ(buffer.heldBytes(), 6u);
    EXPECT_FALSE(buffer.appendRecord(packet.data(), 4)) << "sent but unacknowledged bytes still take room";
    buffer.acknowledge(6);
    EXPECT_EQ(buffer.heldBytes(), 0u);
    EXPECT_TRUE(buffer.appendRecord(packet.data(), 4));
}

TEST(PublishStreamSendBufferTest, UnsentBytesWrapAroundTheRingInTwoSpans) {
    StreamSendBuffer buffer(8);
    const Bytes first = pattern(4, 0x10);  // record of 6 bytes at positions 0..5
    ASSERT_TRUE(buffer.appendRecord(first.data(), first.size()));
    buffer.markSent(6);
    // The ring is now empty, but writing goes on at position 6 and does not return to 0. That
    // makes the next record wrap, with even its two header bytes ending exactly at the edge.
    buffer.acknowledge(6);
    const Bytes second = pattern(3, 0x20);  // record of 5 bytes at positions 6, 7, 0, 1, 2
    ASSERT_TRUE(buffer.appendRecord(second.data(), second.size()));
    ByteSpan spans[2];
    ASSERT_EQ(buffer.unsent(spans), 2u);
    EXPECT_EQ(spans[0].size, 2u);
    EXPECT_EQ(spans[1].size, 3u);
    const Bytes expected = {0x03, 0x00, 0x20, 0x21, 0x22};
    EXPECT_EQ(unsentBytes(buffer), expected);
    // Part of it sent: the rest starts inside the second span.
    buffer.markSent(3);
    ASSERT_EQ(buffer.unsent(spans), 1u);
    EXPECT_EQ(Bytes(spans[0].data, spans[0].data + spans[0].size), (Bytes{0x21, 0x22}));
}

TEST(PublishStreamSendBufferTest, AcknowledgementsOnlyMoveForwardAndNeverPastTheSentBytes) {
    struct Row {
        const char* name;
        uint64_t acknowledged;
        uint64_t expected;
    };
    const Row rows[] = {
        {"before what is acknowledged", 2, 4},
        {"at what is acknowledged", 4, 4},
        {"inside the sent bytes", 6, 6},
        {"past the sent bytes", 20, 8},
    };
    // Each row starts with 12 bytes queued, 8 sent and 4 acknowledged. The result is the given
    // offset held between 4 and 8: 2 stays at 4, and 20 stops at 8, not at the 12 queued, because
    // bytes that were not sent cannot have arrived.
    for (const Row& row : rows) {
        StreamSendBuffer buffer(32);
        const Bytes packet = pattern(10, 0);
        ASSERT_TRUE(buffer.appendRecord(packet.data(), packet.size()));  // 12 bytes
        buffer.markSent(8);
        buffer.acknowledge(4);
        buffer.acknowledge(row.acknowledged);
        EXPECT_EQ(buffer.ackedOffset(), row.expected) << row.name;
        EXPECT_EQ(buffer.sentOffset(), 8u) << row.name;
    }
}

TEST(PublishStreamSendBufferTest, MarkSentStopsAtTheQueuedBytes) {
    StreamSendBuffer buffer(16);
    const Bytes packet = pattern(2, 0);
    ASSERT_TRUE(buffer.appendRecord(packet.data(), packet.size()));
    // Just 2 + 2 bytes are queued, so the sent offset stops at 4 and cannot run ahead of the data.
    buffer.markSent(100);
    EXPECT_EQ(buffer.sentOffset(), 4u);
    EXPECT_EQ(buffer.unsentBytes(), 0u);
}

// The stack keeps pointers to the bytes it sent until they are acknowledged: appending into the
// room that an acknowledgement freed must leave the unacknowledged ones where they are.
TEST(PublishStreamSendBufferTest, AppendingNeverOverwritesUnacknowledgedBytes) {
    StreamSendBuffer buffer(12);
    const Bytes first = pattern(10, 0x30);
    ASSERT_TRUE(buffer.appendRecord(first.data(), first.size()));  // 12 bytes: the ring is full
    ByteSpan spans[2];
    ASSERT_EQ(buffer.unsent(spans), 1u);
    const ByteSpan sent = spans[0];
    // The span points into the ring itself, so without a copy the later comparison would hold the
    // ring against itself.
    const Bytes sentCopy(sent.data, sent.data + sent.size);
    buffer.markSent(sent.size);
    buffer.acknowledge(4);  // positions 0..3 free again
    const Bytes second = pattern(2, 0x90);
    // This record needs 2 + 2 bytes and fills precisely the four positions that were freed.
    ASSERT_TRUE(buffer.appendRecord(second.data(), second.size()));
    EXPECT_FALSE(buffer.appendRecord(second.data(), 1)) << "no room beyond the acknowledged bytes";
    // The first four bytes are left out, as the new record has rightly replaced them.
    EXPECT_EQ(Bytes(sent.data + 4, sent.data + sent.size), Bytes(sentCopy.begin() + 4, sentCopy.end()));
    EXPECT_EQ(unsentBytes(buffer), (Bytes{0x02, 0x00, 0x90, 0x91}));
}

// A long run through a small ring: the bytes handed out are the stream, in order, however the
// ring wraps.
TEST(PublishStreamSendBufferTest, ManyRecordsThroughASmallRingComeOutAsTheStream) {
    StreamSendBuffer buffer(1000);
    Bytes expectedStream;
    Bytes stream;
    for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1 to 400 in a scattered order: 1, 38, 75 and so on. The largest record
        // takes 402 bytes, so it fits the ring once enough is acknowledged and the retry loop
        // ends.
        const Bytes packet = pattern(1 + size_t(i * 37) % 400, uint8_t(i));
        while (!buffer.appendRecord(packet.data(), packet.size())) {
            // Hand out and acknowledge the oldest bytes, as the stack would, then retry.
            ByteSpan spans[2];
            // Stops the test if the buffer refuses a record with nothing left to hand out;
            // otherwise the loop would never end.
            ASSERT_GT(buffer.unsent(spans), 0u);
            // Just the first span is taken in each pass. When the data wraps, the second span
            // becomes the first one of the next pass.
            stream.insert(stream.end(), spans[0].data, spans[0].data + spans[0].size);
            buffer.markSent(spans[0].size);
            buffer.acknowledge(buffer.sentOffset());
        }
        // The header is written out by hand, low byte first, so the expected stream does not
        // depend on the code under test.
        expectedStream.push_back(uint8_t(packet.size()));
        expectedStream.push_back(uint8_t(packet.size() >> 8));
        expectedStream.insert(expectedStream.end(), packet.begin(), packet.end());
    }
    // The last records were never forced out, so they are still unsent in the ring.
    const Bytes rest = unsentBytes(buffer);
    stream.insert(stream.end(), rest.begin(), rest.end());
    EXPECT_EQ(stream, expectedStream);
}

// With GSO the kernel cuts one large buffer into datagrams of a single segment size, and just the
// last may be shorter. accepts asks whether a datagram may join and add puts it in, so callers ask
// first. Here 1452 + 1452 + 100 gives 3004 bytes, and the segment size stays that of the first
// datagram.
TEST(PublishGsoBatcherTest, EqualDatagramsShareABatchAndAShorterOneClosesIt) {
    GsoBatcher batcher(64, 65000);
    EXPECT_TRUE(batcher.accepts(1452)) << "an empty batch takes anything";
    batcher.add(1452);
    EXPECT_TRUE(batcher.accepts(1452));
    batcher.add(1452);
    EXPECT_FALSE(batcher.accepts(1500)) << "a longer datagram needs a batch of its own";
    EXPECT_TRUE(batcher.accepts(100));
    batcher.add(100);
    EXPECT_FALSE(batcher.accepts(100)) << "only the last segment may be shorter";
    EXPECT_FALSE(batcher.accepts(1452));
    EXPECT_EQ(batcher.segments(), 3u);
    EXPECT_EQ(batcher.bytes(), 3004u);
    EXPECT_EQ(batcher.segmentSize(), 1452u);
    batcher.clear();
    EXPECT_EQ(batcher.segments(), 0u);
    // Clearing must also forget the segment size and the closed state, or the longer datagram
    // would still be refused.
    EXPECT_TRUE(batcher.accepts(1500));
}

TEST(PublishGsoBatcherTest, StopsAtTheSegmentAndByteLimits) {
    GsoBatcher bySegments(3, 65000);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(bySegments.accepts(1200));
        bySegments.add(1200);
    }
    EXPECT_FALSE(bySegments.accepts(1200)) << "three segments at most";

    // The byte limit is inclusive: 2400 + 600 reaches 3000 exactly and is accepted.
    GsoBatcher byBytes(64, 3000);
    byBytes.add(1200);
    byBytes.add(1200);
    EXPECT_FALSE(byBytes.accepts(1200)) << "3600 bytes are over the limit";
    EXPECT_TRUE(byBytes.accepts(600)) << "3000 bytes are not";

    GsoBatcher single(1, 65000);
    single.add(1200);
    EXPECT_FALSE(single.accepts(1200)) << "without GSO every datagram is a batch";
}

TEST(PublishQuicClientTest, SendPacketQueuesUntilTheBoundAndRefusesBeyondIt) {
    publish::QuicClientConfig config;
    // Room for three records of 1000 bytes with their two-byte headers, 3006 in all. Counting
    // packet bytes alone would make the bound wrong by six.
    config.sendBufferBytes = 3 * (2 + 1000);
    publish::QuicClient client(config);
    const Bytes packet(1000, 0x42);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.sendPacket(packet.data(), packet.size())) << i;
    EXPECT_EQ(client.queuedBytes(), 3006u);
    // Nothing has been connected, so all that is queued is also unsent.
    EXPECT_EQ(client.unsentBytes(), 3006u);
    EXPECT_FALSE(client.sendPacket(packet.data(), packet.size())) << "the queue is full";
    EXPECT_FALSE(client.failed()) << "a full queue is no connection error";
    EXPECT_EQ(client.counters().recordsQueued, 3u);
    EXPECT_EQ(client.counters().recordsRefused, 1u);
    EXPECT_FALSE(client.sendPacket(packet.data(), 0)) << "empty";
    EXPECT_EQ(client.counters().recordsRefused, 1u) << "an invalid packet is not counted as refused";
}

TEST(PublishQuicClientTest, NothingIsTakenAfterFinish) {
    publish::QuicClient client;
    const Bytes packet(100, 0x42);
    ASSERT_TRUE(client.sendPacket(packet.data(), packet.size()));
    // Finishing succeeds although a packet is still queued; it closes the stream to new packets.
    ASSERT_TRUE(client.finish());
    EXPECT_FALSE(client.sendPacket(packet.data(), packet.size()));
    EXPECT_FALSE(client.allAcknowledged()) << "no FIN has gone out";
}

TEST(PublishQuicClientTest, UnconnectedClientHasNoSocketNoTimerAndCannotMigrate) {
    publish::QuicClient client;
    EXPECT_EQ(client.fd(), -1);
    // The largest value stands for no timer, so an earliest-deadline comparison needs no special
    // case.
    EXPECT_EQ(client.nextTimerAt(), UINT64_MAX);
    EXPECT_FALSE(client.handshakeConfirmed());
    // Before a connection exists these three calls report success, so an event loop can make them
    // without checking the state first.
    EXPECT_TRUE(client.processInput());
    EXPECT_TRUE(client.handleTimer());
    EXPECT_TRUE(client.flush());
    std::string error;
    // Unlike those calls, migrating needs a connection, so it fails and must give a reason.
    EXPECT_FALSE(client.migrate(error));
    EXPECT_FALSE(error.empty());
    client.close();
    client.close();  // twice is harmless
}

}  // namespace
