// A server session of the QUIC layer on its own, fed by hand with the datagrams of the reference
// publisher's client: its timers run on the event loop, and its streams' writes are all or nothing
// against the buffered-bytes limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../../../tools/korvid-publish/QuicClient.hh"
#include "NetTestSupport.hh"
#include "quic/QuicClockImpl.hh"
#include "quic/QuicServerPacketTransport.hh"
#include "quic/QuicTaskRunner.hh"
#include "quic/net/QuartcFactoryInterface.hh"
#include "quic/net/QuartcSession.hh"

namespace {

using std::chrono::steady_clock;

// Serves as delegate of both the session and its stream, so one object sees the whole life of a
// connection.
class SessionWatcher : public net::QuartcSessionInterface::Delegate,
                       public net::QuartcStreamInterface::Delegate {
public:
    void OnCryptoHandshakeComplete() override { handshakes++; }
    void OnIncomingStream(net::QuartcStreamInterface* incoming) override {
        stream = incoming;
        // Registering at once, inside the callback that announces the stream, lets the stream's
        // data reach onStreamData.
        stream->SetDelegate(this);
    }
    void OnConnectionClosed(int code, bool fromRemote) override {
        closes++;
        errorCode = code;
        closedByRemote = fromRemote;
    }
    void onStreamData(net::QuartcStreamInterface*, const char*, size_t count) override { received += count; }
    // Clears the pointer so that a test cannot go on using a stream that has closed.
    void OnClose(net::QuartcStreamInterface*) override { stream = nullptr; }
    void OnBufferChanged(net::QuartcStreamInterface*) override { bufferChanges++; }

    int handshakes = 0, closes = 0, errorCode = 0, bufferChanges = 0;
    bool closedByRemote = false;
    size_t received = 0;
    net::QuartcStreamInterface* stream = nullptr;
};

class QuartcSessionTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(factory_, nullptr);
        // readHandler reads until nothing is left, so a blocking socket would stall the event loop
        // on its last read.
        makeSocketNonBlocking(socket_.socketNum());
        env().taskScheduler().turnOnBackgroundReadHandling(socket_.socketNum(), readHandler, this);
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = nettest::loopbackAddress();
        server_.sin_port = nettest::boundPort(socket_.socketNum());
    }
    void TearDown() override {
        // Destroyed by hand because watcher_, its delegate, is declared later and would otherwise
        // be gone first.
        session_.reset();
        env().taskScheduler().turnOffBackgroundReadHandling(socket_.socketNum());
    }

    UsageEnvironment& env() { return environment_.env(); }

    // The session and its delegate must be in place before the client connects, since readHandler
    // uses session_ without checking it.
    void openSession(int idleSeconds) {
        net::QuartcSessionConfig config;
        config.packet_transport = &transport_;
        config.connection_id = 0x1122334455667788ull;
        config.max_idle_time_before_crypto_handshake_secs = idleSeconds;
        session_ = factory_->CreateQuartcSession(config);
        ASSERT_NE(session_, nullptr);
        session_->SetDelegate(&watcher_);
        session_->StartCryptoHandshake();
        std::string error;
        in_addr local{};
        local.s_addr = nettest::loopbackAddress();
        ASSERT_TRUE(client_.connect(local, server_, error)) << error;
    }

    // Every datagram goes to the one session, whose packets go back to the latest sender.
    static void readHandler(void* test, int) {
        auto* self = static_cast<QuartcSessionTest*>(test);
        unsigned char buffer[1500];
        unsigned size = 0;
        SocketAddress from;
        while (self->socket_.handleRead(buffer, sizeof buffer, size, from) && size > 0) {
            // Set before the packet is processed, because the session may answer from within that
            // call; the first answer would otherwise have no destination.
            self->transport_.setPeerAddress(from);
            self->session_->ProcessUdpPacket(net::QuicReceivedPacket(reinterpret_cast<const char*>(buffer),
                                                                     size, self->clock_.NowMicroseconds()));
        }
    }

    // With withClient false the loop and the session's timers still run, but the client neither
    // reads nor sends, which imitates a peer that has vanished.
    bool pump(const std::function<bool()>& done, bool withClient = true,
              std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto deadline = steady_clock::now() + limit;
        while (!done()) {
            if (steady_clock::now() > deadline) return false;
            env().taskScheduler().SingleStep(1000);
            if (!withClient) continue;
            client_.processInput();
            client_.handleTimer();
        }
        return true;
    }

    nettest::TestEnvironment environment_;
    Groupsock socket_{environment_.env(), 0, 0, 255};
    Rtsp::QuicTaskRunner taskRunner_{environment_.env()};
    Rtsp::QuicClockImpl clock_;
    // Built from pointers to the task runner and the clock, so both are declared above it and
    // outlive it.
    std::unique_ptr<net::QuartcFactoryInterface> factory_ = net::CreateQuartcFactory({&taskRunner_, &clock_});
    Rtsp::QuicServerPacketTransport transport_{environment_.env(), socket_};
    std::unique_ptr<net::QuartcSessionInterface> session_;
    SessionWatcher watcher_;
    publish::QuicClient client_;
    sockaddr_in server_{};
};

TEST_F(QuartcSessionTest, AnIdleConnectionEndsByItsOwnTimer) {
    openSession(1);
    const uint8_t packet[] = {0x80, 0x60, 0, 1};
    ASSERT_TRUE(client_.sendPacket(packet, sizeof packet));
    ASSERT_TRUE(client_.flush());
    // Six bytes are the 4-byte packet plus its two length bytes: at this level the stream still
    // carries the framing. Waiting for the confirmation too keeps the handshake from being what
    // falls silent.
    ASSERT_TRUE(pump([&] { return watcher_.received == 6 && client_.handshakeConfirmed(); }));
    EXPECT_EQ(watcher_.handshakes, 1);
    EXPECT_TRUE(session_->IsCryptoHandshakeConfirmed());

    // The client falls silent: only the session's idle timer can end it.
    const auto silentSince = steady_clock::now();
    ASSERT_TRUE(pump([&] { return watcher_.closes > 0; }, false, std::chrono::milliseconds(4000)));
    // The timer counts from the last activity, slightly before silentSince, so 900 ms leaves room
    // below the configured second.
    EXPECT_GE(steady_clock::now() - silentSince, std::chrono::milliseconds(900));
    EXPECT_FALSE(watcher_.closedByRemote);
    EXPECT_TRUE(session_->IsClosed());
    const uint8_t late[] = {0x41, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A closed session must turn away datagrams that arrive late and report so by returning false.
    EXPECT_FALSE(session_->ProcessUdpPacket(
        net::QuicReceivedPacket(reinterpret_cast<const char*>(late), sizeof late, clock_.NowMicroseconds())));
}

TEST_F(QuartcSessionTest, StreamWritesAreAllOrNothingAtTheBufferedLimit) {
    openSession(0);
    const uint8_t packet[] = {0x80, 0x60, 0, 1};
    ASSERT_TRUE(client_.sendPacket(packet, sizeof packet));
    ASSERT_TRUE(client_.flush());
    // The stream appears on the server only once client data has arrived, which is why a packet is
    // sent first.
    ASSERT_TRUE(pump([&] { return watcher_.stream != nullptr; }));
    net::QuartcStreamInterface& stream = *watcher_.stream;

    constexpr size_t kChunk = 32 * 1024;
    const net::RefCountedPtr<net::IOBuffer> chunk(new net::IOBuffer(new char[kChunk]()));
    const size_t lengths[] = {kChunk, kChunk};
    const net::RefCountedPtr<net::IOBuffer> pair[] = {chunk, chunk};
    // Adds up accepted writes only, 65536 bytes for each pair. The loop is not stepped meanwhile,
    // so no acknowledgement is read and every byte taken still counts as buffered.
    size_t taken = 0;
    while (stream.Write(pair, lengths, 2, {})) taken += 2 * kChunk;
    // A write that starts below the limit is taken whole even when it crosses it, so the total may
    // end above the limit.
    EXPECT_GE(stream.bytes_buffered(), net::QuartcStream::kMaxBufferedBytes);
    EXPECT_EQ(stream.bytes_buffered(), taken) << "a refused write must queue nothing";

    // As the client acknowledges, the buffer drains and writes are taken again.
    ASSERT_TRUE(pump([&] { return stream.bytes_buffered() < net::QuartcStream::kMaxBufferedBytes; }));
    EXPECT_GT(watcher_.bufferChanges, 0);
    // The same pair that was refused is now accepted, although the buffer need not be empty, only
    // below the limit.
    EXPECT_TRUE(stream.Write(pair, lengths, 2, {}));
}

}  // namespace
