// The QUIC endpoint of a track against the reference publisher's QUIC client, both driven by this
// thread over loopback: packets arrive whole and in order, follow a client that moves, and nothing
// but a completed handshake takes the track from its connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../../tools/korvid-publish/QuicClient.hh"
#include "NetTestSupport.hh"
#include "quic/QuicServerPeer.hh"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::steady_clock;

// Copies what the peer delivers, so packets can be compared after the callback has returned, and
// notes for each close which side caused it.
class RecordingDelegate : public Rtsp::QuicPeer::Delegate {
public:
    void onPacketReceived(const unsigned char* bytes, unsigned length) override {
        packets.emplace_back(bytes, bytes + length);
    }
    void onConnectionClosed(int, bool byRemote) override { closedByRemote.push_back(byRemote); }

    std::vector<Bytes> packets;
    std::vector<bool> closedByRemote;
};

// A recognisable packet: its index in the first two bytes, then a pattern, size bytes in all.
Bytes numberedPacket(unsigned index, size_t size) {
    // The size must be at least 1, since the first byte is written unconditionally. Index 300
    // gives the leading bytes 1 and 44; a one-byte packet carries only the high byte of its index.
    Bytes packet(size);
    for (size_t i = 0; i < size; ++i) packet[i] = uint8_t(index * 31 + i);
    packet[0] = uint8_t(index >> 8);
    if (size > 1) packet[1] = uint8_t(index);
    return packet;
}

class QuicServerPeerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(socket_->socketNum(), 0);
        peer_ = std::make_unique<Rtsp::QuicServerPeer>(environment_.env(), *socket_);
        ASSERT_TRUE(peer_->hasFactory());
        peer_->setDelegate(&delegate_);
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = nettest::loopbackAddress();
        // The socket was created with port 0, so the port it really got has to be read back before
        // clients can aim at it.
        server_.sin_port = nettest::boundPort(socket_->socketNum());
    }

    // The peer goes first because it holds a pointer to delegate_, which is declared after it and
    // would otherwise be destroyed before it.
    void TearDown() override { peer_.reset(); }

    // Only starts the connection: the server runs on this same thread, so the handshake cannot
    // complete until pump() steps the loop. The assertion leaves just this helper on failure, not
    // the calling test.
    void connect(publish::QuicClient& client) {
        std::string error;
        in_addr local{};
        local.s_addr = nettest::loopbackAddress();
        ASSERT_TRUE(client.connect(local, server_, error)) << error;
    }

    // Runs the server's loop and the clients until done() holds; false at the deadline.
    bool pump(const std::function<bool()>& done, std::vector<publish::QuicClient*> clients,
              std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
        const auto until = steady_clock::now() + deadline;
        while (!done()) {
            if (steady_clock::now() > until) return false;
            // The step is bounded so that the clients get their turn even while the server's
            // socket is silent. A client left out of the list neither reads nor fires its timers,
            // which tests use to hold it back.
            environment_.env().taskScheduler().SingleStep(1000);
            for (publish::QuicClient* client : clients) {
                client->processInput();
                client->handleTimer();
            }
        }
        return true;
    }

    // Callable straight after connect(), before the handshake is done; the packets then arrive
    // once pump() has driven both ends.
    bool sendNumbered(publish::QuicClient& client, unsigned first, unsigned count) {
        for (unsigned i = first; i < first + count; ++i) {
            // Sizes run from 1 to 1400 and differ from packet to packet, so a slip in the framing
            // shows up: index 0 gives 1 byte, index 1 gives 98, index 15 gives 56.
            // expectNumbered() repeats this formula, and the two must stay the same.
            const Bytes packet = numberedPacket(i, 1 + (i * 97) % 1400);
            if (!client.sendPacket(packet.data(), packet.size())) return false;
        }
        return client.flush();
    }

    void expectNumbered(unsigned first, unsigned count, size_t from) {
        // Stops before the loop could index past the end. The first argument is a packet number,
        // while from is a position in the delegate's list: (100, 10, 20) compares entries 20 to 29
        // with packets 100 to 109.
        ASSERT_GE(delegate_.packets.size(), from + count);
        for (unsigned i = 0; i < count; ++i) {
            EXPECT_EQ(delegate_.packets[from + i], numberedPacket(first + i, 1 + ((first + i) * 97) % 1400))
                << "packet " << first + i;
        }
    }

    bool received(size_t count) const { return delegate_.packets.size() >= count; }

    nettest::TestEnvironment environment_;
    std::unique_ptr<Groupsock> socket_ = std::make_unique<Groupsock>(environment_.env(), 0, 0, 255);
    std::unique_ptr<Rtsp::QuicServerPeer> peer_;
    RecordingDelegate delegate_;
    sockaddr_in server_{};
};

TEST_F(QuicServerPeerTest, DeliversEveryPacketOfTheStreamWholeAndInOrder) {
    // Capture begins before the connection so that the session's first log line is included.
    testing::internal::CaptureStdout();
    publish::QuicClient client;
    connect(client);
    ASSERT_TRUE(sendNumbered(client, 0, 500));
    ASSERT_TRUE(pump([&] { return received(500); }, {&client}));
    expectNumbered(0, 500, 0);
    EXPECT_NE(peer_->connectionId(), 0u);

    // The order matters: the stream is finished and everything acknowledged before close(), so the
    // close cannot cut off data still under way.
    ASSERT_TRUE(client.finish());
    ASSERT_TRUE(client.flush());
    ASSERT_TRUE(pump([&] { return client.allAcknowledged(); }, {&client}));
    client.close();
    // The client has nothing left to do, so the server alone is stepped until it reads the close.
    ASSERT_TRUE(pump([&] { return !delegate_.closedByRemote.empty(); }, {}));
    EXPECT_TRUE(delegate_.closedByRemote[0]);

    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_NE(lines.find("createSession connectionId="), std::string::npos) << lines;
    EXPECT_NE(lines.find("OnCryptoHandshakeComplete\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("OnIncomingStream\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("OnConnectionClosed\n"), std::string::npos) << lines;
}

TEST_F(QuicServerPeerTest, FollowsAClientThatMovesToANewPort) {
    publish::QuicClient client;
    connect(client);
    ASSERT_TRUE(sendNumbered(client, 0, 50));
    // Receiving the data is not enough: QUIC lets a client change its address only after the
    // handshake is confirmed.
    ASSERT_TRUE(pump([&] { return received(50) && client.handshakeConfirmed(); }, {&client}));
    const uint64_t id = peer_->connectionId();
    const uint16_t firstPort = client.localPort();

    std::string error;
    ASSERT_TRUE(client.migrate(error)) << error;
    ASSERT_NE(client.localPort(), firstPort);
    ASSERT_TRUE(sendNumbered(client, 50, 200));
    ASSERT_TRUE(pump([&] { return received(250); }, {&client}));
    expectNumbered(0, 250, 0);
    // The same id shows that the move continued the old connection rather than opening a new one.
    EXPECT_EQ(peer_->connectionId(), id);
    EXPECT_EQ(ntohs(peer_->peerAddress().port), client.localPort());

    // The server's acknowledgements reach the new port: everything sent gets acknowledged.
    ASSERT_TRUE(client.finish());
    ASSERT_TRUE(client.flush());
    EXPECT_TRUE(pump([&] { return client.allAcknowledged(); }, {&client}));
}

TEST_F(QuicServerPeerTest, DropsDatagramsThatOpenNoConnection) {
    publish::QuicClient client;
    connect(client);
    ASSERT_TRUE(sendNumbered(client, 0, 10));
    ASSERT_TRUE(pump([&] { return received(10); }, {&client}));
    const uint64_t id = peer_->connectionId();

    // Capture starts after the client's own session exists, so a createSession line in it could
    // come only from one of the datagrams below.
    testing::internal::CaptureStdout();
    // A socket of its own keeps the server's answer to the strays apart from the client's traffic.
    nettest::LoopbackPeer stranger(environment_.env());
    const uint16_t port = server_.sin_port;
    const std::vector<std::vector<unsigned char>> strays = {
        {},                                                      // empty
        {0x41, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3},                 // short header, connection id 0
        {0x41, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8},  // short header of no connection
        {0xC0, 0x1A, 0x2A, 0x3A, 0x4A, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0},  // unknown version
        {0xC0, 0, 0, 0, 1, 8, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0},              // Initial too short
        {0x12, 0x34},                                                           // garbage
    };
    for (const auto& stray : strays) ASSERT_TRUE(nettest::sendFrom(stranger.sock(), port, stray));
    // An Initial of another version, padded to the size clients must pad Initials to, is answered
    // with the versions the server speaks.
    std::vector<unsigned char> otherVersion(1200, 0);
    const std::vector<unsigned char> header = {0xC0, 0x1A, 0x2A, 0x3A, 0x4A, 8, 1,    2,   3,
                                               4,    5,    6,    7,    8,    2, 0xAB, 0xCD};
    std::copy(header.begin(), header.end(), otherVersion.begin());
    ASSERT_TRUE(nettest::sendFrom(stranger.sock(), port, otherVersion));
    // Sent after the strays, these packets queue behind them at the server's socket, so their
    // arrival shows that the strays have already been read.
    ASSERT_TRUE(sendNumbered(client, 10, 10));
    ASSERT_TRUE(pump([&] { return received(20); }, {&client}));
    const std::string lines = testing::internal::GetCapturedStdout();

    unsigned char answer[1500];
    ASSERT_TRUE(nettest::waitReadable(stranger.sock()));
    const ssize_t answered = recv(stranger.sock(), answer, sizeof answer, 0);
    // Version 0, the client's source id as destination, its destination id as source, version 1.
    const std::vector<unsigned char> negotiation = {0, 0, 0, 0, 2, 0xAB, 0xCD, 8, 1, 2,
                                                    3, 4, 5, 6, 7, 8,    0,    0, 0, 1};
    // The least length is 21: one first byte and the 20 bytes compared below. The signed cast lets
    // a failed recv, which gives -1, fail here instead of comparing as a huge number.
    ASSERT_GE(answered, 1 + ssize_t(negotiation.size()));
    // Only the top bit, which marks a long header, is checked; the rest of the first byte is left
    // open.
    EXPECT_NE(answer[0] & 0x80, 0);
    EXPECT_EQ(std::vector<unsigned char>(answer + 1, answer + 1 + negotiation.size()), negotiation);

    expectNumbered(0, 20, 0);
    EXPECT_EQ(peer_->connectionId(), id);
    EXPECT_EQ(lines.find("createSession"), std::string::npos) << lines;
    // The number is the loopback address in network byte order, printed as an integer on a
    // little-endian machine.
    EXPECT_NE(lines.find("invalid id=0 addr=16777343:"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Dispatcher::OnProtocolVersionMismatch\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Dispatcher::OnError 3\n"), std::string::npos) << lines;
}

TEST_F(QuicServerPeerTest, ASecondConnectionTakesOverOnlyOnceItHasOpened) {
    publish::QuicClient first;
    connect(first);
    ASSERT_TRUE(sendNumbered(first, 0, 10));
    ASSERT_TRUE(pump([&] { return received(10); }, {&first}));
    const uint64_t firstId = peer_->connectionId();

    // The second client's Initial alone changes nothing: the first goes on streaming.
    publish::QuicClient second;
    connect(second);
    ASSERT_TRUE(sendNumbered(first, 10, 10));
    // Only the first client is driven. The second never reads the server's reply, so its handshake
    // stays unfinished and the takeover must not happen.
    ASSERT_TRUE(pump([&] { return received(20); }, {&first}));
    EXPECT_EQ(peer_->connectionId(), firstId);

    // With both clients driven the second handshake can complete; its ten packets raise the total
    // from 20 to 30 and follow the first client's in the delegate's list.
    ASSERT_TRUE(sendNumbered(second, 100, 10));
    ASSERT_TRUE(pump([&] { return received(30); }, {&first, &second}));
    EXPECT_NE(peer_->connectionId(), firstId);
    expectNumbered(0, 20, 0);
    expectNumbered(100, 10, 20);
}

}  // namespace
