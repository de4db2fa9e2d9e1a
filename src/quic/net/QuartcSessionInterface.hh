// One QUIC connection. It does no I/O of its own: received datagrams come in through
// ProcessUdpPacket, outgoing ones leave through the configured PacketTransport, and its timers run
// on the factory's task runner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/net/QuartcStreamInterface.hh"
#include "quic/net/QuicReceivedPacket.hh"

namespace net {

class QuartcSessionInterface {
public:
    class PacketTransport {
    public:
        virtual ~PacketTransport() = default;
        // Sends one datagram; answers the bytes written, 0 meaning blocked.
        virtual int Write(const char* buffer, size_t length) = 0;
    };

    class Delegate {
    public:
        virtual ~Delegate() = default;
        // The handshake is complete and confirmed: the peer is who the keys say.
        virtual void OnCryptoHandshakeComplete() = 0;
        // The peer opened a stream; it lives until its OnClose or the session's end.
        virtual void OnIncomingStream(QuartcStreamInterface* stream) = 0;
        // The connection is over: a QUIC or library error code, and whether the peer closed it.
        virtual void OnConnectionClosed(int errorCode, bool fromRemote) = 0;
    };

    virtual ~QuartcSessionInterface() = default;

    virtual void SetDelegate(Delegate* delegate) = 0;
    // Output held back while the transport could not write may go out now.
    virtual void OnTransportCanWrite() = 0;
    // A server session waits for the client's hello from here on.
    virtual void StartCryptoHandshake() = 0;
    // Sends what this session held back, then reads one datagram on the connection's current
    // path. True when the connection accepted it: a packet of this connection that decrypted.
    virtual bool ProcessUdpPacket(const QuicReceivedPacket& packet) = 0;
    virtual bool IsCryptoHandshakeConfirmed() const = 0;
    virtual bool IsClosed() const = 0;
};

}  // namespace net
