// What a QuicFramer reports about each packet it is given.
#pragma once

#include <cstdint>

namespace net {

class QuicFramer;

// The part of a QUIC packet that travels in the clear: enough to route it to its connection.
struct QuicPacketPublicHeader {
    // The first 8 bytes of the destination connection id, big-endian.
    uint64_t connection_id = 0;
    bool long_header = false;
    uint32_t version = 0;  // long headers only
};

class QuicFramerVisitorInterface {
public:
    virtual ~QuicFramerVisitorInterface() = default;
    // The packet's header could not be read; framer->error() says why.
    virtual void OnError(QuicFramer* framer) = 0;
    // A long header names a version the framer does not support; true reads on regardless.
    virtual bool OnProtocolVersionMismatch(uint32_t receivedVersion) = 0;
    // A packet begins.
    virtual void OnPacket() = 0;
    virtual void OnVersionNegotiationPacket() = 0;
    // The header is read; true would ask for the rest, which only the connection can decrypt.
    virtual bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) = 0;
};

}  // namespace net
