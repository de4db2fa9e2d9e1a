// Where a track's RTP or RTCP packets travel: over its UDP socket, interleaved in the RTSP TCP
// connection as "$" frames (several tracks and their RTCP on one socket, told apart by channel
// id, with the RTSP bytes between frames handed back to the connection), or over QUIC, whose peer
// then reads the UDP socket and hands each packet of its stream over.
#pragma once

#include <cstdint>
#include <memory>

#include "core/Medium.hh"
#include "net/Groupsock.hh"
#include "quic/QuicPeer.hh"
#include "transport/SocketDescriptor.hh"

// Sees every packet read, before its owner handles it.
using ExtraReadHandler = void(void* clientData, unsigned char* packet, unsigned& packetSize);

class RTPInterface : public Rtsp::QuicPeer::Delegate {
public:
    // owner (not null) is passed to the read handler; datagramSocket is not owned, and null means
    // no UDP path. The socket is made non-blocking and its send buffer enlarged toward 51200 bytes.
    RTPInterface(Medium* owner, Groupsock* datagramSocket);
    ~RTPInterface() override;
    RTPInterface(const RTPInterface&) = delete;
    RTPInterface& operator=(const RTPInterface&) = delete;

    Groupsock* datagramSocket() const { return datagramSocket_; }

    // Packets come from the QUIC peer, which reads the datagram socket, and are written to it.
    // Owned from now on; set before reading starts.
    void setQuicPeer(std::unique_ptr<Rtsp::QuicPeer> peer) { quicPeer_ = std::move(peer); }
    Rtsp::QuicPeer* quicPeer() const { return quicPeer_.get(); }

    // The track moves into the TCP connection: the UDP socket loses its destinations, is no
    // longer watched and is closed (the Groupsock object stays); then addTcpOutput.
    void moveToTcp(int socketNum, uint8_t channel);
    void addTcpOutput(int socketNum, uint8_t channel);
    // Channel 0xFF removes every record of the socket.
    void removeTcpOutput(int socketNum, uint8_t channel = 0xFF);
    // Whether packets are written to (socketNum, channel); channel 0xFF: to any channel of it.
    bool hasTcpOutput(int socketNum, uint8_t channel = 0xFF) const;
    // Sets the request-byte handler of the socket's descriptor if it has one; does nothing if not.
    static void setRequestByteHandler(UsageEnvironment& env, int socketNum, RequestByteHandler* handler,
                                      void* clientData);

    // UDP datagrams from any other IPv4 address (network order) are dropped; 0 accepts all.
    void setAcceptedSourceAddress(uint32_t address) { acceptedSourceAddress_ = address; }

    // Sends one packet to every UDP destination and every TCP output; false if any send failed
    // or was queued. A packet above 65535 bytes, which no frame header can announce, is not
    // written to TCP outputs.
    bool writePacket(const unsigned char* bytes, unsigned size);

    // readHandler(owner, conditionMask) runs whenever a packet can be read with readPacket. Where
    // the loop reads datagrams itself, UDP packets go to datagramHandler (when given) instead, each
    // already passed through admitDatagram.
    void startReading(BackgroundHandlerProc* readHandler, DatagramHandlerProc* datagramHandler = nullptr,
                      DatagramPrefetchProc* datagramPrefetch = nullptr);
    void stopReading();
    // One packet into buffer. On a TCP frame that is not all there yet (or larger than capacity),
    // answers true with incomplete set and continues the same frame on the next call. True with
    // bytesRead 0 when nothing was there (or a datagram from a foreign address was dropped). Over
    // QUIC: the packet being delivered, or false when there is none or it exceeds capacity.
    bool readPacket(unsigned char* buffer, unsigned capacity, unsigned& bytesRead, SocketAddress& fromAddress,
                    int& tcpSocketNum, uint8_t& channel, bool& incomplete);

    // Whether packets come as datagrams, which readDatagrams takes several at a time.
    bool readsDatagrams() const {
        return pendingPayloadSocket_ < 0 && quicPeer_ == nullptr && hasOpenDatagramSocket();
    }
    // Up to count waiting datagrams: how many, 0 when none was waiting, -1 on error. A datagram from
    // a foreign address reads as one of size 0.
    int readDatagrams(platform::ReceivedDatagram* datagrams, unsigned count);
    // The bookkeeping of a datagram read: a foreign sender's datagram is cut to size 0.
    void admitDatagram(platform::ReceivedDatagram& datagram);
    // Datagrams the system dropped on the UDP socket before they could be read, where it counts
    // them; 0 over TCP and QUIC. Asks the system each time.
    uint32_t socketDrops() const;

    // The pending TCP frame where it lies in its connection's input, when all of it is there and
    // none of it was read yet, and it is at most capacity bytes: readPacket's work without the
    // copy. The bytes stay valid until the connection is read again.
    bool takeWholeTcpFrame(unsigned capacity, unsigned char*& bytes, unsigned& size);

    // The TCP socket whose pending frame the next readPacket continues; -1 when none.
    int pendingPayloadSocket() const { return pendingPayloadSocket_; }

    void setExtraReadHandler(ExtraReadHandler* handler, void* clientData) {
        extraReadHandler_ = handler;
        extraReadHandlerData_ = clientData;
    }

    // The QUIC peer's packets: each is offered to the read handler while it is valid.
    void onPacketReceived(const unsigned char* bytes, unsigned length) override;
    // The track just stops receiving; its session ends by TEARDOWN or time-out.
    void onConnectionClosed(int /*errorCode*/, bool /*closedByRemote*/) override {}

private:
    bool hasOpenDatagramSocket() const {
        return datagramSocket_ != nullptr && datagramSocket_->socketNum() >= 0;
    }
    friend class SocketDescriptor;
    struct TcpStreamRecord;

    UsageEnvironment& env() const { return owner_->envir(); }
    // One frame ("$", channel, 16-bit length, packet) on one TCP output.
    bool sendTcpFrame(int socketNum, uint8_t channel, const unsigned char* packet, unsigned size);
    // One send of count bytes, completed by one blocking send (2000 ms) when the socket took only
    // a part, or when forced and it would block; false drops this interface's outputs on the
    // socket when the connection failed.
    bool sendTcpBytes(int socketNum, const unsigned char* bytes, unsigned count, bool forced);
    // The TCP payload of the pending frame; see readPacket.
    bool readTcpPayload(unsigned char* buffer, unsigned capacity, unsigned& bytesRead, bool& incomplete);
    bool readDatagram(unsigned char* buffer, unsigned capacity, unsigned& bytesRead,
                      SocketAddress& fromAddress);
    bool readQuicPacket(unsigned char* buffer, unsigned capacity, unsigned& bytesRead);
    bool isForeign(uint32_t address) const {
        return acceptedSourceAddress_ != 0 && address != acceptedSourceAddress_;
    }
    void registerWithDescriptors();
    void deregisterFromDescriptors();

    Medium* owner_;
    Groupsock* datagramSocket_;
    std::unique_ptr<TcpStreamRecord> tcpOutputs_;  // newest first
    // Counts removals of TCP outputs, so that a write loop knows when its next record went too.
    unsigned tcpOutputRemovals_ = 0;
    uint16_t pendingPayloadSize_ = 0;
    int pendingPayloadSocket_ = -1;
    SocketDescriptor* pendingPayloadDescriptor_ = nullptr;
    uint8_t pendingPayloadChannel_ = 0xFF;
    BackgroundHandlerProc* readHandler_ = nullptr;
    ExtraReadHandler* extraReadHandler_ = nullptr;
    void* extraReadHandlerData_ = nullptr;
    uint32_t acceptedSourceAddress_ = 0;
    std::unique_ptr<Rtsp::QuicPeer> quicPeer_;
    const unsigned char* quicPacket_ = nullptr;  // valid only during onPacketReceived
    unsigned quicPacketSize_ = 0;
};
