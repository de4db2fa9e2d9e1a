// Owns everything behind the exports: the event loop, its environment, the RTSP server and the
// thread that runs the loop. Constructed, started, stopped and destroyed on the host's thread;
// everything else happens on the loop thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/Clock.hh"
#include "core/TaskScheduler.hh"

class BasicTaskScheduler;
class BasicUsageEnvironment;

namespace Rtsp {

class CustomRTSPServer;
class ServerSessionCallback;

class StreamServer {
public:
    // basePort: the first RTSP port to try, host byte order. reclamationSeconds and clock are for
    // tests only: the session time-out handed to the RTSP server, and the time its loop runs on
    // (borrowed, must outlive the server).
    explicit StreamServer(uint16_t basePort, unsigned reclamationSeconds = 40,
                          const Clock& clock = Clock::system());
    // Stops the loop if it still runs, waits for the thread and releases everything.
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // callback: borrowed; must outlive the server.
    void setCallback(ServerSessionCallback* callback);
    // Listens on the first free port of basePort .. basePort+499 and starts the loop thread.
    // Answers the server's URL prefix, or an empty text when no port could be used, the thread
    // could not be started or the server is already running.
    std::string start();
    // Asks the loop to end and waits once, at most 500 ms (long) or 50 ms (short).
    void stop(bool longWait);

    // True on the loop thread of any stream server, i.e. inside a host callback.
    static bool calledFromLoopThread();

private:
    static constexpr unsigned kPortTries = 500;

    void runEventLoop();
    static void onStopTrigger(void* clientData);
    // Fires the stop trigger and waits once on stateChanged; lock holds stateMutex.
    void requestStopAndWait(std::unique_lock<std::mutex>& lock, bool longWait);

    uint16_t basePort;
    BasicTaskScheduler* scheduler;
    BasicUsageEnvironment* environment = nullptr;
    CustomRTSPServer* rtspServer = nullptr;
    volatile char stopFlag = 0;
    bool running = false;
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    EventTriggerId stopTriggerId = 0;
    ServerSessionCallback* sessionCallback = nullptr;
    unsigned reclamationSeconds;
    // Joined on destruction, so that nothing the loop still uses is freed under it.
    std::thread loopThread;
};

}  // namespace Rtsp
