// The host side of the server's reports: keeps, per live session, the base that turns presentation
// times (time-of-day microseconds) into the host's tick-clock milliseconds, and calls the host.
// Every operation runs on the event-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/TimeOfDay.hh"
#include "host/HostCallbacks.hh"
#include "ingest/ServerSessionCallback.hh"
#include "platform/Clock.hh"

namespace korvid {

class MySessionCallback : public Rtsp::ServerSessionCallback {
public:
    using TimeOfDayReader = TimeOfDay (*)();
    using TickReader = uint32_t (*)();

    // host: borrowed, must outlive this object. The clock readers are replaceable for tests.
    explicit MySessionCallback(const HostCallbacks& host, TimeOfDayReader readTimeOfDay = timeOfDay,
                               TickReader readTick = platform::tickMillis);

    void onSessionStarted(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) override;
    void onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* bytes, uint32_t size,
                 uint64_t presentationTime) override;
    void onSessionEnded(uint32_t sessionId) override;
    void onClockOffset(uint32_t sessionId, int64_t offset) override;
    FrameRoute routeFor(uint32_t sessionId) override;
    void onRoutedFrame(FrameRoute& route, uint32_t sessionId, uint32_t codec, const uint8_t* bytes,
                       uint32_t size, uint64_t presentationTime) override;

    static constexpr size_t kFrameStartLineCapacity = 40;
    // The debugger line for a frame's first four bytes; bytes past size read as zero.
    static void describeFrameStart(const uint8_t* bytes, uint32_t size,
                                   char (&line)[kFrameStartLineCapacity]);

private:
    struct SessionClock {
        uint32_t sessionId;
        bool live;              // false once the session ended; the slot waits for reuse
        int64_t tickBaseMs;     // wall-clock ms minus tick ms, at session start
        int64_t clockOffsetMs;  // publisher clock offset, 0 until measured
    };

    // The slot of the session's clock; kNoSlot when it has none.
    uint32_t findSlot(uint32_t sessionId) const;
    void deliver(const SessionClock& clock, uint32_t sessionId, uint32_t codec, const uint8_t* bytes,
                 uint32_t size, uint64_t presentationTime);

    static constexpr uint32_t kNoSlot = FrameRoute::kNoSlot;

    const HostCallbacks& host;
    TimeOfDayReader readTimeOfDay;
    TickReader readTick;
    TimeOfDay scratchTime{};
    // A route is an index here; a slot holds its session from start to end, then is reused.
    std::vector<SessionClock> clocks;
    std::vector<uint32_t> freeSlots;
    std::unordered_map<uint32_t, uint32_t> slotOfSession;
};

}  // namespace korvid
