/*
 * Checks how an RTP source orders, drops, times and delivers packets, using an H.264 source as the
 * concrete type. Most tests pass packets straight to handleIncomingPacket() and read what reached
 * a collecting sink; the last ones send them through a UDP socket or a stream socket instead. Test
 * units carry their own sequence number, so the delivered order can be read back from the frames.
 * Only the tests that wait for a timer or a socket run the event loop; in the others delivery
 * happens within the call that feeds the packet.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "NetTestSupport.hh"
#include "RTPTestSupport.hh"
#include "media/H264VideoRTPSource.hh"
#include "media/MultiFramedRTPSource.hh"
#include "net/Groupsock.hh"

namespace {

using rtptest::Bytes;
using rtptest::concat;
using rtptest::rtpPacket;

// ---- Reordering and delivery -------------------------------------------------------------

class MultiFramedRTPSourceTest : public ::testing::Test {
protected:
    using SourcePtr = std::unique_ptr<H264VideoRTPSource, rtptest::MediumCloser>;

    // Without a socket the source gets its packets only through feed() or handleIncomingPacket().
    // The source lives in source_, so a second call closes the first one.
    H264VideoRTPSource& makeSource(Groupsock* socket = nullptr) {
        source_.reset(H264VideoRTPSource::createNew(environment_.env(), socket, 96));
        return *source_;
    }
    // Packets already waiting in the source may be delivered before this returns, since
    // startPlaying() asks for a frame at once.
    rtptest::CollectingSink* startSink(MultiFramedRTPSource& source) {
        sink_.reset(rtptest::CollectingSink::createNew(environment_.env()));
        sink_->startPlaying(source, nullptr, nullptr);
        return sink_.get();
    }
    // A single NAL unit packet whose unit names its sequence number.
    static Bytes unitPacket(uint16_t seq, uint8_t payloadType = 96) {
        // Each sequence number gets its own timestamp and the marker, so every packet is a
        // complete frame of its own.
        return rtpPacket({seq, 3000u * seq, true, payloadType}, unitFor(seq));
    }
    // High byte first: sequence 258 gives 0x41 0x01 0x02. The 0x41 is a NAL header of type 1,
    // which travels as a plain single unit.
    static Bytes unitFor(uint16_t seq) { return {0x41, uint8_t(seq >> 8), uint8_t(seq)}; }
    static void feed(MultiFramedRTPSource& source, const Bytes& packet) {
        source.handleIncomingPacket(packet.data(), unsigned(packet.size()));
    }
    // Reads bytes 1 and 2 of each frame, so it works only when all frames came from unitFor(); the
    // two-byte units of the aggregation test have no byte 2.
    std::vector<uint16_t> deliveredSequence() const {
        std::vector<uint16_t> seqs;
        for (const rtptest::Frame& frame : sink_->frames)
            seqs.push_back(uint16_t(frame.bytes[1] << 8 | frame.bytes[2]));
        return seqs;
    }

    // In this order: the sink goes before its source, the source before its socket, all before
    // the environment.
    rtptest::MediaEnvironment environment_;
    std::unique_ptr<Groupsock> socket_;
    SourcePtr source_;
    std::unique_ptr<rtptest::CollectingSink, rtptest::MediumCloser> sink_;
};

struct OrderCase {
    std::string name;
    std::vector<uint16_t> arrivals;
    std::vector<uint16_t> delivered;
};

class ReorderingTest : public MultiFramedRTPSourceTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ReorderingTest, ReleasesInSequenceOrder) {
    H264VideoRTPSource& source = makeSource();
    // 3,000,000 microseconds, far longer than the test runs, so a gap is closed by arrivals alone
    // and never by time.
    source.setPacketReorderingThresholdTime(3000000);
    startSink(source);
    for (uint16_t seq : GetParam().arrivals) feed(source, unitPacket(seq));
    EXPECT_EQ(deliveredSequence(), GetParam().delivered);
}

// In WrapAt65535, 0 arrives ahead of 65535 and is still held as the later one.
// GapHoldsBackWhatFollows ends with 3 and 4 undelivered, because 2 never comes. A lone 100 after
// 30000 is dropped, but once 101 follows it both are delivered, 100 included.
INSTANTIATE_TEST_SUITE_P(
    Orders, ReorderingTest,
    ::testing::Values(OrderCase{"InOrder", {1, 2, 3}, {1, 2, 3}},
                      OrderCase{"SwappedPair", {1, 3, 2, 4}, {1, 2, 3, 4}},
                      OrderCase{"DuplicateDropped", {1, 2, 2, 3, 3}, {1, 2, 3}},
                      OrderCase{"DuplicateWhileHeldBack", {1, 3, 3, 2}, {1, 2, 3}},
                      OrderCase{"OlderThanReleasedDropped", {5, 6, 4, 7}, {5, 6, 7}},
                      OrderCase{"WrapAt65535", {65534, 0, 65535, 1}, {65534, 65535, 0, 1}},
                      OrderCase{"GapHoldsBackWhatFollows", {1, 3, 4}, {1}},
                      // Two in a row far behind: the sender started a new sequence.
                      OrderCase{
                          "RestartedSequence", {30000, 30001, 100, 101, 102}, {30000, 30001, 100, 101, 102}},
                      OrderCase{"SingleStragglerFarBehindDropped", {30000, 100, 30001}, {30000, 30001}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST_F(MultiFramedRTPSourceTest, GapIsReleasedAfterTheThresholdWithoutFurtherPackets) {
    H264VideoRTPSource& source = makeSource();
    source.setPacketReorderingThresholdTime(50000);
    rtptest::CollectingSink* sink = startSink(source);
    // Taken before the first packet, so the time measured below covers the full wait of 50 ms for
    // the gap at 2.
    auto start = std::chrono::steady_clock::now();
    feed(source, unitPacket(1));
    feed(source, unitPacket(3));
    feed(source, unitPacket(4));
    EXPECT_EQ(deliveredSequence(), (std::vector<uint16_t>{1}));

    // No packet is fed while the loop runs, so only a timer can release 3 and 4.
    ASSERT_TRUE(environment_.stepUntil([&] { return sink->frames.size() == 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(deliveredSequence(), (std::vector<uint16_t>{1, 3, 4}));
    // Delivery resumes in order; the lost packet is too late now.
    feed(source, unitPacket(2));
    feed(source, unitPacket(5));
    EXPECT_EQ(deliveredSequence(), (std::vector<uint16_t>{1, 3, 4, 5}));
}

TEST_F(MultiFramedRTPSourceTest, FullPoolGivesUpTheOldestGap) {
    H264VideoRTPSource& source = makeSource();
    source.setPacketReorderingThresholdTime(3000000);
    startSink(source);
    feed(source, unitPacket(1));
    // 2 never comes; a pool's worth of packets behind it cannot wait 3 s.
    const uint16_t last = uint16_t(3 + MultiFramedRTPSource::kPoolSlots);
    // Feeds 3 up to last, which is kPoolSlots + 1 packets and so one more than the pool can hold.
    for (uint16_t seq = 3; seq <= last; ++seq) feed(source, unitPacket(seq));
    std::vector<uint16_t> delivered = deliveredSequence();
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered.front(), 1);
    EXPECT_EQ(delivered.back(), last);
    // Packet 1 and the run from 3 to last make last - 1 frames: 2 is the only one given up.
    EXPECT_EQ(delivered.size(), size_t(last) - 1);
    // A jump far ahead does not wait behind its gap either.
    feed(source, unitPacket(uint16_t(last + 20000)));
    EXPECT_EQ(deliveredSequence().back(), uint16_t(last + 20000));
}

// Each refused packet must give its pool buffer back: far more of them than the pool holds, and the
// stream still flows.
TEST_F(MultiFramedRTPSourceTest, RefusedPacketsDoNotUseUpThePool) {
    H264VideoRTPSource& source = makeSource();
    source.setPacketReorderingThresholdTime(3000000);
    startSink(source);
    // Three bytes cannot hold the 12-byte fixed RTP header.
    const Bytes truncated = {0x80, 96, 0x00};
    uint16_t seq = 1000;
    // Sets the starting point at 999, so that 1001 in the first round leaves a gap at 1000.
    feed(source, unitPacket(seq - 1));
    for (unsigned round = 0; round < 2 * MultiFramedRTPSource::kPoolSlots; ++round) {
        feed(source, unitPacket(seq + 1));                // held behind the gap at seq
        feed(source, unitPacket(seq + 1));                // duplicate of a held packet
        feed(source, unitPacket(seq));                    // fills the gap: both go
        feed(source, unitPacket(uint16_t(seq - 5)));      // late
        feed(source, unitPacket(uint16_t(seq - 30000)));  // a straggler far behind, alone
        feed(source, unitPacket(seq, 97));                // not our payload type
        feed(source, truncated);
        // Moves past the two units delivered in this round, seq and seq + 1, so the next round
        // starts with a fresh gap.
        seq = uint16_t(seq + 2);
    }
    // Two frames per round over 2 * kPoolSlots rounds, plus the first packet, make 4 * kPoolSlots
    // + 1.
    EXPECT_EQ(sink_->frames.size(), 4u * MultiFramedRTPSource::kPoolSlots + 1);
    EXPECT_EQ(deliveredSequence().back(), uint16_t(seq - 1));
}

TEST_F(MultiFramedRTPSourceTest, PacketsWaitForAConsumerAndAggregatesResumeWhereTheyStopped) {
    H264VideoRTPSource& source = makeSource();
    const Bytes a = {0x67, 0x01}, b = {0x68, 0x02}, c = {0x65, 0x03};
    // STAP-A: a, b, c with 16-bit sizes.
    feed(source, rtpPacket({10, 0}, concat({{0x78}, {0, 2}, a, {0, 2}, b, {0, 2}, c})));
    // Both packets are in before any sink exists, so the source has to keep them until one asks.
    feed(source, unitPacket(11));

    sink_.reset(rtptest::CollectingSink::createNew(environment_.env()));
    rtptest::CollectingSink* sink = sink_.get();
    // The sink takes unit a and then stops asking, which leaves the source halfway through the
    // aggregate.
    sink->maxFrames = 1;
    sink->startPlaying(source, nullptr, nullptr);
    ASSERT_EQ(sink->frames.size(), 1u);
    sink->maxFrames = SIZE_MAX;
    // Asking again must go on with b and c from the same packet before packet 11 is opened.
    sink->resume();
    ASSERT_EQ(sink->frames.size(), 4u);
    EXPECT_EQ(sink->frames[1].bytes, b);
    EXPECT_EQ(sink->frames[2].bytes, c);
    EXPECT_EQ(sink->frames[3].bytes, unitFor(11));
}

TEST_F(MultiFramedRTPSourceTest, DropsPacketsThatAreNotOurs) {
    H264VideoRTPSource& source = makeSource();
    startSink(source);
    Bytes versionOne = unitPacket(2);
    // Changes the version in the top two bits from 2 (0x80) to 1 (0x40) and leaves the rest of the
    // packet valid.
    versionOne[0] = 0x40;
    feed(source, unitPacket(1));
    feed(source, unitPacket(2, 97));  // another payload type
    feed(source, versionOne);
    Bytes packet = unitPacket(2);
    feed(source, Bytes(packet.begin(), packet.begin() + 11));  // shorter than a header
    // The same sequence number as the refused packets: it is delivered only if none of them was
    // taken as packet 2.
    feed(source, unitPacket(2));
    EXPECT_EQ(deliveredSequence(), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(source.lastReceivedSSRC(), 0x11223344u);
    ASSERT_NE(source.receptionStatsDB().lookup(0x11223344u), nullptr);
    // Counts the two delivered packets alone, so refused ones stay out of the statistics.
    EXPECT_EQ(source.receptionStatsDB().lookup(0x11223344u)->totalNumPacketsReceived(), 2u);
}

TEST_F(MultiFramedRTPSourceTest, FramesCarryTheirPacketsPresentationTime) {
    H264VideoRTPSource& source = makeSource();
    startSink(source);
    TimeOfDay arrival = timeOfDay();
    Bytes first = rtpPacket({1, 90000}, unitFor(1));
    Bytes second = rtpPacket({2, 180000}, unitFor(2));
    source.handleIncomingPacket(first.data(), unsigned(first.size()), arrival);
    EXPECT_FALSE(source.hasBeenSynchronizedUsingRTCP());
    // 3913056000 counts seconds from 1900; less 2208988800 that is Unix time 1704067200, tied here
    // to RTP timestamp 90000. The second packet, at 180000, is 90000 ticks or 1 s later. The first
    // packet has to come before this, as the result of lookup() is used unchecked.
    source.receptionStatsDB().lookup(0x11223344u)->noteIncomingSR(3913056000u, 0, 90000);
    source.handleIncomingPacket(second.data(), unsigned(second.size()), arrival);
    ASSERT_EQ(sink_->frames.size(), 2u);
    EXPECT_EQ(rtptest::micros(sink_->frames[0].presentationTime), rtptest::micros(arrival));
    // After the sender report: its wallclock (Unix 1704067200 s) plus 1 s of timestamps.
    EXPECT_EQ(rtptest::micros(sink_->frames[1].presentationTime), int64_t(1704067201) * 1000000);
    EXPECT_TRUE(source.hasBeenSynchronizedUsingRTCP());
}

// ---- The network path --------------------------------------------------------------------

TEST_F(MultiFramedRTPSourceTest, ReadsBatchesOfDatagramsFromItsSocket) {
    // Port 0 lets the system pick a free port, which is then read back for the sender.
    socket_ = std::make_unique<Groupsock>(environment_.env(), nettest::loopbackAddress(), 0, 255);
    ASSERT_GE(socket_->socketNum(), 0);
    uint16_t port = nettest::boundPort(socket_->socketNum());
    H264VideoRTPSource& source = makeSource(socket_.get());
    rtptest::CollectingSink* sink = startSink(source);
    nettest::LoopbackPeer sender(environment_.env());

    // More than one readiness's batch, with 2 and 3 swapped.
    const unsigned count = 2 * MultiFramedRTPSource::kMaxPacketsPerRead + 5;
    for (uint16_t seq : {1, 3, 2}) ASSERT_TRUE(nettest::sendFrom(sender.sock(), port, unitPacket(seq)));
    for (uint16_t seq = 4; seq <= count; ++seq)
        ASSERT_TRUE(nettest::sendFrom(sender.sock(), port, unitPacket(seq)));
    ASSERT_TRUE(environment_.stepUntil([&] { return sink->frames.size() == count; }));
    for (uint16_t seq = 1; seq <= count; ++seq) ASSERT_EQ(deliveredSequence()[seq - 1], seq);
}

// Runs the source over a connected stream socket pair: the source reads from sockets_[0] and the
// test writes to sockets_[1].
class InterleavedSourceTest : public MultiFramedRTPSourceTest {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_), 0); }
    void TearDown() override {
        // The sink and the source have to go before the descriptors are closed; left to the
        // destructors, they would go after.
        sink_.reset();
        source_.reset();
        close(sockets_[0]);
        close(sockets_[1]);
    }
    // Writes part of an interleaved frame: '$', channel 0 and a 16-bit length ahead of the packet.
    // The range from..to counts from the '$', and a to past the end is cut to the frame's size.
    void writeFrame(const Bytes& packet, size_t from = 0, size_t to = SIZE_MAX) {
        Bytes frame = concat({{'$', 0, uint8_t(packet.size() >> 8), uint8_t(packet.size())}, packet});
        to = std::min(to, frame.size());
        ASSERT_EQ(write(sockets_[1], frame.data() + from, to - from), ssize_t(to - from));
    }

    int sockets_[2] = {-1, -1};
};

TEST_F(InterleavedSourceTest, JoinsSplitFramesAndSkipsOnesLargerThanASlot) {
    H264VideoRTPSource& source = makeSource();
    // Channel 0 has to match the channel byte that writeFrame() sends.
    source.rtpInterface().moveToTcp(sockets_[0], 0);
    rtptest::CollectingSink* sink = startSink(source);

    // The unit alone is kSlotSize + 1 bytes, so the packet cannot fit in a slot. Its payload must
    // be skipped in full, or the next '$' would not be found.
    Bytes oversized = rtpPacket({1, 0}, concat({{0x41}, Bytes(MultiFramedRTPSource::kSlotSize, 0x55)}));
    writeFrame(oversized);
    // Seven bytes are the 4-byte frame header and the first 3 bytes of the packet.
    writeFrame(unitPacket(2), 0, 7);
    // The rest is held back until the source has read the header and is waiting for payload;
    // written at once, both parts could arrive in a single read.
    ASSERT_TRUE(environment_.stepUntil([&] { return source.rtpInterface().pendingPayloadSocket() >= 0; }));
    writeFrame(unitPacket(2), 7);
    writeFrame(unitPacket(3));
    ASSERT_TRUE(environment_.stepUntil([&] { return sink->frames.size() == 2; }));
    EXPECT_EQ(deliveredSequence(), (std::vector<uint16_t>{2, 3}));
}

}  // namespace
