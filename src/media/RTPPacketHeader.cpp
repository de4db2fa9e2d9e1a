#include "media/RTPPacketHeader.hh"

#include "media/ByteReader.hh"

namespace {

constexpr unsigned kRTPVersion = 2;

}  // namespace

bool RTPPacketHeader::parse(const uint8_t* packet, unsigned size, RTPPacketHeader& header) {
    ByteReader reader(packet, size);
    uint8_t first = 0;
    uint8_t second = 0;
    RTPPacketHeader result;
    if (!reader.read8(first) || !reader.read8(second) || !reader.read16(result.sequenceNumber) ||
        !reader.read32(result.timestamp) || !reader.read32(result.ssrc)) {
        return false;
    }
    if (first >> 6 != kRTPVersion) return false;
    bool hasPadding = (first & 0x20) != 0;
    bool hasExtension = (first & 0x10) != 0;
    unsigned csrcCount = first & 0x0F;
    result.marker = (second & 0x80) != 0;
    result.payloadType = second & 0x7F;

    // The packet must hold the CSRC list it announces.
    if (!reader.skip(4u * csrcCount)) return false;
    if (hasExtension) {
        uint16_t profile = 0;
        uint16_t lengthInWords = 0;
        // ... and the extension header with the words it announces.
        if (!reader.read16(profile) || !reader.read16(lengthInWords) || !reader.skip(4u * lengthInWords)) {
            return false;
        }
    }
    unsigned paddingSize = 0;
    if (hasPadding) {
        // The pad count counts itself and must lie within what follows the headers.
        paddingSize = packet[size - 1];
        if (paddingSize == 0 || paddingSize > reader.remaining()) return false;
    }
    result.payloadOffset = unsigned(reader.offset());
    result.payloadSize = unsigned(reader.remaining()) - paddingSize;
    header = result;
    return true;
}
