// MPEG-4 elementary streams over RTP, MPEG4-GENERIC (RFC 3640), in practice AAC: every access
// unit becomes one frame with the AU headers removed. A packet may carry several AUs, or one
// fragment of an AU whose AU size names the whole AU. With a size length of 0 there are no AU
// headers and each payload is one frame.
#pragma once

#include <memory>

#include "media/AuHeaderReader.hh"
#include "media/MultiFramedRTPSource.hh"

class MPEG4GenericRTPSource : public MultiFramedRTPSource {
public:
    // Null (with a result message) when an AU-header field is longer than 32 bits.
    static MPEG4GenericRTPSource* createNew(UsageEnvironment& env, Groupsock* rtpSocket,
                                            uint8_t payloadFormat, unsigned timestampFrequency,
                                            const char* mediumName, const char* mode, unsigned sizeLength,
                                            unsigned indexLength, unsigned indexDeltaLength);

    const char* mediumName() const { return mediumName_.get(); }
    const char* mode() const { return mode_.get(); }

protected:
    MPEG4GenericRTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                          unsigned timestampFrequency, const char* mediumName, const char* mode,
                          const AuHeaderLayout& layout);

private:
    bool processPayload(const ReceivedRTPPacket& packet, unsigned& offset) override;
    bool takeWholePayload(const ReceivedRTPPacket& packet, unsigned& offset);
    // One AU per call from a packet of whole AUs.
    bool takeAccessUnit(const ReceivedRTPPacket& packet, unsigned& offset);
    // One fragment of an AU spread over packets: the start, or the continuation of the AU in
    // progress.
    bool takeFragment(const ReceivedRTPPacket& packet, uint32_t auSize, const ByteReader& data);

    std::unique_ptr<char[]> mediumName_;
    std::unique_ptr<char[]> mode_;
    AuHeaderLayout layout_;
    // The AU headers of the packet in progress, and what the AU being joined should come to.
    AuHeaderReader headers_;
    uint32_t fragmentedAuSize_ = 0;
    uint32_t fragmentedAuTimestamp_ = 0;
};
