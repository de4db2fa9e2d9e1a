// Base of the RTP receivers: the track's RTP interface, the payload format, and the reception
// statistics per sending SSRC that RTCP reports on and that align presentation times to the
// sender's wallclock once its first sender report has arrived.
#pragma once

#include <cstdint>

#include "media/FramedSource.hh"
#include "media/RTPReceptionStatsDB.hh"
#include "transport/RTPInterface.hh"

class RTPSource : public FramedSource {
public:
    bool isRTPSource() const override { return true; }

    uint8_t rtpPayloadFormat() const { return payloadFormat_; }
    unsigned timestampFrequency() const { return timestampFrequency_; }
    RTPInterface& rtpInterface() { return rtpInterface_; }
    Groupsock* RTPgs() const { return rtpInterface_.datagramSocket(); }
    RTPReceptionStatsDB& receptionStatsDB() { return receptionStats_; }
    // Our own SSRC, as a receiver: random, for our RTCP reports.
    uint32_t SSRC() const { return ssrc_; }
    uint32_t lastReceivedSSRC() const { return lastReceivedSSRC_; }
    bool hasBeenSynchronizedUsingRTCP() const { return hasBeenSynchronized_; }

    // Whether an RTCP instance may add reception reports for this source.
    bool& enableRTCPReports() { return enableRTCPReports_; }

    // How long a missing packet is waited for before the packets behind it are released.
    virtual void setPacketReorderingThresholdTime(unsigned microseconds) = 0;
    // The stream ends: hands on what waits behind missing packets, without waiting for them.
    virtual void releaseHeldPackets() {}

protected:
    RTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
              unsigned timestampFrequency);

    RTPInterface rtpInterface_;
    RTPReceptionStatsDB receptionStats_;
    uint32_t lastReceivedSSRC_ = 0;
    bool hasBeenSynchronized_ = false;

private:
    uint8_t payloadFormat_;
    unsigned timestampFrequency_;
    uint32_t ssrc_;
    bool enableRTCPReports_ = true;
};
