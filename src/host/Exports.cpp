// The four functions a host sees, and the process-wide state behind them.
#include <mutex>
#include <set>
#include <string>

#include "host/HostCallbacks.hh"
#include "host/LogMessage.hh"
#include "host/MySessionCallback.hh"
#include "host/StreamServer.hh"
#include "korvid/ingest.h"

namespace {

constexpr uint16_t kFirstRTSPPort = 8554;

korvid::HostCallbacks hostCallbacks;
std::mutex apiMutex;
Rtsp::StreamServer* streamServer = nullptr;
korvid::MySessionCallback* sessionCallback = nullptr;

// Hosts may keep a returned URL until the process ends, so the texts are never freed; equal texts
// share one copy, which keeps repeated start and stop from growing the set.
const char* keepForProcessLifetime(const std::string& url) {
    static auto* issued = new std::set<std::string>;
    return issued->insert(url).first->c_str();
}

void destroyServerAndCallback() {
    delete streamServer;
    streamServer = nullptr;
    delete sessionCallback;
    sessionCallback = nullptr;
}

}  // namespace

extern "C" {

KORVID_API void KORVID_CALL setLogCallback(LogCallback callback) {
    korvid::installLogCallback(callback);
}

KORVID_API void KORVID_CALL setSessionCallback(SessionStartCallback onStart, FrameCallback onFrame,
                                               SessionEndCallback onEnd) {
    hostCallbacks.onStart.store(onStart);
    hostCallbacks.onFrame.store(onFrame);
    hostCallbacks.onEnd.store(onEnd);
}

KORVID_API const char* KORVID_CALL startRTSPServer(void) {
    // From inside a callback the loop would wait for itself; refuse instead.
    if (Rtsp::StreamServer::calledFromLoopThread()) return nullptr;
    std::lock_guard<std::mutex> lock(apiMutex);
    if (streamServer != nullptr) return nullptr;
    streamServer = new Rtsp::StreamServer(kFirstRTSPPort);
    delete sessionCallback;
    sessionCallback = new korvid::MySessionCallback(hostCallbacks);
    streamServer->setCallback(sessionCallback);
    const std::string url = streamServer->start();
    if (url.empty()) {
        destroyServerAndCallback();
        return nullptr;
    }
    return keepForProcessLifetime(url);
}

KORVID_API void KORVID_CALL stopRTSPServer(void) {
    if (Rtsp::StreamServer::calledFromLoopThread()) return;
    std::lock_guard<std::mutex> lock(apiMutex);
    if (streamServer == nullptr) return;
    streamServer->stop(false);
    destroyServerAndCallback();
}

}  // extern "C"
