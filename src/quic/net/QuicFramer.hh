// Reads the clear-text header of QUIC version 1 packets (RFC 9000, section 17) so that a datagram
// can be routed to its connection before anything is decrypted.
#pragma once

#include <cstdint>
#include <vector>

#include "quic/net/QuicFramerVisitorInterface.hh"
#include "quic/net/QuicReceivedPacket.hh"

namespace net {

using QuicVersion = uint32_t;
constexpr QuicVersion kQuicVersion1 = 0x00000001;
std::vector<QuicVersion> AllSupportedVersions();

enum class Perspective { kServer, kClient };

enum QuicErrorCode {
    QUIC_NO_ERROR = 0,
    QUIC_INVALID_PACKET_HEADER = 3,
};

class QuicFramer {
public:
    QuicFramer(std::vector<QuicVersion> supportedVersions, int64_t creationTimeMicros,
               Perspective perspective);

    void set_visitor(QuicFramerVisitorInterface* visitor) { visitor_ = visitor; }
    // Reads the packet's header and reports it to the visitor. False when the header is malformed
    // (after OnError) or the visitor stopped at a version mismatch.
    bool ProcessPacket(const QuicReceivedPacket& packet);
    QuicErrorCode error() const { return error_; }

private:
    bool isSupported(QuicVersion version) const;
    bool processLongHeader(const uint8_t* bytes, size_t length);
    bool processShortHeader(const uint8_t* bytes, size_t length);
    bool fail();

    std::vector<QuicVersion> supportedVersions_;
    QuicFramerVisitorInterface* visitor_ = nullptr;
    QuicErrorCode error_ = QUIC_NO_ERROR;
};

}  // namespace net
