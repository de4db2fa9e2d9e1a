/*
 * Turns the context-free callbacks of the exports into records that a test thread can read or wait
 * on. The static callbacks find their object through one atomic pointer, append under mutex_ and
 * notify changed_; the getters copy under the same mutex, so a test never sees a vector while it
 * grows.
 */
#include "HostRecorder.hh"

#include <time.h>

#include <atomic>

#include "HostTestSupport.hh"
#include "korvid/ingest.h"

namespace korvid::test {

namespace {

// The callbacks take no context argument, so this is their only way to the recorder. It is atomic
// because the test's thread sets it while the server's thread may read it.
std::atomic<HostRecorder*> current{nullptr};

}  // namespace

HostRecorder::HostRecorder() {
    // Set before the callbacks are registered, so that the first call already finds its recorder.
    current = this;
    setSessionCallback(onStart, onFrame, onEnd);
}

HostRecorder::~HostRecorder() {
    // Stops while the callbacks are still registered; the other way round, the session ends
    // reported during the stop would be lost.
    stop();
    setSessionCallback(nullptr, nullptr, nullptr);
    current = nullptr;
}

bool HostRecorder::start() {
    const char* url = startRTSPServer();
    port_ = urlPrefixPort(url);
    // Follows the URL, not the port, so that a server whose URL did not parse is still stopped.
    running_ = url != nullptr;
    return running_ && port_ != 0;
}

void HostRecorder::stop() {
    // Makes a repeated stop harmless, and keeps a recorder whose start was refused from stopping a
    // server it does not own.
    if (running_) stopRTSPServer();
    running_ = false;
}

std::string HostRecorder::url(const std::string& path) const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::vector<StartedSession> HostRecorder::started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

std::vector<uint32_t> HostRecorder::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

std::vector<ReceivedFrame> HostRecorder::frames(uint32_t codec) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ReceivedFrame> selected;
    for (const ReceivedFrame& frame : frames_) {
        if (frame.codec == codec) selected.push_back(frame);
    }
    return selected;
}

std::vector<ReceivedFrame> HostRecorder::allFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

bool HostRecorder::waitForEnds(size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return ended_.size() >= count; });
}

bool HostRecorder::waitForFrames(const std::function<bool(const std::vector<ReceivedFrame>&)>& condition,
                                 std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition runs with mutex_ held, so it must use its argument; calling frames() or
    // allFrames() from it would lock the mutex twice.
    return changed_.wait_for(lock, deadline, [&] { return condition(frames_); });
}

uint32_t HostRecorder::tickMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 5 s and 250000000 ns give 5250. The value wraps after about 49.7 days, so take differences
    // in uint32_t.
    return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}

void HostRecorder::onStart(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) {
    HostRecorder* recorder = current;
    if (recorder == nullptr) return;
    std::lock_guard<std::mutex> lock(recorder->mutex_);
    recorder->started_.push_back({sessionId, videoCodec, audioCodec});
    recorder->changed_.notify_all();
}

void HostRecorder::onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* data, uint32_t size,
                           uint32_t timestampMs) {
    // Both clocks are read before the lock, so that waiting for a reader does not count as arrival
    // delay.
    const uint32_t tick = tickMs();
    const auto arrival = std::chrono::steady_clock::now();
    HostRecorder* recorder = current;
    if (recorder == nullptr) return;
    std::lock_guard<std::mutex> lock(recorder->mutex_);
    recorder->frames_.push_back({sessionId, codec, Unit(data, data + size), timestampMs, tick, arrival});
    recorder->changed_.notify_all();
}

void HostRecorder::onEnd(uint32_t sessionId) {
    HostRecorder* recorder = current;
    if (recorder == nullptr) return;
    std::lock_guard<std::mutex> lock(recorder->mutex_);
    recorder->ended_.push_back(sessionId);
    recorder->changed_.notify_all();
}

}  // namespace korvid::test
