/*
 * Tests how an RTP interface carries packets over interleaved frames on a stream connection, over
 * UDP datagrams and through a QUIC peer. A test gets an owner on a fresh datagram socket from the
 * fixture, then may move its interface to the server's end of the shared socket pair or give it a
 * peer. Writes are checked against the raw bytes drained at the other end. For reads, bytes are
 * fed in from outside and the scheduler runs until the owner has recorded them. Several tests
 * provoke trouble on purpose, such as a closed peer or a full buffer, and check which outputs
 * survive.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "InterleavedTestSupport.hh"
#include "NetTestSupport.hh"
#include "net/Groupsock.hh"
#include "transport/RTPInterface.hh"

namespace {

using namespace interleavedtest;
using nettest::TestEnvironment;

constexpr unsigned kLargePacketSize = 60000;

// Members are destroyed in reverse order, so the datagram sockets go before the environment they
// were created in. An owner is a local of its test and is gone earlier still.
class RTPInterfaceTest : public ::testing::Test {
protected:
    // Each call adds a socket, and back() is the newest owner's. The vector holds pointers, so its
    // growth does not move a Groupsock that an earlier owner uses. Port 0 lets the system choose;
    // tests that need the number ask for it with boundPort.
    OwnerPtr ownerOn(unsigned capacity = 2000) {
        datagramSockets.push_back(std::make_unique<Groupsock>(env, nettest::loopbackAddress(), 0, 255));
        return makeOwner(env, datagramSockets.back().get(), capacity);
    }
    bool run(const std::function<bool()>& done) { return runUntil(env.taskScheduler(), done); }
    // Leaves the server's end with no room for even one more byte.
    void fillSendBuffer() {
        // Both loops end only when send fails, so the server's end must be non-blocking here. A
        // failed 1024-byte send does not prove the buffer full, hence the second loop with single
        // bytes.
        const Bytes chunk(1024, 'j');
        while (::send(connection.server(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        while (::send(connection.server(), chunk.data(), 1, MSG_NOSIGNAL) > 0) {
        }
    }
    // A send buffer much smaller than a large packet, so that such a packet goes out in parts.
    void shrinkSendBuffer() {
        // Linux doubles the requested size for its own bookkeeping, which still leaves it far
        // below kLargePacketSize.
        int size = 4096;
        setsockopt(connection.server(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }

    TestEnvironment test;
    UsageEnvironment& env = test.env();
    SocketPair connection;
    std::vector<std::unique_ptr<Groupsock>> datagramSockets;
};

TEST_F(RTPInterfaceTest, MoveToTcpWritesFramesOnEveryChannelOfTheSocket) {
    OwnerPtr owner = ownerOn();
    Groupsock& datagramSocket = *datagramSockets.back();
    RTPInterface& rtp = owner->rtpInterface();
    rtp.moveToTcp(connection.server(), 0);
    rtp.addTcpOutput(connection.server(), 5);
    rtp.addTcpOutput(connection.server(), 5);
    // Moving to TCP also gives up the datagram side: its socket is closed and its destinations are
    // forgotten.
    EXPECT_EQ(datagramSocket.socketNum(), -1);
    EXPECT_EQ(datagramSocket.destinationCount(), 0u);

    // 300 bytes: the length field is big-endian, 0x01 0x2C.
    const Bytes packet = patternOf(300);
    ASSERT_TRUE(rtp.writePacket(packet.data(), unsigned(packet.size())));
    Bytes received = connection.drainAtPeer();
    // Two frames of 4 + 300 bytes, 608 in all: adding channel 5 a second time made no second
    // record.
    ASSERT_EQ(received.size(), 2 * (4 + packet.size()));
    EXPECT_EQ(Bytes(received.begin(), received.begin() + 4), (Bytes{'$', 5, 0x01, 0x2C}));
    // Newest output first.
    EXPECT_EQ(received, frame(5, packet) + frame(0, packet));

    // No 16-bit length can announce this: nothing is written rather than a broken frame.
    const Bytes oversized(70000, 'o');
    EXPECT_FALSE(rtp.writePacket(oversized.data(), unsigned(oversized.size())));
    EXPECT_TRUE(connection.drainAtPeer().empty());
    // Refusing a packet for its size says nothing about the connection, so the output stays.
    EXPECT_TRUE(rtp.hasTcpOutput(connection.server(), 0));
}

// One row of the test below. writes and readsAfterWrite run in parallel and need equal lengths;
// expectedReads lists the reads of the whole row in order.
struct ContinuationCase {
    const char* name;
    unsigned capacity;
    std::vector<Bytes> writes;
    // How many reads the owner has made once each write has been handled.
    std::vector<size_t> readsAfterWrite;
    std::vector<std::pair<Bytes, bool>> expectedReads;  // bytes, incomplete
};

TEST_F(RTPInterfaceTest, ReadPacketContinuesAFrameAcrossCalls) {
    const Bytes payload = patternOf(20);
    // In the first row the header announces 10 bytes and 3 arrive, so the first read is incomplete
    // and the second brings the other 7. In the second row a 20-byte payload meets an 8-byte
    // buffer and takes reads of 8, 8 and 4 bytes; "next" makes the fourth, all from one write.
    const ContinuationCase cases[] = {
        {"payload split over two writes",
         100,
         {Bytes{'$', 0, 0, 10} + bytesOf("abc"), bytesOf("defghij")},
         {1, 2},
         {{bytesOf("abc"), true}, {bytesOf("defghij"), false}}},
        {"frame longer than the owner's buffer",
         8,
         {frame(0, payload) + frame(0, bytesOf("next"))},
         {4},
         {{Bytes(payload.begin(), payload.begin() + 8), true},
          {Bytes(payload.begin() + 8, payload.begin() + 16), true},
          {Bytes(payload.begin() + 16, payload.end()), false},
          {bytesOf("next"), false}}},
    };
    for (const ContinuationCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerPtr owner = ownerOn(c.capacity);
        owner->rtpInterface().moveToTcp(connection.server(), 0);
        owner->startReading();
        for (size_t i = 0; i < c.writes.size(); ++i) {
            ASSERT_TRUE(connection.sendFromPeer(c.writes[i]));
            ASSERT_TRUE(run([&] { return owner->reads.size() == c.readsAfterWrite[i]; }));
            bool midFrame = owner->reads.back().incomplete;
            // While a payload is unfinished the interface names the socket that owes it the rest;
            // between frames it answers -1.
            EXPECT_EQ(owner->rtpInterface().pendingPayloadSocket(), midFrame ? connection.server() : -1);
        }
        ASSERT_EQ(owner->reads.size(), c.expectedReads.size());
        for (size_t i = 0; i < c.expectedReads.size(); ++i) {
            const InterfaceOwner::Read& read = owner->reads[i];
            EXPECT_TRUE(read.success);
            EXPECT_EQ(read.bytes, c.expectedReads[i].first) << "read " << i;
            EXPECT_EQ(read.incomplete, c.expectedReads[i].second) << "read " << i;
            EXPECT_EQ(read.tcpSocket, connection.server());
            EXPECT_EQ(read.channel, 0);
        }
        // The rows share one connection, so this row's record must be gone before the next owner
        // registers channel 0 on it.
        owner->rtpInterface().removeTcpOutput(connection.server());
    }
}

// Two records of one interface on the socket, and another interface's on the same socket: a
// failed send removes exactly the first interface's.
TEST_F(RTPInterfaceTest, WriteFailureRemovesOnlyThisInterfacesRecordsOfTheSocket) {
    RequestByteRecorder requests;  // outlives the descriptor, which signals it when destroyed
    OwnerPtr rtpOwner = ownerOn();
    OwnerPtr otherOwner = ownerOn();
    RTPInterface& rtp = rtpOwner->rtpInterface();
    rtp.moveToTcp(connection.server(), 0);
    rtp.addTcpOutput(connection.server(), 1);
    otherOwner->rtpInterface().moveToTcp(connection.server(), 2);
    RTPInterface::setRequestByteHandler(env, connection.server(), RequestByteRecorder::handle, &requests);
    connection.closePeer();

    const Bytes packet = bytesOf("rtp");
    EXPECT_FALSE(rtp.writePacket(packet.data(), unsigned(packet.size())));
    EXPECT_FALSE(rtp.hasTcpOutput(connection.server()));
    EXPECT_TRUE(otherOwner->rtpInterface().hasTcpOutput(connection.server(), 2));
    // The other interface still uses channel 2, so the descriptor must survive. Its end would have
    // signalled the handler, and the recorder would not be empty.
    EXPECT_NE(SocketDescriptor::lookup(env, connection.server()), nullptr);
    EXPECT_TRUE(requests.bytes.empty());
}

TEST_F(RTPInterfaceTest, HeaderMeetingAFullSendBufferDropsOnlyThatPacket) {
    OwnerPtr owner = ownerOn();
    RTPInterface& rtp = owner->rtpInterface();
    rtp.moveToTcp(connection.server(), 0);
    fillSendBuffer();
    Bytes backlog = connection.drainAtPeer();
    // The drain made room again, and the write below must not find space for even its header.
    fillSendBuffer();

    const Bytes dropped = bytesOf("dropped");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rtp.writePacket(dropped.data(), unsigned(dropped.size())));
    // Far less than the wait the hung-connection test measures: with no byte of the frame sent,
    // there is nothing to complete and no reason to wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(rtp.hasTcpOutput(connection.server(), 0));

    // Clears the filler, so that the last drain shows the kept frame alone and would reveal any
    // stray byte of the dropped one.
    backlog = connection.drainAtPeer();
    const Bytes kept = bytesOf("kept");
    ASSERT_TRUE(rtp.writePacket(kept.data(), unsigned(kept.size())));
    EXPECT_EQ(connection.drainAtPeer(), frame(0, kept));
}

TEST_F(RTPInterfaceTest, PartlySentPacketIsCompletedByABlockingSend) {
    OwnerPtr owner = ownerOn();
    RTPInterface& rtp = owner->rtpInterface();
    rtp.moveToTcp(connection.server(), 0);
    shrinkSendBuffer();
    const Bytes packet = patternOf(kLargePacketSize);
    const Bytes expected = frame(0, packet);

    Bytes received;
    // writePacket blocks this thread until the peer takes the data, so the draining needs a thread
    // of its own. It stops after 60004 bytes, at end of stream, on an error or after five seconds
    // without data.
    std::thread reader([&] {
        unsigned char chunk[4096];
        while (received.size() < expected.size() && nettest::waitReadable(connection.peer(), 5000)) {
            ssize_t count = ::recv(connection.peer(), chunk, sizeof chunk, 0);
            if (count <= 0) break;
            received.insert(received.end(), chunk, chunk + count);
        }
    });
    bool written = rtp.writePacket(packet.data(), unsigned(packet.size()));
    // Nothing is asserted before the join: an early return would destroy a running thread, which
    // ends the program. The join also makes it safe to look at received.
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(received, expected);
    // The blocking send must not leave its mode behind on a socket that the event loop reads.
    EXPECT_TRUE(isNonBlocking(connection.server()));
    EXPECT_TRUE(rtp.hasTcpOutput(connection.server(), 0));
}

// A peer that takes nothing costs one wait of the send time-out, then this interface's outputs.
TEST_F(RTPInterfaceTest, HungConnectionLosesTheInterfacesOutputsAfterOneTimedWait) {
    OwnerPtr owner = ownerOn();
    RTPInterface& rtp = owner->rtpInterface();
    rtp.moveToTcp(connection.server(), 0);
    shrinkSendBuffer();
    const Bytes packet = patternOf(kLargePacketSize);

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rtp.writePacket(packet.data(), unsigned(packet.size())));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the send did wait; the upper one leaves no room for two waits of
    // about two seconds.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
    // The frame was cut short, so the peer would take the start of any later frame for the rest of
    // this payload.
    EXPECT_FALSE(rtp.hasTcpOutput(connection.server()));
    // The connection's own reads must not block on it.
    EXPECT_TRUE(isNonBlocking(connection.server()));
}

// The result is in network byte order, as sin_addr and the interface's source filter take it.
uint32_t address(const char* dotted) {
    return inet_addr(dotted);
}

// A UDP socket bound to (address, any port), sending to the loopback port `to`.
class BoundSender {
public:
    explicit BoundSender(const char* dotted) : sock_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = address(dotted);
        // A constructor cannot return a failure, so it is kept here and tests assert bound()
        // before sending.
        bound_ = sock_ >= 0 && bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~BoundSender() {
        if (sock_ >= 0) ::close(sock_);
    }
    // A copy would close the same descriptor twice.
    BoundSender(const BoundSender&) = delete;
    BoundSender& operator=(const BoundSender&) = delete;

    bool bound() const { return bound_; }
    bool sendTo(uint16_t port, const Bytes& bytes) const { return nettest::sendFrom(sock_, port, bytes); }

private:
    int sock_;
    bool bound_ = false;
};

TEST_F(RTPInterfaceTest, DatagramsFromAForeignAddressAreDropped) {
    const struct {
        const char* name;
        // Zero switches the filter off, so the second row receives both datagrams.
        uint32_t accepted;
        std::vector<Bytes> packets;
    } cases[] = {
        {"publisher's address set", address("127.0.0.1"), {bytesOf("local")}},
        {"no address set", 0, {bytesOf("foreign"), bytesOf("local")}},
    };
    BoundSender foreign("127.0.0.2");
    BoundSender publisher("127.0.0.1");
    ASSERT_TRUE(foreign.bound());
    ASSERT_TRUE(publisher.bound());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerPtr owner = ownerOn();
        uint16_t port = nettest::boundPort(datagramSockets.back()->socketNum());
        owner->rtpInterface().setAcceptedSourceAddress(c.accepted);
        owner->startReading();

        // Loopback keeps the order: once "local" is in, "foreign" has been handled.
        ASSERT_TRUE(foreign.sendTo(port, bytesOf("foreign")));
        ASSERT_TRUE(publisher.sendTo(port, bytesOf("local")));
        ASSERT_TRUE(
            run([&] { return !owner->packets.empty() && owner->packets.back() == bytesOf("local"); }));
        EXPECT_EQ(owner->packets, c.packets);
        for (const InterfaceOwner::Read& read : owner->reads) {
            EXPECT_TRUE(read.success);
            EXPECT_EQ(read.tcpSocket, -1);
        }
    }
}

TEST_F(RTPInterfaceTest, SocketDropsCountWhatTheFullReceiveQueueTurnedAway) {
    OwnerPtr owner = ownerOn();
    const int sock = datagramSockets.back()->socketNum();
    const uint16_t port = nettest::boundPort(sock);
    int smallest = 1;  // the system raises it to its minimum
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    EXPECT_EQ(owner->rtpInterface().socketDrops(), 0u);

    // Nobody reads: past the few the queue holds, every datagram is dropped.
    BoundSender publisher("127.0.0.1");
    ASSERT_TRUE(publisher.bound());
    constexpr unsigned kSent = 200;
    for (unsigned i = 0; i < kSent; ++i) ASSERT_TRUE(publisher.sendTo(port, Bytes(1000, 'd')));
    const uint32_t drops = owner->rtpInterface().socketDrops();
    // Of 200 datagrams more than 100 must be lost, but not all, since the queue holds at least
    // one.
    EXPECT_GT(drops, kSent / 2);
    EXPECT_LT(drops, kSent);
}

// A QUIC peer that records what it is asked to write, refuses all of it, and delivers packets on
// demand as the real peer does from its stream.
class FakeQuicPeer : public Rtsp::QuicPeer {
public:
    FakeQuicPeer(UsageEnvironment& env, Groupsock& socket, bool& destroyed)
        : QuicPeer(env, socket), destroyed_(destroyed) {}
    ~FakeQuicPeer() override { destroyed_ = true; }

    bool write(const unsigned char* bytes, unsigned length) override {
        writes.emplace_back(bytes, bytes + length);
        return false;
    }
    void deliver(const Bytes& packet) {
        // Without a delegate, before reading starts or after it stops, the packet vanishes
        // silently.
        if (delegate() != nullptr) delegate()->onPacketReceived(packet.data(), unsigned(packet.size()));
    }

    std::vector<Bytes> writes;

private:
    bool& destroyed_;
};

TEST_F(RTPInterfaceTest, QuicPeerCarriesThePacketsWhileReading) {
    OwnerPtr owner = ownerOn(1000);
    bool destroyed = false;
    auto peer = std::make_unique<FakeQuicPeer>(env, *datagramSockets.back(), destroyed);
    // Ownership moves to the interface below; this reference serves the test until
    // destroyInterface.
    FakeQuicPeer& quic = *peer;
    RTPInterface& rtp = owner->rtpInterface();
    rtp.setQuicPeer(std::move(peer));
    EXPECT_FALSE(rtp.readsDatagrams());

    quic.deliver(patternOf(10));  // before reading starts: nobody listens
    owner->startReading();
    EXPECT_EQ(quic.delegate(), &rtp);
    quic.deliver(patternOf(1400));  // more than the owner's buffer holds: refused, nothing copied
    quic.deliver(patternOf(1000));
    // The 10-byte packet left no read. The 1400-byte one gives a failed, empty read, and the
    // 1000-byte one just fits.
    ASSERT_EQ(owner->reads.size(), 2u);
    EXPECT_FALSE(owner->reads[0].success);
    EXPECT_TRUE(owner->reads[0].bytes.empty());
    EXPECT_EQ(owner->packets, std::vector<Bytes>{patternOf(1000)});
    EXPECT_EQ(owner->reads[1].tcpSocket, -1);

    // The peer's answer does not matter: what its stream cannot take yet waits in its queue.
    const Bytes packet = patternOf(100);
    EXPECT_TRUE(rtp.writePacket(packet.data(), unsigned(packet.size())));
    EXPECT_EQ(quic.writes, std::vector<Bytes>{packet});

    rtp.stopReading();
    EXPECT_EQ(quic.delegate(), nullptr);
    // The peer dies with the interface, so quic must not be used after this; the flag outside it
    // tells the result.
    owner->destroyInterface();
    EXPECT_TRUE(destroyed);
}

}  // namespace
