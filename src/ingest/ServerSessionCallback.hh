// How the RTSP server and the ingest pipeline report sessions and frames upward; the host side
// implements it.
#pragma once

#include <cstdint>

namespace Rtsp {

class ServerSessionCallback {
public:
    // Where the host side keeps a session's state, as a track's sink remembers it between frames so
    // that a frame needs no lookup by session id. Only the host side reads or changes it.
    struct FrameRoute {
        static constexpr uint32_t kNoSlot = UINT32_MAX;
        uint32_t slot = kNoSlot;
    };

    virtual ~ServerSessionCallback() = default;
    virtual void onSessionStarted(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) = 0;
    // presentationTime: microseconds since 1970 on the time-of-day clock.
    virtual void onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* bytes, uint32_t size,
                         uint64_t presentationTime) = 0;
    virtual void onSessionEnded(uint32_t sessionId) = 0;
    // offset: local time minus publisher time, microseconds.
    virtual void onClockOffset(uint32_t sessionId, int64_t offset) = 0;

    // The route to the session's state, asked once when a track is set up. An implementation
    // without routes answers an empty one.
    virtual FrameRoute routeFor(uint32_t /*sessionId*/) { return {}; }
    // As onFrame, for a track holding route; a stale route (its session ended, or started again
    // elsewhere) must behave exactly as onFrame and may be refreshed.
    virtual void onRoutedFrame(FrameRoute& /*route*/, uint32_t sessionId, uint32_t codec,
                               const uint8_t* bytes, uint32_t size, uint64_t presentationTime) {
        onFrame(sessionId, codec, bytes, size, presentationTime);
    }
};

}  // namespace Rtsp
