// H.264 video over RTP (RFC 6184): every NAL unit becomes one frame, beginning with its NAL unit
// header, without start code or length. Single NAL unit packets pass through, aggregation packets
// (STAP-A, STAP-B, MTAP16, MTAP24) yield one frame per unit, fragmentation units (FU-A, FU-B) are
// joined with the unit's header restored. Units stay in transmission order.
#pragma once

#include "media/MultiFramedRTPSource.hh"

class H264VideoRTPSource : public MultiFramedRTPSource {
public:
    static H264VideoRTPSource* createNew(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                                         unsigned timestampFrequency = 90000);

protected:
    H264VideoRTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                       unsigned timestampFrequency);

private:
    bool processPayload(const ReceivedRTPPacket& packet, unsigned& offset) override;
    bool takeSingleUnit(const ReceivedRTPPacket& packet, unsigned& offset);
    // STAP-A and STAP-B: one unit per call; the STAP-B's decoding order number is skipped.
    bool takeSingleTimeAggregate(const ReceivedRTPPacket& packet, unsigned& offset, unsigned headerSize);
    // MTAP16 and MTAP24: one unit per call, its time moved by the unit's timestamp offset.
    bool takeMultiTimeAggregate(const ReceivedRTPPacket& packet, unsigned& offset, unsigned offsetFieldSize);
    bool takeFragment(const ReceivedRTPPacket& packet, unsigned& offset, bool hasDecodingOrderNumber);
};
