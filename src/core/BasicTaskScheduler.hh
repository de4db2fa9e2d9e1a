// The event loop on the platform's readiness backend (epoll on Linux, WSAPoll on Windows). A step
// costs the same whatever the number of idle sockets registered. Everything but triggerEvent (and
// creating or deleting triggers before the loop runs) belongs to the loop thread.
#pragma once

#include <cstddef>

#include "core/Clock.hh"
#include "core/TaskScheduler.hh"

class BasicTaskScheduler : public TaskScheduler {
public:
    // maxSchedulerGranularity: the longest wait of one step, in microseconds (0: a step waits for
    // the next due task or event, however long). clock: borrowed, must outlive the scheduler; on a
    // clock that does not advance by itself a step waits for sockets and triggers only, and runs
    // the tasks that the clock's time has reached. Null when the readiness backend fails.
    static BasicTaskScheduler* createNew(unsigned maxSchedulerGranularity = 10000,
                                         const Clock& clock = Clock::system());
    ~BasicTaskScheduler() override;
    BasicTaskScheduler(const BasicTaskScheduler&) = delete;
    BasicTaskScheduler& operator=(const BasicTaskScheduler&) = delete;

    const Clock& clock() const override;
    TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override;
    void unscheduleDelayedTask(TaskToken& prevTask) override;
    void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc,
                               void* clientData) override;
    bool setDatagramHandling(int socketNum, DatagramHandlerProc* handlerProc, void* clientData,
                             DatagramPrefetchProc* prefetchProc = nullptr) override;
    void moveSocketHandling(int oldSocketNum, int newSocketNum) override;
    EventTriggerId createEventTrigger(TaskFunc* eventHandlerProc) override;
    void deleteEventTrigger(EventTriggerId eventTriggerId) override;
    void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) override;
    void doEventLoop(volatile char* watchVariable = nullptr) override;
    void SingleStep(unsigned maxDelayTime = 0) override;

    // Counts for tests: registered sockets and pending delayed tasks.
    size_t registeredSocketCount() const;
    size_t pendingTaskCount() const;

private:
    BasicTaskScheduler(unsigned maxSchedulerGranularity, const Clock& clock);
    struct Impl;
    Impl* impl_;
};
