// Reception statistics of one RTP sender: sequence numbers, loss, jitter, and the presentation
// times that follow the sender's wallclock once its first sender report has arrived.
#pragma once

#include <cstdint>

#include "core/SmallObjectPool.hh"
#include "core/TimeOfDay.hh"

// What is known of one sender (one SSRC) since the stream started.
class RTPReceptionStats : public PoolAllocated {
public:
    explicit RTPReceptionStats(uint32_t ssrc) : ssrc_(ssrc) {}

    // Records one packet that arrived at arrivalTime and answers its presentation time: from the
    // local arrival clock and the RTP timestamp, or from the sender's wallclock once a sender
    // report has tied the two. Packets with the RTP timestamp of the previous one get its time.
    void noteIncomingPacket(uint16_t seqNum, uint32_t rtpTimestamp, unsigned timestampFrequency,
                            bool useForJitterCalculation, TimeOfDay& resultPresentationTime,
                            bool& resultHasBeenSyncedUsingRTCP, unsigned packetSize,
                            TimeOfDay arrivalTime = timeOfDay());
    // Records a sender report that arrived at arrivalTime: its NTP time and the RTP timestamp of
    // the same instant. Later presentation times follow the sender's wallclock.
    void noteIncomingSR(uint32_t ntpTimestampMSW, uint32_t ntpTimestampLSW, uint32_t rtpTimestamp,
                        TimeOfDay arrivalTime = timeOfDay());
    // Starts a new report interval (packets received and the sequence number at its start).
    void reset();

    uint32_t SSRC() const { return ssrc_; }
    unsigned numPacketsReceivedSinceLastReset() const { return packetsSinceReset_; }
    uint64_t totalNumPacketsReceived() const { return totalPackets_; }
    uint64_t totalNumBytesReceived() const { return totalBytes_; }
    // Expected (from the first to the highest sequence number) less received, never below 0.
    uint64_t packetsLost() const;
    // Extended sequence numbers (wrap cycles in the upper 16 bits, RFC 3550 A.1): the first
    // packet's, the highest's at the last reset (one below the first packet's before any), so that
    // highest - lastReset is the number of packets expected in the interval, and the highest.
    uint32_t baseExtSeqNumReceived() const { return baseExtSeqNum_; }
    uint32_t lastResetExtSeqNumReceived() const { return lastResetExtSeqNum_; }
    uint32_t highestExtSeqNumReceived() const { return highestExtSeqNum_; }
    // Interarrival jitter in timestamp units (RFC 3550 A.8).
    uint32_t jitter() const { return uint32_t(jitter_); }
    uint32_t lastReceivedSR_NTPmsw() const { return lastSrNtpMsw_; }
    uint32_t lastReceivedSR_NTPlsw() const { return lastSrNtpLsw_; }
    TimeOfDay lastReceivedSR_time() const { return lastSrArrival_; }
    bool hasReceivedSR() const { return hasReceivedSR_; }

private:
    uint32_t ssrc_;
    bool haveSeenInitialSequenceNumber_ = false;
    unsigned packetsSinceReset_ = 0;
    uint64_t totalPackets_ = 0;
    uint64_t totalBytes_ = 0;
    uint32_t baseExtSeqNum_ = 0;
    uint32_t lastResetExtSeqNum_ = 0;
    uint32_t highestExtSeqNum_ = 0;
    double jitter_ = 0.0;
    // Relative transit time of the previous packet, in timestamp units, for the jitter.
    int32_t previousTransit_ = 0;
    bool havePreviousTransit_ = false;
    uint32_t lastSrNtpMsw_ = 0;
    uint32_t lastSrNtpLsw_ = 0;
    TimeOfDay lastSrArrival_{0, 0};
    bool hasReceivedSR_ = false;
    // The presentation-time base: wallclock of the first packet (or of the last sender report)
    // and its RTP timestamp.
    bool haveSyncTime_ = false;
    TimeOfDay syncTime_{0, 0};
    uint32_t syncTimestamp_ = 0;
    // The previous packet's timestamp and the time it was given, shared by its access unit.
    bool havePreviousPacket_ = false;
    uint32_t previousTimestamp_ = 0;
    TimeOfDay previousPresentationTime_{0, 0};
    bool previousWasSynced_ = false;
};
