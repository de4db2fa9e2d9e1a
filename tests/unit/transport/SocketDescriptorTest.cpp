#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "InterleavedTestSupport.hh"
#include "NetTestSupport.hh"
#include "net/Groupsock.hh"
#include "transport/InterleavedFrameParser.hh"
#include "transport/SocketDescriptor.hh"

namespace {

using namespace interleavedtest;
using nettest::TestEnvironment;

constexpr uint8_t kReadFailed = 0xFF;
constexpr uint8_t kHandedBack = 0xFE;

// One RTSP connection carrying three interleaved readers: channel 0 and channel 1 read (a track's
// RTP and RTCP), channel 2 registered by an interface that never started reading.
struct InterleavedConnection {
    explicit InterleavedConnection(UsageEnvironment& env) : env(env) {
        for (auto& owner : owners) {
            datagramSockets.push_back(std::make_unique<Groupsock>(env, nettest::loopbackAddress(), 0, 255));
            owner = makeOwner(env, datagramSockets.back().get());
        }
        for (uint8_t channel = 0; channel < 3; ++channel)
            owners[channel]->rtpInterface().moveToTcp(server(), channel);
        rtpOwner().startReading();
        rtcpOwner().startReading();
        RTPInterface::setRequestByteHandler(env, server(), RequestByteRecorder::handle, &requests);
    }

    int server() const { return sockets.server(); }
    InterfaceOwner& rtpOwner() { return *owners[0]; }
    InterfaceOwner& rtcpOwner() { return *owners[1]; }
    InterfaceOwner& idleOwner() { return *owners[2]; }
    SocketDescriptor* descriptor() { return SocketDescriptor::lookup(env, server()); }
    bool run(const std::function<bool()>& done) { return runUntil(env.taskScheduler(), done); }

    UsageEnvironment& env;
    SocketPair sockets;
    RequestByteRecorder requests;
    std::vector<std::unique_ptr<Groupsock>> datagramSockets;
    OwnerPtr owners[3];
};

class SocketDescriptorTest : public ::testing::Test {
protected:
    TestEnvironment test;
    UsageEnvironment& env = test.env();
};

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> rtpPackets;
    std::vector<Bytes> rtcpPackets;
    Bytes requestBytes;
};

TEST_F(SocketDescriptorTest, SplitsTheStreamIntoFramesAndRequestBytes) {
    const Bytes request = bytesOf("GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    // More than one read of the socket takes, with a frame bigger than a read and a reader's buffer.
    Bytes burst;
    std::vector<Bytes> burstPackets;
    for (unsigned i = 0; i < 40; ++i) {
        burstPackets.push_back(Bytes(1000, static_cast<unsigned char>(i)));
        burst = burst + frame(0, burstPackets.back());
    }
    burstPackets.push_back(patternOf(40000));
    burst = burst + frame(0, burstPackets.back()) + request + frame(1, bytesOf("end"));
    const StreamCase cases[] = {
        {"a burst of frames in one write", burst, burstPackets, {bytesOf("end")}, request},
        {"request between two frames",
         frame(0, bytesOf("rtp-1")) + request + frame(1, bytesOf("rtcp-1")),
         {bytesOf("rtp-1")},
         {bytesOf("rtcp-1")},
         request},
        {"signal bytes outside frames are dropped, inside frames kept",
         Bytes{0xFF} + bytesOf("OPTIONS") + Bytes{0xFE} + frame(1, Bytes{0xFF, 0xFE, '$', 0x00}),
         {},
         {Bytes{0xFF, 0xFE, '$', 0x00}},
         bytesOf("OPTIONS")},
        {"frame for an interface that is not reading is skipped",
         frame(2, bytesOf("skip $me")) + bytesOf("X") + frame(0, bytesOf("after")),
         {bytesOf("after")},
         {},
         bytesOf("X")},
        {"empty frame keeps the stream in step",
         frame(0, {}) + frame(0, bytesOf("next")),
         {bytesOf("next")},
         {},
         {}},
    };
    InterleavedConnection connection(env);
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        connection.rtpOwner().packets.clear();
        connection.rtcpOwner().packets.clear();
        connection.requests.bytes.clear();
        ASSERT_TRUE(connection.sockets.sendFromPeer(c.stream));
        // Every case ends with a frame, so its arrival means the whole stream was read.
        ASSERT_TRUE(connection.run([&] {
            return connection.rtpOwner().packets.size() == c.rtpPackets.size() &&
                   connection.rtcpOwner().packets.size() == c.rtcpPackets.size();
        }));
        EXPECT_EQ(connection.rtpOwner().packets, c.rtpPackets);
        EXPECT_EQ(connection.rtcpOwner().packets, c.rtcpPackets);
        EXPECT_EQ(connection.requests.bytes, c.requestBytes);
        EXPECT_TRUE(connection.idleOwner().reads.empty());
    }
}

// A frame header cut by the end of a read is kept and completed by the next read; meanwhile the
// reader waits for the socket rather than spinning on the bytes it kept.
TEST_F(SocketDescriptorTest, FrameHeaderCutBetweenReadsIsCompletedByTheNext) {
    const Bytes stream = frame(1, bytesOf("rtcp"));
    auto& scheduler = static_cast<BasicTaskScheduler&>(env.taskScheduler());
    for (size_t cut = 1; cut < InterleavedFrameParser::kHeaderSize; ++cut) {
        SCOPED_TRACE(cut);
        InterleavedConnection connection(env);
        const size_t tasksBefore = scheduler.pendingTaskCount();
        ASSERT_TRUE(connection.sockets.sendFromPeer(Bytes(stream.begin(), stream.begin() + cut)));
        for (int step = 0; step < 3; ++step) scheduler.SingleStep(1000);
        EXPECT_EQ(scheduler.pendingTaskCount(), tasksBefore);
        ASSERT_TRUE(connection.sockets.sendFromPeer(Bytes(stream.begin() + cut, stream.end())));
        ASSERT_TRUE(connection.run([&] { return connection.rtcpOwner().packets.size() == 1; }));
        EXPECT_EQ(connection.rtcpOwner().packets[0], bytesOf("rtcp"));
        EXPECT_TRUE(connection.requests.bytes.empty());
    }
}

// A busy connection takes at most 2000 steps before the other ready sockets have their turn; what
// it has already read but not parsed is taken up again without waiting for more input.
TEST_F(SocketDescriptorTest, OneReadinessHandlesAtMost2000Steps) {
    // Declared first: the connections' ends still report to it.
    std::string order;
    InterleavedConnection busy(env);
    InterleavedConnection quiet(env);
    busy.requests.onByte = [&order](uint8_t) { order += 'b'; };
    quiet.requests.onByte = [&order](uint8_t) { order += 'q'; };
    ASSERT_TRUE(busy.sockets.sendFromPeer(Bytes(2500, 'x')));
    ASSERT_TRUE(quiet.sockets.sendFromPeer(bytesOf("q")));
    ASSERT_TRUE(busy.run([&] { return order.size() == 2501; }));
    EXPECT_LE(order.find('q'), 2000u);
    EXPECT_EQ(busy.requests.bytes, Bytes(2500, 'x'));
}

// A closed connection must end the reader even when it closes in the middle of a payload, where
// only the owner's read sees the end.
TEST_F(SocketDescriptorTest, PeerCloseDestroysTheDescriptorAndSignalsFailure) {
    const struct {
        const char* name;
        Bytes stream;
        std::vector<Bytes> rtpPackets;
        Bytes requestBytes;
    } cases[] = {
        {"after a whole frame",
         frame(0, bytesOf("last")) + bytesOf("TEAR"),
         {bytesOf("last")},
         bytesOf("TEAR") + Bytes{kReadFailed}},
        {"in the middle of a payload", Bytes{'$', 0, 0, 10} + bytesOf("abc"), {}, Bytes{kReadFailed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InterleavedConnection connection(env);
        ASSERT_TRUE(connection.sockets.sendFromPeer(c.stream));
        connection.sockets.closePeer();
        ASSERT_TRUE(connection.run([&] { return connection.descriptor() == nullptr; }));
        EXPECT_EQ(connection.rtpOwner().packets, c.rtpPackets);
        EXPECT_EQ(connection.requests.bytes, c.requestBytes);
        for (auto& owner : connection.owners)
            EXPECT_FALSE(owner->rtpInterface().hasTcpOutput(connection.server()));
        EXPECT_EQ(connection.rtpOwner().rtpInterface().pendingPayloadSocket(), -1);
        EXPECT_EQ(env.groupsockPriv, nullptr);
        EXPECT_EQ(registeredSockets(env), 0u);
    }
}

TEST_F(SocketDescriptorTest, RemovingTheLastChannelHandsTheSocketBack) {
    InterleavedConnection connection(env);
    connection.rtpOwner().rtpInterface().removeTcpOutput(connection.server(), 0);
    connection.idleOwner().rtpInterface().removeTcpOutput(connection.server());
    EXPECT_NE(connection.descriptor(), nullptr);
    EXPECT_TRUE(connection.requests.bytes.empty());

    connection.rtcpOwner().rtpInterface().stopReading();
    EXPECT_EQ(connection.descriptor(), nullptr);
    EXPECT_EQ(connection.requests.bytes, Bytes{kHandedBack});
    EXPECT_EQ(env.groupsockPriv, nullptr);
    EXPECT_EQ(registeredSockets(env), 0u);

    // Without a descriptor there is nothing to set, and none is made.
    RTPInterface::setRequestByteHandler(env, connection.server(), RequestByteRecorder::handle,
                                        &connection.requests);
    EXPECT_EQ(env.groupsockPriv, nullptr);
}

// Handlers called from the read loop may end the last reader; the descriptor must outlive the
// loop (AddressSanitizer reports a use after free otherwise).
TEST_F(SocketDescriptorTest, LastChannelRemovedFromInsideTheReadLoopIsDestroyedAfterIt) {
    const struct {
        const char* name;
        Bytes stream;
        bool fromPacketHandler;
        Bytes requestBytes;
    } cases[] = {
        {"by the owner of a packet", frame(0, bytesOf("bye")) + bytesOf("rest"), true,
         bytesOf("rest") + Bytes{kHandedBack}},
        {"by the request-byte handler", bytesOf("Zrest"), false, bytesOf("Zrest") + Bytes{kHandedBack}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InterleavedConnection connection(env);
        connection.rtcpOwner().rtpInterface().removeTcpOutput(connection.server());
        connection.idleOwner().rtpInterface().removeTcpOutput(connection.server());
        if (c.fromPacketHandler) {
            connection.rtpOwner().afterPacket = [](InterfaceOwner& owner) { owner.destroyInterface(); };
        } else {
            connection.requests.onByte = [&connection](uint8_t) { connection.rtpOwner().destroyInterface(); };
        }
        ASSERT_TRUE(connection.sockets.sendFromPeer(c.stream));
        ASSERT_TRUE(connection.run([&] { return connection.descriptor() == nullptr; }));
        // The loop stopped with the removal; the bytes it had read beyond reach the connection
        // before it takes the socket back.
        EXPECT_EQ(connection.requests.bytes, c.requestBytes);
        EXPECT_EQ(registeredSockets(env), 0u);
        connection.requests.onByte = nullptr;
    }
}

}  // namespace
