// A host for the end-to-end tests: starts the server through the exports, records every session
// start, frame and session end that the callbacks report (with the tick at which each frame arrived)
// and stops the server when it goes out of scope. One exists at a time, since the exports are
// process-wide.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "MediaFixture.hh"

namespace korvid::test {

struct StartedSession {
    uint32_t sessionId;
    uint32_t videoCodec;
    uint32_t audioCodec;
};

struct ReceivedFrame {
    uint32_t sessionId;
    uint32_t codec;
    Unit bytes;
    uint32_t timestampMs;
    // CLOCK_MONOTONIC in milliseconds, truncated to 32 bits: the host's tick when the frame arrived.
    uint32_t arrivalTickMs;
    std::chrono::steady_clock::time_point arrival;
};

class HostRecorder {
public:
    HostRecorder();
    // Stops the server (which reports the end of every live session) and removes the callbacks.
    ~HostRecorder();
    HostRecorder(const HostRecorder&) = delete;
    HostRecorder& operator=(const HostRecorder&) = delete;

    // Starts the server; false when startRTSPServer answered null.
    bool start();
    void stop();
    // "rtsp://127.0.0.1:PORT/" + path, on the port of the URL that the start answered.
    std::string url(const std::string& path) const;
    uint16_t port() const { return port_; }

    std::vector<StartedSession> started() const;
    std::vector<uint32_t> ended() const;
    // The frames of that codec in arrival order.
    std::vector<ReceivedFrame> frames(uint32_t codec) const;
    std::vector<ReceivedFrame> allFrames() const;

    // Waits until at least count session ends were reported; false at the deadline.
    bool waitForEnds(size_t count, std::chrono::milliseconds deadline) const;
    // Waits until the frames recorded so far satisfy condition (called under the lock); false at the
    // deadline.
    bool waitForFrames(const std::function<bool(const std::vector<ReceivedFrame>&)>& condition,
                       std::chrono::milliseconds deadline) const;

    static uint32_t tickMs();

private:
    static void onStart(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec);
    static void onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* data, uint32_t size,
                        uint32_t timestampMs);
    static void onEnd(uint32_t sessionId);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<StartedSession> started_;
    std::vector<ReceivedFrame> frames_;
    std::vector<uint32_t> ended_;
    uint16_t port_ = 0;
    bool running_ = false;
};

}  // namespace korvid::test
