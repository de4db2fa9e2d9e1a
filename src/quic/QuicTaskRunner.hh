// Runs the QUIC layer's alarms as delayed tasks of the event loop, so that all QUIC work happens
// on the loop thread among the socket handlers.
#pragma once

#include <cstdint>
#include <memory>

#include "core/UsageEnvironment.hh"
#include "quic/net/QuartcTaskRunnerInterface.hh"

namespace Rtsp {

class QuicTaskRunner : public net::QuartcTaskRunnerInterface {
public:
    explicit QuicTaskRunner(UsageEnvironment& env) : env_(env) {}

    // A delayed task of delayMs milliseconds that calls task->Run(); it runs from the scheduler's
    // queue, never inside this call, even with delay 0.
    std::unique_ptr<ScheduledTask> Schedule(Task* task, uint64_t delayMs) override;

private:
    static void runTask(void* task);

    UsageEnvironment& env_;
};

}  // namespace Rtsp
