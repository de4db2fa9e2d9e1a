// The QUIC endpoint of one track: it reads every datagram of the track's RTP socket, keeps one
// current connection from the publisher, and hands each RTP packet of that connection's stream to
// its delegate. A new connection takes over only once its handshake has completed, so neither a
// stray Initial nor a garbage datagram can end a publisher's running connection.
#pragma once

#include <cstdint>
#include <memory>

#include "quic/QuicFrameReader.hh"
#include "quic/QuicPacketReader.hh"
#include "quic/QuicPeer.hh"
#include "quic/QuicServerPacketTransport.hh"

namespace Rtsp {

class QuicServerPeer : public QuicPeer,
                       private QuicPacketReader::Delegate,
                       private net::QuartcSessionInterface::Delegate,
                       private net::QuartcStreamInterface::Delegate,
                       private QuicFrameReader::Sink {
public:
    // Reads the socket from now on. Check hasFactory(): without TLS credentials nothing connects.
    QuicServerPeer(UsageEnvironment& env, Groupsock& socket);
    ~QuicServerPeer() override;

    uint64_t connectionId() const { return connectionId_; }
    const SocketAddress& peerAddress() const { return peerAddress_; }

private:
    // A connection that opened while another was current; it waits for its handshake.
    struct CandidateConnection;
    class CandidateDelegate;

    void onIncomingPacket(const SocketAddress& source, const net::QuicPacketPublicHeader& header,
                          const net::QuicReceivedPacket& packet) override;
    void processForCurrentConnection(const SocketAddress& source, const net::QuicReceivedPacket& packet);
    void processForCandidate(const SocketAddress& source, const net::QuicReceivedPacket& packet);
    // A session for a new connection id; it is kept only when the packet opens a connection.
    void openConnection(uint64_t id, const SocketAddress& source, const net::QuicReceivedPacket& packet);
    std::unique_ptr<CandidateConnection> makeConnection(uint64_t id, const SocketAddress& source);
    bool hasLiveConnection();
    void makeCurrent(std::unique_ptr<CandidateConnection> connection);
    void promoteCandidate();

    void OnCryptoHandshakeComplete() override;
    void OnIncomingStream(net::QuartcStreamInterface* stream) override;
    void OnConnectionClosed(int errorCode, bool closedByRemote) override;

    void onStreamData(net::QuartcStreamInterface* stream, const char* bytes, size_t count) override;
    void OnClose(net::QuartcStreamInterface* stream) override;
    void OnBufferChanged(net::QuartcStreamInterface* stream) override;

    void onPacket(const unsigned char* bytes, unsigned length) override;

    std::unique_ptr<QuicPacketReader> packetReader_;
    SocketAddress peerAddress_;
    uint64_t connectionId_ = 0;
    std::unique_ptr<QuicServerPacketTransport> packetTransport_;
    QuicFrameReader frameReader_;
    std::unique_ptr<CandidateDelegate> candidateDelegate_;
    std::unique_ptr<CandidateConnection> candidate_;
};

}  // namespace Rtsp
