#include "quic/QuicTaskRunner.hh"

#include <limits>

#include "quic/QuicScheduledTask.hh"

namespace Rtsp {

namespace {

// The scheduler takes signed microseconds; a longer delay is as good as never.
constexpr uint64_t kMaxDelayMs = uint64_t(std::numeric_limits<int64_t>::max()) / 1000;

}  // namespace

std::unique_ptr<QuicTaskRunner::ScheduledTask> QuicTaskRunner::Schedule(Task* task, uint64_t delayMs) {
    int64_t delayMicros = int64_t(delayMs < kMaxDelayMs ? delayMs : kMaxDelayMs) * 1000;
    TaskToken token = env_.taskScheduler().scheduleDelayedTask(delayMicros, runTask, task);
    return std::make_unique<QuicScheduledTask>(token, env_);
}

void QuicTaskRunner::runTask(void* task) {
    static_cast<Task*>(task)->Run();
}

}  // namespace Rtsp
