// The handle of one QUIC alarm run on the event loop's delayed-task queue.
#pragma once

#include <cstddef>

#include "core/TaskScheduler.hh"
#include "core/UsageEnvironment.hh"
#include "quic/net/QuartcTaskRunnerInterface.hh"

namespace Rtsp {

class QuicScheduledTask final : public net::QuartcTaskRunnerInterface::ScheduledTask {
public:
    QuicScheduledTask(TaskToken token, UsageEnvironment& env) : token_(token), env_(env) {}
    QuicScheduledTask(const QuicScheduledTask&) = delete;
    QuicScheduledTask& operator=(const QuicScheduledTask&) = delete;

    // Unschedules the task and clears the token. The scheduler's tokens carry a generation, so a
    // task that already ran, or a second cancel, changes nothing. Destroying the handle does not
    // unschedule: the QUIC layer cancels first.
    void Cancel() override;

    // Every QUIC connection asks for a handle after each read batch and each write, so handles are
    // recycled through a free list of the thread instead of the heap.
    static void* operator new(size_t size);
    static void operator delete(void* memory) noexcept;

private:
    TaskToken token_;
    UsageEnvironment& env_;
};

}  // namespace Rtsp
