// The runtime adapters of the QUIC layer on a real event loop: the task runner with its handles,
// and the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "core/TimeOfDay.hh"
#include "platform/Clock.hh"
#include "quic/QuicClockImpl.hh"
#include "quic/QuicTaskRunner.hh"

namespace {

using Rtsp::QuicTaskRunner;
using Handle = std::unique_ptr<net::QuartcTaskRunnerInterface::ScheduledTask>;

class CountingTask : public net::QuartcTaskRunnerInterface::Task {
public:
    void Run() override {
        ++runs;
        if (insideCaller != nullptr && *insideCaller) ranInsideCaller = true;
    }
    int runs = 0;
    const bool* insideCaller = nullptr;  // set while the code that scheduled it is running
    bool ranInsideCaller = false;
};

class QuicTaskRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        scheduler_.reset(BasicTaskScheduler::createNew());
        ASSERT_NE(scheduler_, nullptr);
        env_ = BasicUsageEnvironment::createNew(*scheduler_);
        runner_ = std::make_unique<QuicTaskRunner>(*env_);
    }
    void TearDown() override {
        EXPECT_EQ(scheduler_->pendingTaskCount(), 0u);
        runner_.reset();
        EXPECT_TRUE(env_->reclaim());
    }

    // Steps the loop until done() or a deadline; false on the deadline.
    bool stepUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            scheduler_->SingleStep(1000);
        }
        return true;
    }
    // Steps the loop until a task scheduled now with delayMs has run: everything due before it ran.
    void stepPast(uint64_t delayMs) {
        CountingTask sentinel;
        Handle handle = runner_->Schedule(&sentinel, delayMs);
        ASSERT_TRUE(stepUntil([&] { return sentinel.runs > 0; }));
    }

    std::unique_ptr<BasicTaskScheduler> scheduler_;
    BasicUsageEnvironment* env_ = nullptr;
    std::unique_ptr<QuicTaskRunner> runner_;
};

// What a socket handler of the loop does when it schedules an alarm of delay 0.
struct SchedulingHandler {
    QuicTaskRunner* runner;
    CountingTask* task;
    Handle handle;
    bool running = false;
    int runsSeenInside = -1;

    static void run(void* self) {
        auto* handler = static_cast<SchedulingHandler*>(self);
        handler->running = true;
        handler->handle = handler->runner->Schedule(handler->task, 0);
        handler->runsSeenInside = handler->task->runs;
        handler->running = false;
    }
};

TEST_F(QuicTaskRunnerTest, DelayZeroRunsOnceAfterTheSchedulingHandlerReturned) {
    CountingTask task;
    SchedulingHandler handler{runner_.get(), &task, nullptr};
    task.insideCaller = &handler.running;
    scheduler_->scheduleDelayedTask(0, SchedulingHandler::run, &handler);

    ASSERT_TRUE(stepUntil([&] { return task.runs > 0; }));
    EXPECT_EQ(handler.runsSeenInside, 0);
    EXPECT_FALSE(task.ranInsideCaller);
    stepPast(1);
    EXPECT_EQ(task.runs, 1);
}

TEST_F(QuicTaskRunnerTest, NeverRunsInsideSchedule) {
    CountingTask task;
    Handle handle = runner_->Schedule(&task, 0);
    EXPECT_EQ(task.runs, 0);
    ASSERT_TRUE(stepUntil([&] { return task.runs > 0; }));
}

TEST_F(QuicTaskRunnerTest, DelayIsInMilliseconds) {
    CountingTask task;
    uint64_t start = platform::monotonicMicros();
    Handle handle = runner_->Schedule(&task, 30);
    ASSERT_TRUE(stepUntil([&] { return task.runs > 0; }));
    EXPECT_GE(platform::monotonicMicros() - start, 30000u);
}

TEST_F(QuicTaskRunnerTest, CancelledTaskNeverRuns) {
    CountingTask immediate;
    CountingTask delayed;
    Handle immediateHandle = runner_->Schedule(&immediate, 0);
    Handle delayedHandle = runner_->Schedule(&delayed, 5);
    immediateHandle->Cancel();
    delayedHandle->Cancel();
    stepPast(20);
    EXPECT_EQ(immediate.runs, 0);
    EXPECT_EQ(delayed.runs, 0);
}

// The scheduler reuses the slot of a task that ran: a late cancel must not reach its new task.
TEST_F(QuicTaskRunnerTest, CancelAfterRunOrTwiceChangesNothing) {
    CountingTask first;
    Handle firstHandle = runner_->Schedule(&first, 0);
    ASSERT_TRUE(stepUntil([&] { return first.runs > 0; }));

    CountingTask second;
    Handle secondHandle = runner_->Schedule(&second, 0);
    firstHandle->Cancel();
    firstHandle->Cancel();
    ASSERT_TRUE(stepUntil([&] { return second.runs > 0; }));
    EXPECT_EQ(first.runs, 1);
    secondHandle->Cancel();
}

TEST_F(QuicTaskRunnerTest, DroppingTheHandleLeavesTheTaskScheduled) {
    CountingTask task;
    runner_->Schedule(&task, 0).reset();
    ASSERT_TRUE(stepUntil([&] { return task.runs > 0; }));
}

TEST(QuicClockImplTest, ReadsTheTimeOfDayAndNeverDecreases) {
    Rtsp::QuicClockImpl clock;
    int64_t before = int64_t(timeOfDay().totalMicroseconds());
    int64_t previous = clock.NowMicroseconds();
    EXPECT_GE(previous, before);
    for (int i = 0; i < 10000; ++i) {
        int64_t now = clock.NowMicroseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
    EXPECT_LE(previous, int64_t(timeOfDay().totalMicroseconds()));
}

// AddressSanitizer's malloc hooks see every allocation, whatever operator new this binary has
// (ReceivePathAllocationTest replaces it for its own count). Only this thread's are counted.
#if defined(__SANITIZE_ADDRESS__)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));

thread_local bool countingHere = false;
std::atomic<unsigned> countedAllocations{0};

void countAllocation(const volatile void*, size_t) {
    if (countingHere) countedAllocations.fetch_add(1, std::memory_order_relaxed);
}
void ignoreFree(const volatile void*) {}

bool installAllocationCounter() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree) != 0;
    return installed;
}

// The alarm cycle of a QUIC connection: schedule, then cancel and drop, or run and drop.
void alarmCycles(QuicTaskRunner& runner, BasicTaskScheduler& scheduler, int cycles) {
    CountingTask task;
    for (int i = 0; i < cycles; ++i) {
        Handle cancelled = runner.Schedule(&task, 10);
        cancelled->Cancel();
        cancelled.reset();
        int runs = task.runs;
        Handle run = runner.Schedule(&task, 0);
        while (task.runs == runs) scheduler.SingleStep(1000);
    }
}

TEST_F(QuicTaskRunnerTest, WarmScheduleAllocatesNothing) {
    ASSERT_TRUE(installAllocationCounter());
    alarmCycles(*runner_, *scheduler_, 1);

    countedAllocations = 0;
    countingHere = true;
    alarmCycles(*runner_, *scheduler_, 1000);
    countingHere = false;
    EXPECT_EQ(countedAllocations.load(), 0u);
}

#else

TEST_F(QuicTaskRunnerTest, WarmScheduleAllocatesNothing) {
    GTEST_SKIP() << "allocations are counted through AddressSanitizer's malloc hooks (-DKORVID_SANITIZE=ON)";
}

#endif

}  // namespace
