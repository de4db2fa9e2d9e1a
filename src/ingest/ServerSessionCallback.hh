// How the RTSP server and the ingest pipeline report sessions and frames upward; the host side
// implements it.
#pragma once

#include <cstdint>

namespace Rtsp {

class ServerSessionCallback {
public:
    virtual ~ServerSessionCallback() = default;
    virtual void onSessionStarted(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) = 0;
    // presentationTime: microseconds since 1970 on the time-of-day clock.
    virtual void onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* bytes, uint32_t size,
                         uint64_t presentationTime) = 0;
    virtual void onSessionEnded(uint32_t sessionId) = 0;
    // offset: local time minus publisher time, microseconds.
    virtual void onClockOffset(uint32_t sessionId, int64_t offset) = 0;
};

}  // namespace Rtsp
