// How the QUIC layer runs code later: it has no threads or timers of its own, so every alarm is a
// task that the embedding event loop runs.
#pragma once

#include <cstdint>
#include <memory>

namespace net {

class QuartcTaskRunnerInterface {
public:
    class Task {
    public:
        virtual ~Task() = default;
        virtual void Run() = 0;
    };

    // The handle of one scheduled run. Dropping it does not cancel the run: cancel first.
    class ScheduledTask {
    public:
        virtual ~ScheduledTask() = default;
        // The task does not run after this; cancelling a task that ran, or twice, does nothing.
        virtual void Cancel() = 0;
    };

    virtual ~QuartcTaskRunnerInterface() = default;
    // Runs task->Run() once, delayMs milliseconds from now at the earliest, and never inside this
    // call. The task stays the caller's and must live until it runs or is cancelled.
    virtual std::unique_ptr<ScheduledTask> Schedule(Task* task, uint64_t delayMs) = 0;
};

}  // namespace net
