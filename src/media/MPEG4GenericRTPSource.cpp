/*
 * Turns RTP payloads into access unit frames, with sizes read from the AU headers at the front of
 * each payload. At offset 0 processPayload loads those headers into headers_; later calls for the
 * same packet go on from there, one unit per call, so the calls for one packet must not be mixed
 * with another's. A unit larger than its packet is gathered across packets by takeFragment.
 */
#include "media/MPEG4GenericRTPSource.hh"

#include <cstring>

namespace {

std::unique_ptr<char[]> copyOf(const char* text) {
    // Null becomes an empty string, so the stored names are never null.
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), text, length + 1);
    return copy;
}

}  // namespace

MPEG4GenericRTPSource* MPEG4GenericRTPSource::createNew(UsageEnvironment& env, Groupsock* rtpSocket,
                                                        uint8_t payloadFormat, unsigned timestampFrequency,
                                                        const char* mediumName, const char* mode,
                                                        unsigned sizeLength, unsigned indexLength,
                                                        unsigned indexDeltaLength) {
    AuHeaderLayout layout;
    layout.sizeLength = sizeLength;
    layout.indexLength = indexLength;
    layout.indexDeltaLength = indexDeltaLength;
    // Checked before anything is built: on failure the caller gets null and finds the reason in
    // the result message.
    if (!layout.isSupported()) {
        env.setResultMsg("MPEG4GenericRTPSource: AU-header fields longer than 32 bits are not supported");
        return nullptr;
    }
    return new MPEG4GenericRTPSource(env, rtpSocket, payloadFormat, timestampFrequency, mediumName, mode,
                                     layout);
}

MPEG4GenericRTPSource::MPEG4GenericRTPSource(UsageEnvironment& env, Groupsock* rtpSocket,
                                             uint8_t payloadFormat, unsigned timestampFrequency,
                                             const char* mediumName, const char* mode,
                                             const AuHeaderLayout& layout)
    : MultiFramedRTPSource(env, rtpSocket, payloadFormat, timestampFrequency),
      mediumName_(copyOf(mediumName)),
      mode_(copyOf(mode)),
      layout_(layout) {}

bool MPEG4GenericRTPSource::processPayload(const ReceivedRTPPacket& packet, unsigned& offset) {
    // Without a size field there is nothing to split the payload by, so it becomes one frame.
    if (layout_.sizeLength == 0) return takeWholePayload(packet, offset);
    if (offset == 0) {
        ByteReader data(packet.payload(), packet.payloadSize());
        // The payload must hold the AU-header section it announces.
        if (!headers_.begin(data, layout_) || headers_.headerCount() == 0) {
            abandonFrame();
            offset = packet.payloadSize();
            return false;
        }
        offset = unsigned(data.offset());
        // Peeking on a copy leaves headers_ at its first entry, which takeAccessUnit still has to
        // read.
        AuHeaderReader peek = headers_;
        uint32_t auSize = 0;
        // A lone AU larger than the data after its header is a fragment: its size names the whole AU.
        if (headers_.headerCount() == 1 && peek.next(auSize) && auSize > data.remaining()) {
            offset = packet.payloadSize();
            return takeFragment(packet, auSize, data);
        }
    }
    // Whole units follow, so a fragmented unit still open can no longer be completed.
    abandonFrame();
    return takeAccessUnit(packet, offset);
}

bool MPEG4GenericRTPSource::takeWholePayload(const ReceivedRTPPacket& packet, unsigned& offset) {
    offset = packet.payloadSize();
    if (packet.payloadSize() == 0) return false;
    takeWholeFrame(packet, packet.payload(), packet.payloadSize());
    return true;
}

bool MPEG4GenericRTPSource::takeAccessUnit(const ReceivedRTPPacket& packet, unsigned& offset) {
    ByteReader data(packet.payload(), packet.payloadSize());
    uint32_t auSize = 0;
    const uint8_t* au = nullptr;
    // headers_ and offset advance together: the next size read belongs to the bytes at offset.
    if (data.skip(offset)) {
        while (headers_.next(auSize)) {
            // Each AU must lie inside the payload; one that runs past it drops the rest.
            if (!data.take(auSize, au)) break;
            if (auSize == 0) continue;
            // After the last header the offset jumps to the end, so trailing bytes are not taken
            // for a unit. With 6 header bytes, units of 40 and 50 and a 100-byte payload, the
            // offsets are 46, then 100.
            offset = headers_.headersLeft() > 0 ? unsigned(data.offset()) : packet.payloadSize();
            takeWholeFrame(packet, au, auSize);
            return true;
        }
    }
    offset = packet.payloadSize();
    return false;
}

bool MPEG4GenericRTPSource::takeFragment(const ReceivedRTPPacket& packet, uint32_t auSize,
                                         const ByteReader& data) {
    unsigned fragmentSize = unsigned(data.remaining());
    // Every fragment announces the size of the whole unit, so size and timestamp together tell
    // whether it belongs to the open one, and the sum must not exceed that size. Anything else
    // starts a new unit.
    bool continuesAu = frameInProgress() && auSize == fragmentedAuSize_ &&
                       packet.header.timestamp == fragmentedAuTimestamp_ &&
                       frameBytesSoFar() + fragmentSize <= auSize;
    if (!continuesAu) {
        abandonFrame();
        if (fragmentSize == 0) return false;
        beginFrame(packet);
        fragmentedAuSize_ = auSize;
        fragmentedAuTimestamp_ = packet.header.timestamp;
    }
    appendToFrame(data.position(), fragmentSize);
    // Completion goes by byte count, not by the marker: for a unit of 3000, fragments of 1400,
    // 1400 and 200 bring the sum to 1400, 2800 and 3000, and only the third returns true.
    if (frameBytesSoFar() == auSize) return true;
    // The last fragment (marker set) leaves the AU short: a fragment was lost, or this one was
    // not the start it was taken for.
    if (packet.header.marker) abandonFrame();
    return false;
}
