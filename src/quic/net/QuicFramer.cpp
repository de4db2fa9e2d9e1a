#include "quic/net/QuicFramer.hh"

#include <algorithm>
#include <utility>

namespace net {

namespace {

constexpr uint8_t kLongHeaderBit = 0x80;
constexpr size_t kRoutedIdLength = 8;
constexpr size_t kMaxConnectionIdLength = 20;
constexpr QuicVersion kVersionNegotiation = 0;

uint64_t readBigEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

}  // namespace

std::vector<QuicVersion> AllSupportedVersions() {
    return {kQuicVersion1};
}

QuicFramer::QuicFramer(std::vector<QuicVersion> supportedVersions, int64_t /*creationTimeMicros*/,
                       Perspective /*perspective*/)
    : supportedVersions_(std::move(supportedVersions)) {}

bool QuicFramer::ProcessPacket(const QuicReceivedPacket& packet) {
    error_ = QUIC_NO_ERROR;
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
    const size_t length = packet.length();
    if (length == 0) return fail();
    visitor_->OnPacket();
    return (bytes[0] & kLongHeaderBit) != 0 ? processLongHeader(bytes, length)
                                            : processShortHeader(bytes, length);
}

bool QuicFramer::isSupported(QuicVersion version) const {
    return std::find(supportedVersions_.begin(), supportedVersions_.end(), version) !=
           supportedVersions_.end();
}

bool QuicFramer::processLongHeader(const uint8_t* bytes, size_t length) {
    // First byte, 4 version bytes, then the destination id's length byte.
    if (length < 6) return fail();
    QuicPacketPublicHeader header;
    header.long_header = true;
    header.version = uint32_t(readBigEndian(bytes + 1, 4));
    if (header.version == kVersionNegotiation) {
        visitor_->OnVersionNegotiationPacket();
        return true;
    }
    const size_t idLength = bytes[5];
    // Clients pick initial ids of at least 8 bytes and ours are longer: anything shorter is not ours.
    if (idLength < kRoutedIdLength || idLength > kMaxConnectionIdLength) return fail();
    // The packet must hold the id it announces and the source id's length byte after it.
    if (length < 6 + idLength + 1) return fail();
    if (!isSupported(header.version) && !visitor_->OnProtocolVersionMismatch(header.version)) return false;
    header.connection_id = readBigEndian(bytes + 6, kRoutedIdLength);
    visitor_->OnUnauthenticatedPublicHeader(header);
    return true;
}

bool QuicFramer::processShortHeader(const uint8_t* bytes, size_t length) {
    // The destination id follows the first byte; short headers do not say its length. The fixed
    // bit is not checked: peers may grease it (RFC 9287).
    if (length < 1 + kRoutedIdLength) return fail();
    QuicPacketPublicHeader header;
    header.connection_id = readBigEndian(bytes + 1, kRoutedIdLength);
    visitor_->OnUnauthenticatedPublicHeader(header);
    return true;
}

bool QuicFramer::fail() {
    error_ = QUIC_INVALID_PACKET_HEADER;
    visitor_->OnError(this);
    return false;
}

}  // namespace net
