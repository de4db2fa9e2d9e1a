// The peer's write path against a stream that takes or refuses whole writes, as the QUIC layer's
// stream does at its buffered-bytes limit.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "NetTestSupport.hh"
#include "RTPTestSupport.hh"
#include "net/Groupsock.hh"
#include "quic/QuicPeer.hh"

namespace {

using rtptest::Bytes;
using rtptest::concat;
using rtptest::filler;

// Builds the expected wire form, low length byte first: a packet of 300 bytes starts with 0x2C,
// 0x01. It holds for sizes up to 65535.
Bytes frame(const Bytes& packet) {
    return concat({{uint8_t(packet.size() & 0xFF), uint8_t(packet.size() >> 8)}, packet});
}

class FakeStream : public net::QuartcStreamInterface {
public:
    int64_t stream_id() const override { return 0; }
    uint64_t bytes_buffered() const override { return 0; }
    void SetDelegate(Delegate*) override {}
    bool Write(const net::RefCountedPtr<net::IOBuffer>* buffers, const size_t* lengths, size_t count,
               const WriteParameters& parameters) override {
        // Counted before the refusal check, so writeCalls tells whether the peer tried at all,
        // even when nothing was taken.
        ++writeCalls;
        EXPECT_EQ(count, 1u);
        EXPECT_FALSE(parameters.fin);
        // Refusing before the loop keeps the write all or nothing: a refused frame leaves no bytes
        // in taken and no reference in held.
        if (refusing) return false;
        for (size_t i = 0; i < count; ++i) {
            rtptest::append(taken, Bytes(buffers[i]->data(), buffers[i]->data() + lengths[i]));
            if (holding) held.push_back(buffers[i]);
        }
        return true;
    }

    bool refusing = false;
    bool holding = false;  // keep references, as a send buffer does until the peer acknowledges
    int writeCalls = 0;
    Bytes taken;
    std::vector<net::RefCountedPtr<net::IOBuffer>> held;
};

class TestPeer : public Rtsp::QuicPeer {
public:
    using QuicPeer::QuicPeer;
    using QuicPeer::setStream;
};

class QuicPeerTest : public ::testing::Test {
protected:
    bool write(const Bytes& packet) { return peer_->write(packet.data(), unsigned(packet.size())); }

    nettest::TestEnvironment environment_;
    Groupsock socket_{environment_.env(), nettest::loopbackAddress(), 0, 255};
    FakeStream stream_;
    // Declared last, so it is destroyed first, before the stream, socket and environment it was
    // given.
    std::unique_ptr<TestPeer> peer_ = std::make_unique<TestPeer>(environment_.env(), socket_);
};

TEST_F(QuicPeerTest, StartsWithAFactoryAndNoDelegate) {
    EXPECT_TRUE(peer_->hasFactory());
    EXPECT_EQ(peer_->delegate(), nullptr);
}

TEST_F(QuicPeerTest, WriteSendsTheLittleEndianLengthThenThePacket) {
    peer_->setStream(&stream_);
    const Bytes packet = filler(100, 0x80);
    EXPECT_TRUE(write(packet));
    EXPECT_EQ(stream_.writeCalls, 1);
    EXPECT_EQ(stream_.taken, concat({{0x64, 0x00}, packet}));
}

TEST_F(QuicPeerTest, RefusedFramesWaitInOrderAndNoneIsLost) {
    peer_->setStream(&stream_);
    const Bytes first = filler(10, 1);
    const Bytes second = filler(300, 2);
    const Bytes third = filler(1498, 3);
    stream_.refusing = true;
    // False means "not sent yet" here: the peer keeps the frame and offers it again ahead of later
    // ones.
    EXPECT_FALSE(write(first));
    EXPECT_FALSE(write(second));
    EXPECT_TRUE(stream_.taken.empty());

    stream_.refusing = false;
    // One call drains the backlog: the two waiting frames go out first, then this one, each in its
    // own stream write, because FakeStream expects one buffer per call.
    EXPECT_TRUE(write(third));
    EXPECT_EQ(stream_.taken, concat({frame(first), frame(second), frame(third)}));
    // The queue is empty again: the next write sends only its own frame.
    stream_.taken.clear();
    EXPECT_TRUE(write(first));
    EXPECT_EQ(stream_.taken, frame(first));
}

TEST_F(QuicPeerTest, UnsendableWritesQueueNothing) {
    const Bytes packet = filler(20);
    EXPECT_FALSE(write(packet));  // no stream yet
    peer_->setStream(&stream_);
    EXPECT_FALSE(peer_->write(packet.data(), 0));
    // One byte more than 0xFFFF, the largest value two length bytes can hold.
    const Bytes tooLong = filler(0x10000);
    EXPECT_FALSE(write(tooLong));  // the length field cannot carry it
    EXPECT_EQ(stream_.writeCalls, 0);

    // If any rejected write had been queued, its frame would appear in front of this one.
    EXPECT_TRUE(write(packet));
    EXPECT_EQ(stream_.taken, frame(packet));
}

TEST_F(QuicPeerTest, SteadyWritesReuseTheirStorage) {
    peer_->setStream(&stream_);
    stream_.holding = true;
    // The largest write comes first, so its block is big enough for the 150-byte packets that
    // follow.
    ASSERT_TRUE(write(filler(200)));
    const char* storage = stream_.held.back()->data();
    for (int i = 0; i < 10; ++i) {
        // Dropping the reference returns the block to the cache; were it still held, the next
        // write would need a different block and the pointer comparison would fail.
        stream_.held.clear();  // acknowledged
        ASSERT_TRUE(write(filler(150)));
        EXPECT_EQ(stream_.held.back()->data(), storage);
    }
}

TEST_F(QuicPeerTest, BuffersTheStreamHoldsOutliveThePeer) {
    peer_->setStream(&stream_);
    stream_.holding = true;
    const Bytes packet = filler(64, 9);
    ASSERT_TRUE(write(packet));
    ASSERT_TRUE(write(packet));
    peer_.reset();
    ASSERT_EQ(stream_.held.size(), 2u);
    // 66 is the 64-byte packet plus its two length bytes, read after the peer is gone and through
    // the stream's reference alone.
    EXPECT_EQ(Bytes(stream_.held[0]->data(), stream_.held[0]->data() + 66), frame(packet));
    stream_.held.clear();
}

}  // namespace
