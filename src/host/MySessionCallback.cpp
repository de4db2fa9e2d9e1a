/*
 * Turns session and frame reports into calls to the host, restamping each frame from time-of-day
 * microseconds to tick milliseconds. A session's start stores its clock in a slot, frames find
 * that slot through the id map or a cached route, and its end frees the slot for reuse. Because
 * slots are reused, a route is only a hint that is checked on each frame. Frames of a session
 * without a slot are dropped, whereas start and end are reported to the host regardless.
 */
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
    if (findSlot(sessionId) == kNoSlot) {
        // The base is the distance between the two clocks: a wall time of 1000000 ms at tick 4000
        // gives 996000. The offset starts at 0 until onClockOffset supplies one.
        const SessionClock clock{sessionId, true, wallMs - tick, 0};
        uint32_t slot;
        if (freeSlots.empty()) {
            slot = uint32_t(clocks.size());
            clocks.push_back(clock);
        } else {
            slot = freeSlots.back();
            freeSlots.pop_back();
            clocks[slot] = clock;
        }
        slotOfSession.emplace(sessionId, slot);
    }
    if (SessionStartCallback callback = host.onStart.load()) callback(sessionId, videoCodec, audioCodec);
}

void MySessionCallback::onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* bytes, uint32_t size,
                                uint64_t presentationTime) {
    const uint32_t slot = findSlot(sessionId);
    if (slot == kNoSlot) return;
    deliver(clocks[slot], sessionId, codec, bytes, size, presentationTime);
}

// May return kNoSlot when the session has not started; onRoutedFrame then looks it up again at the
// next frame.
MySessionCallback::FrameRoute MySessionCallback::routeFor(uint32_t sessionId) {
    return FrameRoute{findSlot(sessionId)};
}

void MySessionCallback::onRoutedFrame(FrameRoute& route, uint32_t sessionId, uint32_t codec,
                                      const uint8_t* bytes, uint32_t size, uint64_t presentationTime) {
    // Live and of this id, the slot is the one a lookup would find; otherwise look it up.
    if (route.slot >= clocks.size() || !clocks[route.slot].live ||
        clocks[route.slot].sessionId != sessionId) {
        route.slot = findSlot(sessionId);
        if (route.slot == kNoSlot) return;
    }
    deliver(clocks[route.slot], sessionId, codec, bytes, size, presentationTime);
}

// clock refers into the clocks vector, which a new session may reallocate, so it is read
// completely before the host is called.
void MySessionCallback::deliver(const SessionClock& clock, uint32_t sessionId, uint32_t codec,
                                const uint8_t* bytes, uint32_t size, uint64_t presentationTime) {
    if (platform::hasDebuggerChannel()) {
        char line[kFrameStartLineCapacity];
        describeFrameStart(bytes, size, line);
        platform::debuggerOutput(line);
    }
    FrameCallback callback = host.onFrame.load();
    if (callback == nullptr) return;
    // Each term is cut to 32 bits before the arithmetic, which wraps to the same result as cutting
    // the full sum. With a base of 996000, a frame at 1000250000 microseconds gets 1000250 -
    // 996000 = 4250 ms, plus the offset.
    const uint32_t timestampMs =
        uint32_t(presentationTime / 1000) - uint32_t(clock.tickBaseMs) + uint32_t(clock.clockOffsetMs);
    callback(sessionId, codec, bytes, size, timestampMs);
}

void MySessionCallback::onSessionEnded(uint32_t sessionId) {
    auto found = slotOfSession.find(sessionId);
    if (found != slotOfSession.end()) {
        // The slot stays in the vector, so the indexes held by other sessions' routes remain
        // valid.
        clocks[found->second].live = false;
        freeSlots.push_back(found->second);
        slotOfSession.erase(found);
    }
    if (SessionEndCallback callback = host.onEnd.load()) callback(sessionId);
}

void MySessionCallback::onClockOffset(uint32_t sessionId, int64_t offset) {
    const uint32_t slot = findSlot(sessionId);
    // Microseconds become whole milliseconds, rounded towards zero, so -1500 is stored as -1. Only
    // frames delivered afterwards are affected.
    if (slot != kNoSlot) clocks[slot].clockOffsetMs = offset / 1000;
}

uint32_t MySessionCallback::findSlot(uint32_t sessionId) const {
    auto found = slotOfSession.find(sessionId);
    return found == slotOfSession.end() ? kNoSlot : found->second;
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
