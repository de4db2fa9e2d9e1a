#include "ingest/ClockPingSchedule.hh"

#include "core/ByteOrder.hh"

namespace Rtsp {

uint32_t ClockPingSchedule::notePingSent(int64_t sentMicros) {
    sentMicros_ = sentMicros;
    return ++sequence_;
}

std::optional<int64_t> ClockPingSchedule::delayAfterPing() const {
    if (sequence_ >= kMaxPings || replies_ >= kRepliesForLastPing) return std::nullopt;
    return replies_ < kRepliesForSettledInterval ? kPingIntervalMicros : kSettledPingIntervalMicros;
}

std::optional<int64_t> ClockPingSchedule::offsetFromEcho(uint8_t subtype, const uint8_t* data,
                                                         unsigned dataSize, int64_t arrivalMicros) {
    // Only an echo of the latest ping counts: its round trip is the one that was timed.
    if (subtype != kEchoSubtype || dataSize != kEchoDataSize || readLittleEndian32(data) != sequence_)
        return std::nullopt;
    ++replies_;
    const uint64_t remoteMicros = readLittleEndian64(data + 4);
    // Local time at the midpoint of the round trip, minus the publisher's time when it answered.
    const uint64_t midpoint = (uint64_t(arrivalMicros) + uint64_t(sentMicros_)) >> 1;
    return int64_t(midpoint - remoteMicros);
}

}  // namespace Rtsp
