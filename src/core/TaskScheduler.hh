// The event loop's interface: socket readiness handlers, delayed tasks and cross-thread event
// triggers. Everything registered here runs on the one thread that calls doEventLoop.
#pragma once

#include <cstdint>

class Clock;
namespace platform {
struct ReceivedDatagram;
}

using TaskFunc = void(void* clientData);
using BackgroundHandlerProc = void(void* clientData, int conditionMask);
// One datagram that the loop read for the handler; its bytes are valid during the call only.
using DatagramHandlerProc = void(void* clientData, platform::ReceivedDatagram& datagram);
// Starts loading what the handler of a datagram will touch, one datagram ahead of the call.
using DatagramPrefetchProc = void(void* clientData);
// Identifies a pending delayed task; null means none. A token is never reused while its task is
// pending.
using TaskToken = void*;
using EventTriggerId = uint32_t;

constexpr int SOCKET_READABLE = 2;
constexpr int SOCKET_WRITABLE = 4;
constexpr int SOCKET_EXCEPTION = 8;

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;

    // The clock that delayed tasks are timed by; code on the loop reads the time from it too.
    virtual const Clock& clock() const = 0;

    // Runs proc(clientData) once, at least `microseconds` from now (negative counts as 0).
    virtual TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) = 0;
    // Cancels the task if still pending and clears the token; a null token is ignored.
    virtual void unscheduleDelayedTask(TaskToken& prevTask) = 0;
    // Cancels `task` and schedules a new one in its place, storing the new token in `task`.
    void rescheduleDelayedTask(TaskToken& task, int64_t microseconds, TaskFunc* proc, void* clientData) {
        unscheduleDelayedTask(task);
        task = scheduleDelayedTask(microseconds, proc, clientData);
    }

    // Calls handlerProc(clientData, mask) whenever the socket meets one of the conditions in
    // conditionSet (SOCKET_READABLE | SOCKET_WRITABLE | SOCKET_EXCEPTION). A set of 0 or a null
    // handler removes the socket. Replaces any earlier registration of the same socket.
    virtual void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc,
                                       void* clientData) = 0;
    void disableBackgroundHandling(int socketNum) { setBackgroundHandling(socketNum, 0, nullptr, nullptr); }
    void turnOnBackgroundReadHandling(int socketNum, BackgroundHandlerProc* handlerProc, void* clientData) {
        setBackgroundHandling(socketNum, SOCKET_READABLE, handlerProc, clientData);
    }
    void turnOffBackgroundReadHandling(int socketNum) { disableBackgroundHandling(socketNum); }
    // Where the platform lets the loop read datagrams itself (true), hands each datagram that the
    // socket receives to handlerProc, until the socket's handling is set again or removed; false
    // where it cannot, leaving any registration as it was, and the caller reads on readiness.
    // prefetchProc, when given, runs with clientData one datagram ahead of handlerProc.
    virtual bool setDatagramHandling(int /*socketNum*/, DatagramHandlerProc* /*handlerProc*/,
                                     void* /*clientData*/, DatagramPrefetchProc* /*prefetchProc*/ = nullptr) {
        return false;
    }
    // Moves the registration of oldSocketNum to newSocketNum (newSocketNum < 0: just removes it).
    virtual void moveSocketHandling(int oldSocketNum, int newSocketNum) = 0;

    // Returns an id bound to the handler, or 0 when all trigger slots are taken.
    virtual EventTriggerId createEventTrigger(TaskFunc* eventHandlerProc) = 0;
    virtual void deleteEventTrigger(EventTriggerId eventTriggerId) = 0;
    // Safe from any thread: the handler runs on the loop thread at its next step, with clientData.
    virtual void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) = 0;

    // Runs steps until *watchVariable becomes non-zero (forever when null).
    virtual void doEventLoop(volatile char* watchVariable = nullptr) = 0;
    // One step: waits at most maxDelayTime microseconds (0: the scheduler's own maximum) for
    // readiness, then runs the ready socket handlers, the fired triggers and the due tasks.
    virtual void SingleStep(unsigned maxDelayTime = 0) = 0;
};
