#include "host/MySessionCallback.hh"

#include <cstdio>

#include "platform/Debugger.hh"

namespace korvid {

MySessionCallback::MySessionCallback(const HostCallbacks& host, TimeOfDayReader readTimeOfDay,
                                     TickReader readTick)
    : host(host), readTimeOfDay(readTimeOfDay), readTick(readTick) {}

void MySessionCallback::onSessionStarted(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) {
    scratchTime = readTimeOfDay();
    const int64_t tick = readTick();
    const int64_t wallMs = scratchTime.seconds * 1000 + int32_t(scratchTime.microseconds) / 1000;
    // A repeated start keeps the base its frames are already stamped with.
    sessionClocks.emplace(sessionId, SessionClock{wallMs - tick, 0});
    if (SessionStartCallback callback = host.onStart.load()) callback(sessionId, videoCodec, audioCodec);
}

void MySessionCallback::onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* bytes, uint32_t size,
                                uint64_t presentationTime) {
    const SessionClock* clock = findClock(sessionId);
    if (clock == nullptr) return;
    if (platform::hasDebuggerChannel()) {
        char line[kFrameStartLineCapacity];
        describeFrameStart(bytes, size, line);
        platform::debuggerOutput(line);
    }
    FrameCallback callback = host.onFrame.load();
    if (callback == nullptr) return;
    const uint32_t timestampMs =
        uint32_t(presentationTime / 1000) - uint32_t(clock->tickBaseMs) + uint32_t(clock->clockOffsetMs);
    callback(sessionId, codec, bytes, size, timestampMs);
}

void MySessionCallback::onSessionEnded(uint32_t sessionId) {
    if (lastFound != nullptr && lastFoundId == sessionId) lastFound = nullptr;
    sessionClocks.erase(sessionId);
    if (SessionEndCallback callback = host.onEnd.load()) callback(sessionId);
}

void MySessionCallback::onClockOffset(uint32_t sessionId, int64_t offset) {
    if (SessionClock* clock = findClock(sessionId)) clock->clockOffsetMs = offset / 1000;
}

MySessionCallback::SessionClock* MySessionCallback::findClock(uint32_t sessionId) {
    if (lastFound != nullptr && lastFoundId == sessionId) return lastFound;
    auto found = sessionClocks.find(sessionId);
    if (found == sessionClocks.end()) return nullptr;
    lastFoundId = sessionId;
    lastFound = &found->second;
    return lastFound;
}

void MySessionCallback::describeFrameStart(const uint8_t* bytes, uint32_t size,
                                           char (&line)[kFrameStartLineCapacity]) {
    uint8_t head[4] = {0, 0, 0, 0};
    // Short frames (an AAC unit can be a byte or two) must not be read past their end.
    for (uint32_t i = 0; i < 4 && i < size && bytes != nullptr; ++i) head[i] = bytes[i];
    std::snprintf(line, sizeof line, "[RTSP] 0x%.2x  0x%.2x  0x%.2x  0x%.2x", head[0], head[1], head[2],
                  head[3]);
}

}  // namespace korvid
