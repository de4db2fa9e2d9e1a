// Reads the datagrams of a QUIC track's RTP socket in batches and routes each by the connection id
// in its clear-text header; nothing is decrypted here.
#pragma once

#include "net/Groupsock.hh"
#include "quic/net/QuartcClockInterface.hh"
#include "quic/net/QuicFramer.hh"

namespace Rtsp {

class QuicPacketReader : public net::QuicFramerVisitorInterface {
public:
    class Delegate {
    public:
        // One datagram whose header names a connection; packet refers to the reader's buffer and is
        // valid only during the call.
        virtual void onIncomingPacket(const SocketAddress& source, const net::QuicPacketPublicHeader& header,
                                      const net::QuicReceivedPacket& packet) = 0;

    protected:
        ~Delegate() = default;
    };

    // Starts reading the socket at once; clock is borrowed.
    QuicPacketReader(UsageEnvironment& env, Groupsock& socket, net::QuartcClockInterface& clock);
    ~QuicPacketReader() override;
    QuicPacketReader(const QuicPacketReader&) = delete;
    QuicPacketReader& operator=(const QuicPacketReader&) = delete;

    void setDelegate(Delegate* delegate) { delegate_ = delegate; }

    // Datagrams taken per readiness: the acknowledgements of a batch leave together after it.
    static constexpr unsigned kBatchSize = platform::kMaxDatagramBatch;
    static constexpr unsigned kDatagramCapacity = 1500;

private:
    static void readHandler(void* reader, int conditionMask);
    void readDatagrams();

    void OnError(net::QuicFramer* framer) override;
    bool OnProtocolVersionMismatch(uint32_t receivedVersion) override;
    void OnPacket() override {}
    void OnVersionNegotiationPacket() override;
    bool OnUnauthenticatedPublicHeader(const net::QuicPacketPublicHeader& header) override;

    UsageEnvironment& env_;
    Groupsock& socket_;
    net::QuicFramer framer_;
    const net::QuicReceivedPacket* packet_ = nullptr;
    SocketAddress source_;
    net::QuartcClockInterface& clock_;
    Delegate* delegate_ = nullptr;
};

}  // namespace Rtsp
