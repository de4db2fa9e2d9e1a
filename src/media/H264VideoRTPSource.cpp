#include "media/H264VideoRTPSource.hh"

#include "media/NalUnit.hh"

namespace {

// Payload header byte, then the 16-bit DON of STAP-B and MTAP (DONB) and FU-B.
constexpr unsigned kDonSize = 2;

}  // namespace

H264VideoRTPSource* H264VideoRTPSource::createNew(UsageEnvironment& env, Groupsock* rtpSocket,
                                                  uint8_t payloadFormat, unsigned timestampFrequency) {
    return new H264VideoRTPSource(env, rtpSocket, payloadFormat, timestampFrequency);
}

H264VideoRTPSource::H264VideoRTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                                       unsigned timestampFrequency)
    : MultiFramedRTPSource(env, rtpSocket, payloadFormat, timestampFrequency) {}

bool H264VideoRTPSource::processPayload(const ReceivedRTPPacket& packet, unsigned& offset) {
    if (packet.payloadSize() == 0) {
        offset = 0;
        return false;
    }
    uint8_t type = NalUnit::h264Type(packet.payload()[0]);
    if (type != NalUnit::kH264FuA && type != NalUnit::kH264FuB) {
        // Anything but the next fragment ends a fragmented unit still open: it lost its end.
        abandonFrame();
    }
    switch (type) {
        case NalUnit::kH264StapA:
            return takeSingleTimeAggregate(packet, offset, 1);
        case NalUnit::kH264StapB:
            return takeSingleTimeAggregate(packet, offset, 1 + kDonSize);
        case NalUnit::kH264Mtap16:
            return takeMultiTimeAggregate(packet, offset, 2);
        case NalUnit::kH264Mtap24:
            return takeMultiTimeAggregate(packet, offset, 3);
        case NalUnit::kH264FuA:
            return takeFragment(packet, offset, false);
        case NalUnit::kH264FuB:
            return takeFragment(packet, offset, true);
        case 0:
        case 30:
        case 31:
            // Types without a meaning in RFC 6184: the packet is ignored.
            offset = packet.payloadSize();
            return false;
        default:
            return takeSingleUnit(packet, offset);
    }
}

bool H264VideoRTPSource::takeSingleUnit(const ReceivedRTPPacket& packet, unsigned& offset) {
    takeWholeFrame(packet, packet.payload(), packet.payloadSize());
    offset = packet.payloadSize();
    return true;
}

bool H264VideoRTPSource::takeSingleTimeAggregate(const ReceivedRTPPacket& packet, unsigned& offset,
                                                 unsigned headerSize) {
    ByteReader payload(packet.payload(), packet.payloadSize());
    // The packet must hold its aggregation header.
    if (!payload.skip(offset == 0 ? headerSize : offset)) {
        offset = packet.payloadSize();
        return false;
    }
    const uint8_t* unit = nullptr;
    uint16_t unitSize = 0;
    while (NalUnit::readSizedUnit(payload, unit, unitSize)) {
        if (unitSize == 0) continue;
        takeWholeFrame(packet, unit, unitSize);
        offset = unsigned(payload.offset());
        return true;
    }
    // Nothing left, or a unit that runs past the payload: the rest of the packet is dropped.
    offset = packet.payloadSize();
    return false;
}

bool H264VideoRTPSource::takeMultiTimeAggregate(const ReceivedRTPPacket& packet, unsigned& offset,
                                                unsigned offsetFieldSize) {
    ByteReader payload(packet.payload(), packet.payloadSize());
    if (!payload.skip(offset == 0 ? 1 + kDonSize : offset)) {
        offset = packet.payloadSize();
        return false;
    }
    const uint8_t* unitBytes = nullptr;
    uint16_t unitSize = 0;
    while (NalUnit::readSizedUnit(payload, unitBytes, unitSize)) {
        // Each unit: DOND (8 bits), the timestamp offset (16 or 24 bits), then the NAL unit.
        ByteReader unit(unitBytes, unitSize);
        uint8_t decodingOrderDifference = 0;
        uint16_t offset16 = 0;
        uint32_t timestampOffset = 0;
        bool headerFits = unit.read8(decodingOrderDifference) &&
                          (offsetFieldSize == 2 ? unit.read16(offset16) : unit.read24(timestampOffset));
        if (offsetFieldSize == 2) timestampOffset = offset16;
        if (!headerFits) break;
        if (unit.remaining() == 0) continue;
        takeWholeFrame(packet, unit.position(), unsigned(unit.remaining()), timestampOffset);
        offset = unsigned(payload.offset());
        return true;
    }
    offset = packet.payloadSize();
    return false;
}

bool H264VideoRTPSource::takeFragment(const ReceivedRTPPacket& packet, unsigned& offset,
                                      bool hasDecodingOrderNumber) {
    ByteReader payload(packet.payload(), packet.payloadSize());
    offset = packet.payloadSize();
    uint8_t indicator = 0;
    uint8_t fuHeader = 0;
    // The packet must hold the FU indicator, the FU header and, for FU-B, the DON.
    if (!payload.read8(indicator) || !payload.read8(fuHeader) ||
        (hasDecodingOrderNumber && !payload.skip(kDonSize))) {
        abandonFrame();
        return false;
    }
    NalUnit::FragmentHeader fragment = NalUnit::h264FragmentHeader(fuHeader);
    if (fragment.start) {
        beginFrame(packet);
        uint8_t header = NalUnit::h264HeaderOfFragmented(indicator, fragment.type);
        appendToFrame(&header, 1);
    } else if (!frameInProgress()) {
        // A middle or end without its start (lost, or before we joined): skipped up to the
        // next unit that starts cleanly.
        return false;
    }
    appendToFrame(payload.position(), unsigned(payload.remaining()));
    return fragment.end;
}
