// RTCP for one received track (RFC 3550): reads the sender's compound packets (SR, RR, SDES, BYE,
// APP), feeds the RTP source's reception statistics and wallclock alignment, and sends receiver
// reports with an SDES CNAME on demand, APP packets, and a BYE when closed.
#pragma once

#include <cstdint>
#include <memory>

#include "media/RTPSource.hh"
#include "transport/RTPInterface.hh"

// subtype, the 4 name bytes, the data after the name and its length.
using RTCPAppHandlerFunc = void(void* clientData, uint8_t subtype, uint32_t nameBytes,
                                const uint8_t* appDependentData, unsigned appDependentDataSize);

class RTCPInstance : public Medium {
public:
    // RTCP on rtcpSocket (not owned) for source (not owned; it must outlive the instance), with the
    // session bandwidth in kbit/s and our CNAME (copied, at most 255 bytes). Reports go out only on
    // demand, so the bandwidth paces nothing. Reading starts at once. Null (with a result message)
    // without a socket or a source.
    static RTCPInstance* createNew(UsageEnvironment& env, Groupsock* rtcpSocket,
                                   unsigned totalSessionBandwidthKbps, const char* cname, RTPSource* source);

    bool isRTCPInstance() const override { return true; }
    RTPInterface& rtcpInterface() { return rtcpInterface_; }

    // Called for every sender report received (after the statistics have taken it in).
    void setSRHandler(TaskFunc* handler, void* clientData);
    // Called for every APP packet received.
    void setAppHandler(RTCPAppHandlerFunc* handler, void* clientData);

    // One compound packet now: a receiver report (with a report block per sender heard since the
    // last report, when the source's RTCP reports are enabled) and the SDES CNAME. With reports
    // enabled the source's statistics then start a new interval.
    void sendReport();
    // One APP packet: name is its first 4 characters, zero-padded (none: four zero bytes); the data
    // is zero-padded to a multiple of 4.
    void sendAppPacket(uint8_t subtype, const char* name, const uint8_t* appDependentData,
                       unsigned appDependentDataSize);

protected:
    RTCPInstance(UsageEnvironment& env, Groupsock* rtcpSocket, const char* cname, RTPSource* source);
    // Sends a BYE (in a compound packet behind an empty receiver report and the CNAME) and stops
    // reading.
    ~RTCPInstance() override;

private:
    struct Impl;

    static void incomingPacketHandler(void* instance, int conditionMask);
    // One packet read and handled; false when the batch of this readiness is over.
    bool readOnePacket();
    void sendBye();
    void send(const unsigned char* bytes, size_t size);

    RTPInterface rtcpInterface_;
    std::unique_ptr<Impl> impl_;
};
