// H.265 video over RTP (RFC 7798): every NAL unit becomes one frame, beginning with its two-byte
// NAL unit header, without start code or length. Single NAL unit packets pass through,
// aggregation packets yield one frame per unit, fragmentation units are joined with the unit's
// header restored; PACI packets are dropped. With DON fields present (sprop-max-don-diff above
// 0), the DONL and DOND fields are skipped; units stay in transmission order.
#pragma once

#include "media/MultiFramedRTPSource.hh"

class H265VideoRTPSource : public MultiFramedRTPSource {
public:
    static H265VideoRTPSource* createNew(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                                         bool expectDONFields = false, unsigned timestampFrequency = 90000);

protected:
    H265VideoRTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                       bool expectDONFields, unsigned timestampFrequency);

private:
    bool processPayload(const ReceivedRTPPacket& packet, unsigned& offset) override;
    bool takeSingleUnit(const ReceivedRTPPacket& packet, unsigned& offset);
    bool takeAggregate(const ReceivedRTPPacket& packet, unsigned& offset);
    bool takeFragment(const ReceivedRTPPacket& packet, unsigned& offset);

    bool expectDONFields_;
};
