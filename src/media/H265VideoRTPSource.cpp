#include "media/H265VideoRTPSource.hh"

#include "media/NalUnit.hh"

namespace {

constexpr unsigned kDonlSize = 2;
constexpr unsigned kDondSize = 1;

}  // namespace

H265VideoRTPSource* H265VideoRTPSource::createNew(UsageEnvironment& env, Groupsock* rtpSocket,
                                                  uint8_t payloadFormat, bool expectDONFields,
                                                  unsigned timestampFrequency) {
    return new H265VideoRTPSource(env, rtpSocket, payloadFormat, expectDONFields, timestampFrequency);
}

H265VideoRTPSource::H265VideoRTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                                       bool expectDONFields, unsigned timestampFrequency)
    : MultiFramedRTPSource(env, rtpSocket, payloadFormat, timestampFrequency),
      expectDONFields_(expectDONFields) {}

bool H265VideoRTPSource::processPayload(const ReceivedRTPPacket& packet, unsigned& offset) {
    // Every payload structure starts with the two-byte payload header.
    if (packet.payloadSize() < NalUnit::kH265HeaderSize) {
        abandonFrame();
        offset = packet.payloadSize();
        return false;
    }
    uint8_t type = NalUnit::h265Type(packet.payload()[0]);
    if (type != NalUnit::kH265FragmentationUnit) {
        // Anything but the next fragment ends a fragmented unit still open: it lost its end.
        abandonFrame();
    }
    if (type < NalUnit::kH265AggregationPacket) return takeSingleUnit(packet, offset);
    if (type == NalUnit::kH265AggregationPacket) return takeAggregate(packet, offset);
    if (type == NalUnit::kH265FragmentationUnit) return takeFragment(packet, offset);
    // PACI (50) and the reserved types 51 to 63.
    offset = packet.payloadSize();
    return false;
}

bool H265VideoRTPSource::takeSingleUnit(const ReceivedRTPPacket& packet, unsigned& offset) {
    ByteReader payload(packet.payload(), packet.payloadSize());
    offset = packet.payloadSize();
    const uint8_t* header = nullptr;
    if (!payload.take(NalUnit::kH265HeaderSize, header)) return false;
    // The packet must hold the DONL it is announced to carry.
    if (!expectDONFields_) {
        takeWholeFrame(packet, packet.payload(), packet.payloadSize());
        return true;
    }
    if (!payload.skip(kDonlSize)) return false;
    beginFrame(packet);
    appendToFrame(header, NalUnit::kH265HeaderSize);
    appendToFrame(payload.position(), unsigned(payload.remaining()));
    return true;
}

bool H265VideoRTPSource::takeAggregate(const ReceivedRTPPacket& packet, unsigned& offset) {
    ByteReader payload(packet.payload(), packet.payloadSize());
    bool isFirstUnit = offset == 0;
    // The first unit is preceded by a DONL, later ones by a DOND.
    unsigned skipped = isFirstUnit ? NalUnit::kH265HeaderSize + (expectDONFields_ ? kDonlSize : 0)
                                   : offset + (expectDONFields_ ? kDondSize : 0);
    const uint8_t* unit = nullptr;
    uint16_t unitSize = 0;
    // A unit that runs past the payload drops the rest of the packet.
    if (!payload.skip(skipped) || !NalUnit::readSizedUnit(payload, unit, unitSize) ||
        unitSize < NalUnit::kH265HeaderSize) {
        offset = packet.payloadSize();
        return false;
    }
    offset = unsigned(payload.offset());
    takeWholeFrame(packet, unit, unitSize);
    return true;
}

bool H265VideoRTPSource::takeFragment(const ReceivedRTPPacket& packet, unsigned& offset) {
    ByteReader payload(packet.payload(), packet.payloadSize());
    offset = packet.payloadSize();
    const uint8_t* payloadHeader = nullptr;
    uint8_t fuHeader = 0;
    if (!payload.take(NalUnit::kH265HeaderSize, payloadHeader) || !payload.read8(fuHeader)) {
        abandonFrame();
        return false;
    }
    NalUnit::FragmentHeader fragment = NalUnit::h265FragmentHeader(fuHeader);
    if (fragment.start) {
        // Only the first fragment carries the DONL.
        if (expectDONFields_ && !payload.skip(kDonlSize)) {
            abandonFrame();
            return false;
        }
        beginFrame(packet);
        uint8_t header[NalUnit::kH265HeaderSize];
        NalUnit::h265HeaderOfFragmented(payloadHeader, fragment.type, header);
        appendToFrame(header, NalUnit::kH265HeaderSize);
    } else if (!frameInProgress()) {
        // A middle or end without its start: skipped up to the next unit that starts cleanly.
        return false;
    }
    appendToFrame(payload.position(), unsigned(payload.remaining()));
    return fragment.end;
}
