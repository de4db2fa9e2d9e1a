// The clock pings of one recording session and the offset their echoes give, with no clock or
// socket inside: the caller says when things happen, this says when the next ping is due and what
// an echo measures. Times are time-of-day microseconds.
//
// The first ping goes out 1 ms after RECORD, then one a second; from the second matching echo on,
// one every 2 s. The series ends after 21 pings, or with the first ping sent once four echoes are
// in. Only an echo of the latest ping counts (each copy of it does).
#pragma once

#include <cstdint>
#include <optional>

namespace Rtsp {

class ClockPingSchedule {
public:
    static constexpr int64_t kFirstPingDelayMicros = 1000;

    // A ping goes out at sentMicros: answers the sequence number that it carries (1, 2, ...).
    uint32_t notePingSent(int64_t sentMicros);
    // After a ping went out: the delay to the next one, or nothing when the series is over.
    std::optional<int64_t> delayAfterPing() const;
    // An RTCP APP packet from the publisher (its subtype and the data after the name), arrived at
    // arrivalMicros: our clock minus the publisher's when it echoes the latest ping, else nothing.
    std::optional<int64_t> offsetFromEcho(uint8_t subtype, const uint8_t* data, unsigned dataSize,
                                          int64_t arrivalMicros);

private:
    static constexpr uint8_t kEchoSubtype = 2;
    // The echoed sequence number and the publisher's clock, both little-endian.
    static constexpr unsigned kEchoDataSize = 12;
    static constexpr int64_t kPingIntervalMicros = 1000000;
    static constexpr int64_t kSettledPingIntervalMicros = 2000000;
    static constexpr uint32_t kMaxPings = 21;
    static constexpr int kRepliesForSettledInterval = 2;
    static constexpr int kRepliesForLastPing = 4;

    uint32_t sequence_ = 0;  // of the latest ping, which is also the number of pings sent
    int64_t sentMicros_ = 0;
    int replies_ = 0;
};

}  // namespace Rtsp
