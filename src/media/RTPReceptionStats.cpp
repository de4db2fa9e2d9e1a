#include "media/RTPReceptionStats.hh"

#include <cstdlib>

namespace {

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr int64_t kNtpToUnixSeconds = 2208988800;
// Past this distance in timestamp ticks from the base, the base moves to the current packet, so
// that the signed 32-bit difference never wraps and rounding is paid only once in a long while.
constexpr int32_t kRebaseTicks = int32_t(1) << 28;

// ticks / frequency in microseconds, rounded to the nearest.
int64_t ticksToMicros(int64_t ticks, unsigned frequency) {
    int64_t scaled = ticks * 1000000;
    int64_t half = frequency / 2;
    return (scaled >= 0 ? scaled + half : scaled - half) / int64_t(frequency);
}

// The arrival time on the RTP clock, modulo 2^32 like an RTP timestamp.
uint32_t arrivalInTicks(TimeOfDay arrival, unsigned frequency) {
    uint64_t ticks =
        uint64_t(arrival.seconds) * frequency + uint64_t(arrival.microseconds) * frequency / 1000000;
    return uint32_t(ticks);
}

// NTP timestamps with the top bit clear belong to the era that began in 2036 (RFC 4330, 3).
TimeOfDay ntpToTimeOfDay(uint32_t msw, uint32_t lsw) {
    int64_t ntpSeconds = int64_t(msw) + ((msw & 0x80000000u) != 0 ? 0 : (int64_t(1) << 32));
    int64_t micros = int64_t((uint64_t(lsw) * 1000000) >> 32);
    return TimeOfDay{ntpSeconds - kNtpToUnixSeconds, micros};
}

}  // namespace

void RTPReceptionStats::noteIncomingPacket(uint16_t seqNum, uint32_t rtpTimestamp,
                                           unsigned timestampFrequency, bool useForJitterCalculation,
                                           TimeOfDay& resultPresentationTime,
                                           bool& resultHasBeenSyncedUsingRTCP, unsigned packetSize,
                                           TimeOfDay arrivalTime) {
    ++packetsSinceReset_;
    ++totalPackets_;
    totalBytes_ += packetSize;

    if (!haveSeenInitialSequenceNumber_) {
        haveSeenInitialSequenceNumber_ = true;
        baseExtSeqNum_ = seqNum;
        highestExtSeqNum_ = seqNum;
        lastResetExtSeqNum_ = baseExtSeqNum_ - 1;
    } else {
        uint16_t highest = uint16_t(highestExtSeqNum_);
        uint16_t ahead = uint16_t(seqNum - highest);
        // Less than half the sequence space ahead is new; anything else is late or repeated.
        if (ahead != 0 && ahead < 0x8000) {
            uint32_t cycles = highestExtSeqNum_ & 0xFFFF0000u;
            if (seqNum < highest) cycles += 0x10000;
            highestExtSeqNum_ = cycles | seqNum;
        }
    }

    if (timestampFrequency == 0) {
        // Without a clock rate the RTP timestamp means nothing: only the arrival is known.
        resultPresentationTime = arrivalTime;
        resultHasBeenSyncedUsingRTCP = false;
        return;
    }

    if (useForJitterCalculation) {
        int32_t transit = int32_t(arrivalInTicks(arrivalTime, timestampFrequency) - rtpTimestamp);
        if (havePreviousTransit_) {
            int32_t difference = int32_t(uint32_t(transit) - uint32_t(previousTransit_));
            jitter_ += (std::abs(double(difference)) - jitter_) / 16.0;
        }
        previousTransit_ = transit;
        havePreviousTransit_ = true;
    }

    if (havePreviousPacket_ && rtpTimestamp == previousTimestamp_) {
        resultPresentationTime = previousPresentationTime_;
        resultHasBeenSyncedUsingRTCP = previousWasSynced_;
        return;
    }
    if (!haveSyncTime_) {
        haveSyncTime_ = true;
        syncTime_ = arrivalTime;
        syncTimestamp_ = rtpTimestamp;
    }
    int32_t ticks = int32_t(rtpTimestamp - syncTimestamp_);
    TimeOfDay presentationTime = TimeOfDay::fromSignedMicroseconds(syncTime_.signedMicroseconds() +
                                                                   ticksToMicros(ticks, timestampFrequency));
    if (ticks > kRebaseTicks || ticks < -kRebaseTicks) {
        syncTime_ = presentationTime;
        syncTimestamp_ = rtpTimestamp;
    }

    havePreviousPacket_ = true;
    previousTimestamp_ = rtpTimestamp;
    previousPresentationTime_ = presentationTime;
    previousWasSynced_ = hasReceivedSR_;
    resultPresentationTime = presentationTime;
    resultHasBeenSyncedUsingRTCP = hasReceivedSR_;
}

void RTPReceptionStats::noteIncomingSR(uint32_t ntpTimestampMSW, uint32_t ntpTimestampLSW,
                                       uint32_t rtpTimestamp, TimeOfDay arrivalTime) {
    lastSrNtpMsw_ = ntpTimestampMSW;
    lastSrNtpLsw_ = ntpTimestampLSW;
    lastSrArrival_ = arrivalTime;
    hasReceivedSR_ = true;
    haveSyncTime_ = true;
    syncTime_ = ntpToTimeOfDay(ntpTimestampMSW, ntpTimestampLSW);
    syncTimestamp_ = rtpTimestamp;
}

uint64_t RTPReceptionStats::packetsLost() const {
    if (totalPackets_ == 0 || highestExtSeqNum_ < baseExtSeqNum_) return 0;
    const uint64_t expected = uint64_t(highestExtSeqNum_) - baseExtSeqNum_ + 1;
    return expected > totalPackets_ ? expected - totalPackets_ : 0;
}

void RTPReceptionStats::reset() {
    packetsSinceReset_ = 0;
    lastResetExtSeqNum_ = highestExtSeqNum_;
}
