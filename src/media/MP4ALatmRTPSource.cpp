#include "media/MP4ALatmRTPSource.hh"

#include <algorithm>

#include "media/ByteReader.hh"

namespace {

// Far beyond any AAC access unit; keeps a run of 255s from overflowing the sum.
constexpr uint32_t kMaxPayloadLength = 1u << 24;

}  // namespace

MP4ALatmRTPSource* MP4ALatmRTPSource::createNew(UsageEnvironment& env, Groupsock* rtpSocket,
                                                uint8_t payloadFormat, unsigned timestampFrequency,
                                                const StreamMuxConfig& config) {
    return new MP4ALatmRTPSource(env, rtpSocket, payloadFormat, timestampFrequency, config);
}

MP4ALatmRTPSource::MP4ALatmRTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                                     unsigned timestampFrequency, const StreamMuxConfig& config)
    : MultiFramedRTPSource(env, rtpSocket, payloadFormat, timestampFrequency),
      config_(config),
      otherDataBytes_(config.otherDataBytes()),
      // A frame lasts its samples at the core's rate, whatever rate the RTP clock runs at (SBR
      // streams often announce the output rate, twice the core's).
      ticksPerFrame_(config.samplingFrequency == 0 ? 0
                                                   : int64_t(config.samplesPerFrame()) * timestampFrequency /
                                                         config.samplingFrequency) {}

bool MP4ALatmRTPSource::elementsFit(const uint8_t* bytes, unsigned size, bool marker) const {
    ByteReader data(bytes, size);
    unsigned elements = 0;
    while (data.remaining() > 0) {
        ++elements;
        uint32_t length = 0;
        uint8_t byte = 0xFF;
        bool whole = true;
        while (whole && byte == 0xFF) {
            whole = data.read8(byte);
            length += byte;
            if (length > kMaxPayloadLength) return false;
        }
        if (!whole || !data.skip(length) || !data.skip(otherDataBytes_)) {
            // Only a first fragment runs past its packet, alone and without the marker: elements
            // read out of the middle of one would complete before the check at its end.
            return !marker && elements == 1;
        }
    }
    return true;
}

bool MP4ALatmRTPSource::startPacket(const ReceivedRTPPacket& packet) {
    const uint16_t sequence = packet.sequenceNumber();
    const bool lost = haveSequence_ && sequence != uint16_t(lastSequence_ + 1);
    haveSequence_ = true;
    lastSequence_ = sequence;
    elementsInPacket_ = 0;
    // A loss, or a consumer that stopped, breaks the element in progress; a packet that follows a
    // loss may hold the rest of an element whose start is gone.
    if (lost || (part_ != Part::kNone && !frameInProgress())) {
        abandonFrame();
        part_ = Part::kNone;
        resynchronizing_ = true;
    }
    if (part_ != Part::kNone) return packet.payloadSize() > 0;
    const bool marker = packet.header.marker;
    const bool fits = packet.payloadSize() > 0 && elementsFit(packet.payload(), packet.payloadSize(), marker);
    // After a loss only whole elements that end with the packet show where elements start again.
    if (fits && (!resynchronizing_ || marker)) {
        resynchronizing_ = false;
        return true;
    }
    // The packet after a marker starts an element.
    resynchronizing_ = !marker;
    return false;
}

bool MP4ALatmRTPSource::processPayload(const ReceivedRTPPacket& packet, unsigned& offset) {
    const unsigned size = packet.payloadSize();
    const bool marker = packet.header.marker;
    if (offset == 0 && !startPacket(packet)) {
        offset = size;
        return false;
    }
    ByteReader data(packet.payload() + offset, size - offset);
    if (part_ == Part::kNone) {
        beginFrame(packet, int64_t(elementsInPacket_++) * ticksPerFrame_);
        part_ = Part::kLength;
        partLeft_ = 0;
    }
    if (part_ == Part::kLength) {
        uint8_t byte = 0;
        while (data.read8(byte)) {
            partLeft_ += byte;
            if (byte != 0xFF) {
                part_ = Part::kPayload;
                break;
            }
        }
        if (partLeft_ > kMaxPayloadLength) {
            abandonFrame();
            part_ = Part::kNone;
            resynchronizing_ = !marker;
            offset = size;
            return false;
        }
    }
    if (part_ == Part::kPayload) {
        const uint32_t count = uint32_t(std::min<size_t>(partLeft_, data.remaining()));
        appendToFrame(data.position(), count);
        data.skip(count);
        partLeft_ -= count;
        if (partLeft_ == 0) {
            part_ = Part::kOtherData;
            partLeft_ = otherDataBytes_;
        }
    }
    bool complete = false;
    if (part_ == Part::kOtherData) {
        const uint32_t count = uint32_t(std::min<size_t>(partLeft_, data.remaining()));
        data.skip(count);
        partLeft_ -= count;
        if (partLeft_ == 0) {
            part_ = Part::kNone;
            // An empty access unit is no frame.
            complete = frameBytesSoFar() > 0;
            if (!complete) abandonFrame();
        }
    }
    offset = size - unsigned(data.remaining());
    // The marker ends every element: one still open came short.
    if (offset == size && marker && part_ != Part::kNone) {
        abandonFrame();
        part_ = Part::kNone;
    }
    return complete;
}
