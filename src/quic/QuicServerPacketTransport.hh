// Where a server session's datagrams go: to the client's current address, through the track's RTP
// socket and its queued write, so the session never sees a blocked transport.
#pragma once

#include "net/Groupsock.hh"
#include "quic/net/QuartcSessionInterface.hh"

namespace Rtsp {

class QuicServerPacketTransport : public net::QuartcSessionInterface::PacketTransport {
public:
    QuicServerPacketTransport(UsageEnvironment& env, Groupsock& socket);

    void setPeerAddress(const SocketAddress& address) { peerAddress_ = address; }
    const SocketAddress& peerAddress() const { return peerAddress_; }
    // Answers length whatever the socket did: what it cannot send at once waits in its queue.
    int Write(const char* buffer, size_t length) override;

private:
    Groupsock& socket_;
    SocketAddress peerAddress_;
};

}  // namespace Rtsp
