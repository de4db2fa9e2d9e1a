/*
 * Runs an RTSP server on an event-loop thread of its own and lets other threads start and stop it.
 * start opens the server on the first port that works and launches the thread; a stop fires an
 * event trigger, whose handler sets the flag that ends the loop. The loop thread then closes the
 * server itself and reports the end under stateMutex. That mutex guards running, and waiting for a
 * stop is bounded, so only joining the thread proves that it has finished.
 */
#include "host/StreamServer.hh"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "core/Medium.hh"
#include "host/LogMessage.hh"
#include "rtsp/CustomRTSPServer.hh"

namespace Rtsp {
namespace {

// Each thread has its own copy, and only runEventLoop sets it, so it is true on loop threads
// alone.
thread_local bool onLoopThread = false;

}  // namespace

StreamServer::StreamServer(uint16_t basePort, unsigned reclamationSeconds, const Clock& clock)
    : basePort(basePort),
      scheduler(BasicTaskScheduler::createNew(10000, clock)),
      reclamationSeconds(reclamationSeconds) {
    // Without a readiness backend (no descriptors left) the server stays unable to start.
    if (scheduler == nullptr) return;
    environment = BasicUsageEnvironment::createNew(*scheduler, korvid::logMessage);
    stopTriggerId = scheduler->createEventTrigger(onStopTrigger);
}

StreamServer::~StreamServer() {
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        if (running) requestStopAndWait(lock, true);
    }
    // The wait above may time out with the loop still running. The join comes after the lock is
    // released, since the loop needs stateMutex to finish, and before anything the loop uses is
    // torn down.
    if (loopThread.joinable()) loopThread.join();
    if (rtspServer != nullptr) {
        Medium::close(rtspServer);
        rtspServer = nullptr;
    }
    // The environment refers to the scheduler, so it is reclaimed first.
    if (environment != nullptr) environment->reclaim();
    if (scheduler != nullptr) {
        scheduler->deleteEventTrigger(stopTriggerId);
        delete scheduler;
    }
    sessionCallback = nullptr;
}

void StreamServer::setCallback(ServerSessionCallback* callback) {
    sessionCallback = callback;
}

std::string StreamServer::start() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (running || environment == nullptr || stopTriggerId == 0) return {};
    // A loop that ended earlier has marked itself finished and is about to return.
    if (loopThread.joinable()) loopThread.join();
    for (unsigned i = 0; i < kPortTries; ++i) {
        const uint16_t port = uint16_t(basePort + i);
        // Past 65535 the count wraps to 0, which would ask for any free port instead.
        if (port == 0) continue;
        rtspServer = CustomRTSPServer::createNew(*environment, port, sessionCallback, reclamationSeconds);
        if (rtspServer == nullptr) continue;
        std::string url = rtspServer->rtspURLPrefix();
        try {
            loopThread = std::thread(&StreamServer::runEventLoop, this);
        } catch (const std::system_error&) {
            Medium::close(rtspServer);
            rtspServer = nullptr;
            return {};
        }
        // Set while the mutex is still held, so a loop that ends at once cannot clear running
        // before it is set here.
        running = true;
        return url;
    }
    return {};
}

void StreamServer::runEventLoop() {
    onLoopThread = true;
    // Cleared before the first step. The stop handler runs inside the loop, so a stop requested
    // before this point is not erased.
    stopFlag = 0;
    scheduler->doEventLoop(&stopFlag);
    // Closed before running turns false, so a start that sees the server stopped never overwrites
    // a pointer still in use.
    Medium::close(rtspServer);
    rtspServer = nullptr;
    std::lock_guard<std::mutex> lock(stateMutex);
    running = false;
    stateChanged.notify_all();
    std::fputs("doEventLoop end\n", stdout);
    std::fflush(stdout);
}

void StreamServer::onStopTrigger(void* clientData) {
    auto* self = static_cast<StreamServer*>(clientData);
    std::lock_guard<std::mutex> lock(self->stateMutex);
    if (self->running) self->stopFlag = char(0xFF);
}

// Returns after about 50 ms, or 500 with longWait, even if the loop has not ended; until it has,
// start returns an empty string.
void StreamServer::stop(bool longWait) {
    std::unique_lock<std::mutex> lock(stateMutex);
    if (running) requestStopAndWait(lock, longWait);
}

// The caller must hold the lock. wait_for releases it while waiting, which lets the trigger
// handler and the end of the loop take it.
void StreamServer::requestStopAndWait(std::unique_lock<std::mutex>& lock, bool longWait) {
    scheduler->triggerEvent(stopTriggerId, this);
    // One wait, no loop: a wake-up without the loop's end simply returns early.
    stateChanged.wait_for(lock, std::chrono::milliseconds(longWait ? 500 : 50));
}

bool StreamServer::calledFromLoopThread() {
    return onLoopThread;
}

}  // namespace Rtsp
