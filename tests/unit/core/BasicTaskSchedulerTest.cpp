/*
 * Drives BasicTaskScheduler on real sockets, timers and threads, and checks which handlers and
 * tasks ran, in what order and after how long a wait. A test registers handlers or schedules
 * tasks, makes a socket ready or lets a task come due, then steps the loop directly or through
 * stepUntil and reads the record that the callback filled through its client data. Whatever it
 * registers with the fixture's scheduler must be gone when TearDown counts what is left. The
 * datagram tests extend the same fixture and skip themselves where the loop refuses to read
 * sockets itself.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/BasicTaskScheduler.hh"
#include "core/ManualClock.hh"
#include "platform/Readiness.hh"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One side of a socket pair registered with the scheduler, recording its handler calls.
struct Endpoint {
    int socketNum = -1;
    int peer = -1;
    int calls = 0;
    int lastMask = 0;
    // Runs after calls and lastMask are updated, so it can look at the current call. When empty,
    // the call is only recorded.
    std::function<void(Endpoint&)> onReady;
};

void recordReady(void* clientData, int mask) {
    auto* endpoint = static_cast<Endpoint*>(clientData);
    ++endpoint->calls;
    endpoint->lastMask = mask;
    if (endpoint->onReady) endpoint->onReady(*endpoint);
}

class BasicTaskSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        scheduler_.reset(BasicTaskScheduler::createNew());
        ASSERT_NE(scheduler_, nullptr);
    }

    void TearDown() override {
        // Every test leaves no registration and no task behind.
        EXPECT_EQ(scheduler_->registeredSocketCount(), 0u);
        EXPECT_EQ(scheduler_->pendingTaskCount(), 0u);
        // Entries that closeOwned set to -1 are still passed to close, which just fails on them
        // with EBADF.
        for (int fd : openSockets_) close(fd);
    }

    // A connected pair; endpoint.socketNum is the end the test registers.
    Endpoint& makePair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The record lives on the heap so that its address, used as client data and returned by
        // reference, stays valid when a later makePair grows endpoints_.
        auto endpoint = std::make_unique<Endpoint>();
        endpoint->socketNum = fds[0];
        endpoint->peer = fds[1];
        openSockets_.push_back(fds[0]);
        openSockets_.push_back(fds[1]);
        endpoints_.push_back(std::move(endpoint));
        return *endpoints_.back();
    }

    void watchRead(Endpoint& endpoint) {
        scheduler_->setBackgroundHandling(endpoint.socketNum, SOCKET_READABLE, recordReady, &endpoint);
    }

    // Closes a socket before the end of the test and forgets its number. The system may give that
    // number to the next socket opened, and a second close in TearDown would then hit the wrong
    // one.
    void closeOwned(int fd) {
        close(fd);
        for (int& open : openSockets_) {
            if (open == fd) open = -1;
        }
    }

    // The ASSERT returns from this helper only: after a failed write the test is marked as failed
    // but runs on.
    static void sendByte(int fd) { ASSERT_EQ(write(fd, "x", 1), 1); }

    static void drain(int fd) {
        char buffer[64];
        ASSERT_GT(read(fd, buffer, sizeof buffer), 0);
    }

    // Steps until done() or the deadline; false on the deadline.
    bool stepUntil(const std::function<bool()>& done, milliseconds limit = milliseconds(2000)) {
        // done() is asked before the first step, so a condition that already holds costs no step.
        // The deadline is looked at only between steps, so the total wait may exceed the limit by
        // the length of one step.
        auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            scheduler_->SingleStep();
        }
        return true;
    }

    // The loop's wake-up time stays armed between waits, and an armed earlier one may end a wait
    // early. Still each step keeps its own limit: one shorter than a limit armed before, which
    // endEarly cut short by making a socket ready, and each after an armed limit ran out.
    void expectEachStepKeepsItsOwnLimit(const std::function<void()>& endEarly) {
        // Every limit armed so far runs out, and a step takes what is left of them.
        std::this_thread::sleep_for(milliseconds(50));
        scheduler_->SingleStep(1000);
        endEarly();
        auto start = Clock::now();
        // The 3 s limit is far above the 1 s bound, so a quick return shows that the socket made
        // ready by endEarly ended the wait. It also leaves a late wake-up time armed for round 0
        // below. The handler must consume what endEarly sent, or the 20 ms rounds would end at
        // once.
        scheduler_->SingleStep(3000000);
        EXPECT_LT(Clock::now() - start, milliseconds(1000));
        for (int round = 0; round < 3; ++round) {
            start = Clock::now();
            scheduler_->SingleStep(20000);
            const auto waited = Clock::now() - start;
            // Round 0 follows the unfinished 3 s limit, rounds 1 and 2 follow a 20 ms limit that
            // ran out. One millisecond is allowed for rounding of the wait.
            EXPECT_GE(waited, milliseconds(19)) << "round " << round;
            EXPECT_LT(waited, milliseconds(1000)) << "round " << round;
        }
    }

    // Declared first and so destroyed last, after the endpoints its registrations may point to.
    // That is one more reason why a test has to unregister its sockets before it ends.
    std::unique_ptr<BasicTaskScheduler> scheduler_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    std::vector<int> openSockets_;
};

TEST_F(BasicTaskSchedulerTest, ReaderWakesForDataAndForPeerClose) {
    Endpoint& reader = makePair();
    watchRead(reader);
    scheduler_->SingleStep(1000);
    EXPECT_EQ(reader.calls, 0);

    sendByte(reader.peer);
    ASSERT_TRUE(stepUntil([&] { return reader.calls == 1; }));
    EXPECT_EQ(reader.lastMask, SOCKET_READABLE);
    // Without this the byte would stay unread: it could cause the second call by itself, and the
    // read below would return 1 instead of the 0 that marks the end of the stream.
    drain(reader.socketNum);

    closeOwned(reader.peer);
    ASSERT_TRUE(stepUntil([&] { return reader.calls == 2; }));
    // Only the readable bit is tested, so further conditions reported along with the hang-up do
    // not fail the test.
    EXPECT_EQ(reader.lastMask & SOCKET_READABLE, SOCKET_READABLE);
    char byte;
    EXPECT_EQ(read(reader.socketNum, &byte, 1), 0);
    scheduler_->disableBackgroundHandling(reader.socketNum);
}

TEST_F(BasicTaskSchedulerTest, HandlerSeesOnlyTheConditionsItAskedFor) {
    Endpoint& endpoint = makePair();
    scheduler_->setBackgroundHandling(endpoint.socketNum, SOCKET_READABLE | SOCKET_WRITABLE, recordReady,
                                      &endpoint);
    ASSERT_TRUE(stepUntil([&] { return endpoint.calls == 1; }));
    // Nothing was sent yet, so of the two conditions asked for only writable holds, and the mask
    // must not contain the other.
    EXPECT_EQ(endpoint.lastMask, SOCKET_WRITABLE);

    // Re-registering replaces the conditions: a reader of a pair with data sees only readable.
    sendByte(endpoint.peer);
    watchRead(endpoint);
    ASSERT_TRUE(stepUntil([&] { return endpoint.calls == 2; }));
    EXPECT_EQ(endpoint.lastMask, SOCKET_READABLE);
    EXPECT_EQ(scheduler_->registeredSocketCount(), 1u);
    scheduler_->disableBackgroundHandling(endpoint.socketNum);
}

TEST_F(BasicTaskSchedulerTest, HandlerMayUnregisterAndCloseItsOwnSocket) {
    Endpoint& endpoint = makePair();
    endpoint.onReady = [this](Endpoint& self) {
        // Unregistering comes before closing, while the number still names this socket. The extra
        // step after the first call then shows that no further call follows.
        scheduler_->disableBackgroundHandling(self.socketNum);
        closeOwned(self.socketNum);
    };
    watchRead(endpoint);
    sendByte(endpoint.peer);
    ASSERT_TRUE(stepUntil([&] { return endpoint.calls == 1; }));
    scheduler_->SingleStep(1000);
    EXPECT_EQ(endpoint.calls, 1);
}

TEST_F(BasicTaskSchedulerTest, SocketRegisteredFromAHandlerIsServed) {
    Endpoint& first = makePair();
    Endpoint& second = makePair();
    sendByte(first.peer);
    // The byte is waiting before anyone watches `second`, so the test also checks that data
    // already present at registration is reported.
    sendByte(second.peer);
    first.onReady = [this, &second](Endpoint& self) {
        scheduler_->disableBackgroundHandling(self.socketNum);
        watchRead(second);
    };
    watchRead(first);
    ASSERT_TRUE(stepUntil([&] { return second.calls > 0; }));
    EXPECT_EQ(first.calls, 1);
    scheduler_->disableBackgroundHandling(second.socketNum);
}

// Two sockets are ready in the same batch; whichever handler runs first takes the other's
// socket away. The other must not be called with the event that was already read.
class SameBatchTest : public BasicTaskSchedulerTest {
protected:
    // Makes two sockets ready before a single step and lets the handler that runs first apply
    // `action` to the other endpoint. The order of the two is left open, so both carry the same
    // callback and the result is checked as a sum. `acted` keeps the action from running twice if
    // the second handler is called after all; the sum would then be 2 and the check below would
    // fail.
    void runWithFirstHandlerDoing(const std::function<void(Endpoint& other)>& action) {
        Endpoint& a = makePair();
        Endpoint& b = makePair();
        bool acted = false;
        auto actOnOther = [&](Endpoint& self) {
            if (acted) return;
            acted = true;
            action(&self == &a ? b : a);
        };
        a.onReady = actOnOther;
        b.onReady = actOnOther;
        watchRead(a);
        watchRead(b);
        sendByte(a.peer);
        sendByte(b.peer);
        scheduler_->SingleStep();
        EXPECT_TRUE(acted);
        EXPECT_EQ(a.calls + b.calls, 1);
        // The callbacks refer to locals of this function, and the endpoint that acted is still
        // registered with its byte unread. A later step may call it again, so the references must
        // be dropped before returning.
        a.onReady = nullptr;
        b.onReady = nullptr;
    }
};

TEST_F(SameBatchTest, ClosingAnotherReadySocketPreventsItsStaleCall) {
    runWithFirstHandlerDoing([this](Endpoint& other) {
        scheduler_->disableBackgroundHandling(other.socketNum);
        closeOwned(other.socketNum);
    });
    // Which of the two was removed depends on the order of events, so both are unregistered; for
    // the one already gone the call has nothing left to remove.
    for (auto& endpoint : endpoints_) scheduler_->disableBackgroundHandling(endpoint->socketNum);
}

TEST_F(SameBatchTest, ReusedSocketNumberGetsNoStaleEvent) {
    Endpoint fresh;
    runWithFirstHandlerDoing([this, &fresh](Endpoint& other) {
        scheduler_->disableBackgroundHandling(other.socketNum);
        // A new, idle socket takes over the number of the ready one.
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // dup2 closes the ready socket and puts the idle one under its number in one go. That
        // number is already in openSockets_, so only the new peer has to be added for TearDown.
        ASSERT_EQ(dup2(fds[0], other.socketNum), other.socketNum);
        close(fds[0]);
        openSockets_.push_back(fds[1]);
        fresh.socketNum = other.socketNum;
        watchRead(fresh);
    });
    // `fresh` has no data, so any call would carry the event of the socket that had the number
    // before. The further step checks the same for events fetched anew.
    EXPECT_EQ(fresh.calls, 0);
    scheduler_->SingleStep(1000);
    EXPECT_EQ(fresh.calls, 0);
    // `fresh` is registered under the number of one of these endpoints, so the loop removes it as
    // well. It lives on the stack and must be unregistered before the test returns.
    for (auto& endpoint : endpoints_) scheduler_->disableBackgroundHandling(endpoint->socketNum);
}

TEST_F(BasicTaskSchedulerTest, MovedHandlingFollowsTheNewSocket) {
    Endpoint& from = makePair();
    Endpoint& to = makePair();
    watchRead(from);
    scheduler_->moveSocketHandling(from.socketNum, to.socketNum);
    // The old socket has data from here on, yet the step must not call the handler, since its
    // registration went to the other number.
    sendByte(from.peer);
    scheduler_->SingleStep(1000);
    EXPECT_EQ(from.calls, 0);
    sendByte(to.peer);
    // The handler keeps its client data, which is `from`.
    ASSERT_TRUE(stepUntil([&] { return from.calls == 1; }));
    EXPECT_EQ(scheduler_->registeredSocketCount(), 1u);
    // Moving to -1 ends the handling instead of moving it; the count of 0 in TearDown depends on
    // this.
    scheduler_->moveSocketHandling(to.socketNum, -1);
}

// Shared by the tasks of one test as their client data. The scheduler pointer and the tokens are
// there for tasks that cancel or schedule others while they run.
struct TaskLog {
    BasicTaskScheduler* scheduler = nullptr;
    std::vector<int> ran;
    TaskToken tokens[4] = {};
};

// The number is part of the function, so tasks with the same client data still leave different
// entries in the log.
template <int Id>
void logTask(void* clientData) {
    static_cast<TaskLog*>(clientData)->ran.push_back(Id);
}

TEST_F(BasicTaskSchedulerTest, TasksRunInDueOrder) {
    TaskLog log;
    auto scheduled = Clock::now();
    scheduler_->scheduleDelayedTask(3000, logTask<3>, &log);
    scheduler_->scheduleDelayedTask(1000, logTask<1>, &log);
    // A negative delay counts as due at once: this task is scheduled third but has to run first.
    scheduler_->scheduleDelayedTask(-5, logTask<0>, &log);
    scheduler_->scheduleDelayedTask(2000, logTask<2>, &log);
    ASSERT_TRUE(stepUntil([&] { return log.ran.size() == 4; }));
    // The start was taken before the first call, so the longest delay of 3000 microseconds is a
    // sure lower bound for all four tasks.
    EXPECT_GE(Clock::now() - scheduled, std::chrono::microseconds(3000));
    EXPECT_EQ(log.ran, (std::vector<int>{0, 1, 2, 3}));
}

struct OrderedRun {
    std::vector<int>* ran;
    int delaySteps;
};

void recordDelay(void* clientData) {
    auto* run = static_cast<OrderedRun*>(clientData);
    run->ran->push_back(run->delaySteps);
}

TEST_F(BasicTaskSchedulerTest, ManyTasksInShuffledOrderWithCancellationsRunSorted) {
    constexpr int kTasks = 100;
    // Each delay counts from its own scheduling call. If delay 6 is scheduled first and delay 5
    // last, 5 still comes due earlier only when the loop between them takes less than this 1 ms.
    constexpr int64_t kSpacingMicros = 1000;  // far above the time it takes to schedule them all
    std::vector<int> delays(kTasks);
    for (int i = 0; i < kTasks; ++i) delays[size_t(i)] = i;
    // The fixed seed keeps the order the same from run to run for a given standard library.
    std::shuffle(delays.begin(), delays.end(), std::mt19937(2024));

    std::vector<int> ran;
    // Sized once and never grown, because the scheduler holds the addresses of its elements as
    // client data.
    std::vector<OrderedRun> runs(kTasks);
    std::vector<TaskToken> tokens(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        runs[size_t(i)] = OrderedRun{&ran, delays[size_t(i)]};
        tokens[size_t(i)] = scheduler_->scheduleDelayedTask(delays[size_t(i)] * kSpacingMicros, recordDelay,
                                                            &runs[size_t(i)]);
    }
    std::vector<int> expected;
    for (int i = 0; i < kTasks; ++i) {
        // Cancels by position in the scheduling order, which the shuffle made independent of the
        // delay. Positions 0, 3, ... 99 go, so 34 tasks are cancelled and 66 must run, in order of
        // delay.
        if (i % 3 == 0) {
            scheduler_->unscheduleDelayedTask(tokens[size_t(i)]);
        } else {
            expected.push_back(delays[size_t(i)]);
        }
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_TRUE(stepUntil([&] { return ran.size() == expected.size(); }));
    EXPECT_EQ(ran, expected);
}

// Runs as the first of three tasks due together. It cancels the second, which is still pending,
// and then itself. unscheduleDelayedTask sets the token variable it gets to null in both cases.
void cancelOtherThenOwn(void* clientData) {
    auto* log = static_cast<TaskLog*>(clientData);
    log->ran.push_back(10);
    log->scheduler->unscheduleDelayedTask(log->tokens[1]);
    // Its own token belongs to a task that is already running: cancelling it does nothing.
    log->scheduler->unscheduleDelayedTask(log->tokens[0]);
    EXPECT_EQ(log->tokens[0], nullptr);
}

TEST_F(BasicTaskSchedulerTest, TaskMayCancelAnotherDueTaskAndItself) {
    TaskLog log;
    log.scheduler = scheduler_.get();
    log.tokens[0] = scheduler_->scheduleDelayedTask(0, cancelOtherThenOwn, &log);
    log.tokens[1] = scheduler_->scheduleDelayedTask(0, logTask<1>, &log);
    scheduler_->scheduleDelayedTask(0, logTask<2>, &log);
    // Waits for the pending count, not for the log, because the cancelled task leaves no entry.
    // The third task shows that the rest of the due tasks still run after the cancellation.
    ASSERT_TRUE(stepUntil([&] { return scheduler_->pendingTaskCount() == 0; }));
    EXPECT_EQ(log.ran, (std::vector<int>{10, 2}));
    EXPECT_EQ(log.tokens[1], nullptr);
}

TEST_F(BasicTaskSchedulerTest, StaleTokensNeverCancelANewerTask) {
    TaskLog log;
    TaskToken cancelled = scheduler_->scheduleDelayedTask(0, logTask<1>, &log);
    // unscheduleDelayedTask clears only the variable passed to it, so a copy keeps the old value
    // and can be tried again later.
    TaskToken cancelledCopy = cancelled;
    scheduler_->unscheduleDelayedTask(cancelled);
    EXPECT_EQ(cancelled, nullptr);
    TaskToken ran = scheduler_->scheduleDelayedTask(0, logTask<2>, &log);
    TaskToken ranCopy = ran;
    ASSERT_TRUE(stepUntil([&] { return log.ran.size() == 1; }));

    // New tasks may take the freed places; the old tokens must not reach them.
    TaskToken fresh = scheduler_->scheduleDelayedTask(0, logTask<3>, &log);
    scheduler_->scheduleDelayedTask(0, logTask<4>, &log);
    EXPECT_NE(fresh, cancelledCopy);
    EXPECT_NE(fresh, ranCopy);
    scheduler_->unscheduleDelayedTask(cancelledCopy);
    scheduler_->unscheduleDelayedTask(ranCopy);
    TaskToken none = nullptr;
    scheduler_->unscheduleDelayedTask(none);
    // Both new tasks must still be pending after two stale tokens and a null one were cancelled.
    EXPECT_EQ(scheduler_->pendingTaskCount(), 2u);
    ASSERT_TRUE(stepUntil([&] { return log.ran.size() == 3; }));
    EXPECT_EQ(log.ran, (std::vector<int>{2, 3, 4}));
}

void rescheduleSelfWithoutDelay(void* clientData) {
    auto* log = static_cast<TaskLog*>(clientData);
    log->ran.push_back(0);
    if (log->ran.size() < 3)
        log->tokens[0] = log->scheduler->scheduleDelayedTask(0, rescheduleSelfWithoutDelay, log);
}

TEST_F(BasicTaskSchedulerTest, TaskRescheduledWithoutDelayRunsOncePerStep) {
    TaskLog log;
    log.scheduler = scheduler_.get();
    scheduler_->scheduleDelayedTask(0, rescheduleSelfWithoutDelay, &log);
    // The task schedules itself again while this step runs its due tasks. The new one has to wait
    // for the next step, otherwise a task without delay could keep one step busy and starve the
    // sockets; here the log would hold 3 entries instead of 1.
    scheduler_->SingleStep(1000);
    EXPECT_EQ(log.ran.size(), 1u);
    ASSERT_TRUE(stepUntil([&] { return log.ran.size() == 3; }));
}

TEST_F(BasicTaskSchedulerTest, StepWithNoWorkWaitsAboutTheGranularity) {
    std::unique_ptr<BasicTaskScheduler> scheduler(BasicTaskScheduler::createNew(20000));
    auto start = Clock::now();
    scheduler->SingleStep();
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::microseconds(19000));
    EXPECT_LT(waited, milliseconds(500));

    // An explicit limit below the granularity wins.
    start = Clock::now();
    // The bound of 15 ms below lies between this 2 ms limit and the 20 ms granularity, so passing
    // shows that the shorter one was used.
    scheduler->SingleStep(2000);
    EXPECT_LT(Clock::now() - start, milliseconds(15));
}

TEST_F(BasicTaskSchedulerTest, EachStepKeepsItsOwnTimeLimit) {
    Endpoint& reader = makePair();
    // Draining matters for more than the count: an unread byte would keep the socket ready and cut
    // short the timed steps that follow.
    reader.onReady = [](Endpoint& endpoint) { drain(endpoint.socketNum); };
    watchRead(reader);
    expectEachStepKeepsItsOwnLimit([&] { sendByte(reader.peer); });
    EXPECT_EQ(reader.calls, 1);
    scheduler_->disableBackgroundHandling(reader.socketNum);
}

TEST_F(BasicTaskSchedulerTest, StepEndsWhenTheNextTaskIsDue) {
    // With a granularity of 5 s, only the task due after 3 ms can end the step within the 500 ms
    // allowed.
    std::unique_ptr<BasicTaskScheduler> scheduler(BasicTaskScheduler::createNew(5000000));
    TaskLog log;
    scheduler->scheduleDelayedTask(3000, logTask<1>, &log);
    auto start = Clock::now();
    scheduler->SingleStep();
    if (log.ran.empty()) scheduler->SingleStep();  // a millisecond-rounded wait may end a little early
    EXPECT_EQ(log.ran.size(), 1u);
    EXPECT_LT(Clock::now() - start, milliseconds(500));
}

TEST_F(BasicTaskSchedulerTest, OnAManualClockTasksRunWhenItReachesThem) {
    ManualClock clock;
    // A step of this scheduler may wait 10 s: only a due task can end it at once.
    std::unique_ptr<BasicTaskScheduler> scheduler(BasicTaskScheduler::createNew(10000000, clock));
    TaskLog log;
    scheduler->scheduleDelayedTask(2000, logTask<1>, &log);
    scheduler->scheduleDelayedTask(1000000, logTask<2>, &log);
    // One microsecond short of the first task's due time of 2000. The step gets an explicit limit
    // because nothing else would end it before 10 s.
    clock.advance(1999);
    scheduler->SingleStep(1000);
    EXPECT_TRUE(log.ran.empty());

    clock.advance(1);
    auto start = Clock::now();
    scheduler->SingleStep();
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_EQ(log.ran, std::vector<int>{1});

    // Brings the clock from 2000 to 999999, again one microsecond before the due time, so an early
    // run by rounding would show.
    clock.advance(1000000 - 2000 - 1);
    scheduler->SingleStep(1000);
    EXPECT_EQ(log.ran, std::vector<int>{1});
    clock.advance(1);
    start = Clock::now();
    scheduler->SingleStep();
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_EQ(log.ran, (std::vector<int>{1, 2}));
}

TEST_F(BasicTaskSchedulerTest, OnAManualClockAPendingTaskDoesNotShortenTheWait) {
    ManualClock clock;
    std::unique_ptr<BasicTaskScheduler> scheduler(BasicTaskScheduler::createNew(20000, clock));
    TaskLog log;
    // Due after 1 ms, which on a real clock would end the 20 ms wait early. Here waiting does not
    // move the clock, so the delay must not be used as a time to wait.
    TaskToken pending = scheduler->scheduleDelayedTask(1000, logTask<1>, &log);
    auto start = Clock::now();
    scheduler->SingleStep();
    // The step waited for sockets as long as it may; the clock stood still, so the task still waits.
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(19000));
    EXPECT_TRUE(log.ran.empty());
    scheduler->unscheduleDelayedTask(pending);
}

struct TriggerRecord {
    // Its address is given to doEventLoop, which returns once the trigger handler has set it to a
    // non-zero value.
    volatile char watch = 0;
    std::atomic<int> calls{0};
    void* lastData = nullptr;
};

// The handler's client data is the payload passed to triggerEvent, so the record has to be reached
// through a global. A test sets it before triggering and clears it at the end.
TriggerRecord* triggerRecord = nullptr;

void onTrigger(void* clientData) {
    triggerRecord->lastData = clientData;
    ++triggerRecord->calls;
    triggerRecord->watch = 1;
}

TEST_F(BasicTaskSchedulerTest, TriggerFromAnotherThreadWakesAWaitingLoop) {
    // With a long granularity, only the wake-up can end the step in time.
    std::unique_ptr<BasicTaskScheduler> scheduler(BasicTaskScheduler::createNew(10000000));
    TriggerRecord record;
    triggerRecord = &record;
    EventTriggerId id = scheduler->createEventTrigger(onTrigger);
    ASSERT_NE(id, 0u);
    int payload = 0;
    // Holds the other thread back until this one is about to enter the loop, so that the trigger
    // tends to meet a waiting loop. If it comes slightly sooner, the loop must still notice it.
    std::atomic<bool> loopStarted{false};
    std::thread trigger([&] {
        while (!loopStarted.load()) std::this_thread::yield();
        scheduler->triggerEvent(id, &payload);
    });
    auto start = Clock::now();
    loopStarted = true;
    scheduler->doEventLoop(&record.watch);
    trigger.join();
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    EXPECT_EQ(record.calls.load(), 1);
    EXPECT_EQ(record.lastData, &payload);
    scheduler->deleteEventTrigger(id);
    triggerRecord = nullptr;
}

struct SlotRecord {
    std::vector<void*> seen;
};
SlotRecord* slotRecord = nullptr;

void recordSlot(void* clientData) {
    slotRecord->seen.push_back(clientData);
}

TEST_F(BasicTaskSchedulerTest, ThirtyTwoTriggersEachWithItsOwnData) {
    SlotRecord record;
    slotRecord = &record;
    std::vector<EventTriggerId> ids;
    for (int i = 0; i < 32; ++i) ids.push_back(scheduler_->createEventTrigger(recordSlot));
    // All 32 slots are taken, and the failure is reported as id 0, which is therefore never a
    // valid trigger.
    EXPECT_EQ(scheduler_->createEventTrigger(recordSlot), 0u);
    int data[32];
    for (int i = 0; i < 32; ++i) {
        ASSERT_NE(ids[size_t(i)], 0u);
        scheduler_->triggerEvent(ids[size_t(i)], &data[i]);
    }
    // One step has to deliver all the pending triggers, in the order of their creation, each with
    // the pointer given to its own triggerEvent call.
    scheduler_->SingleStep();
    ASSERT_EQ(record.seen.size(), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(record.seen[size_t(i)], &data[i]);

    // A deleted trigger frees its slot and its pending firing is dropped.
    scheduler_->triggerEvent(ids[5], &data[5]);
    scheduler_->deleteEventTrigger(ids[5]);
    scheduler_->SingleStep(1000);
    EXPECT_EQ(record.seen.size(), 32u);
    // The freed slot is the only one left, so the same id comes back. That is why the loop below,
    // which goes over the old ids, also deletes the new trigger.
    EXPECT_EQ(scheduler_->createEventTrigger(recordSlot), ids[5]);
    for (EventTriggerId id : ids) scheduler_->deleteEventTrigger(id);
    slotRecord = nullptr;
}

// UDP sockets on loopback whose datagrams the loop reads itself, where the platform lets it.
struct DatagramLog {
    std::vector<std::string> payloads;
    std::vector<uint16_t> senderPorts;
    std::vector<bool> truncated;
    std::function<void()> onDatagram;
};

// Copies the payload into the log, so that later checks do not depend on the loop's buffer after
// the call. The sender's port arrives in network byte order and is converted. The callback runs
// last, when the log already holds this datagram.
void recordDatagram(void* clientData, platform::ReceivedDatagram& datagram) {
    auto* log = static_cast<DatagramLog*>(clientData);
    log->payloads.emplace_back(reinterpret_cast<const char*>(datagram.buffer), datagram.size);
    log->senderPorts.push_back(ntohs(datagram.port));
    log->truncated.push_back(datagram.truncated);
    if (log->onDatagram) log->onDatagram();
}

// A receiving socket handed to the loop, and what its handler saw.
struct HandledSocket {
    DatagramLog log;
    uint16_t port = 0;
    int fd = -1;
};

class DatagramHandlingTest : public BasicTaskSchedulerTest {
protected:
    void SetUp() override {
        BasicTaskSchedulerTest::SetUp();
        sender_ = openUdp(senderPort_);
    }

    void TearDown() override {
        // Has to come before the base TearDown, which expects no registration and closes the
        // sockets. The logs in handled_ are also destroyed before the scheduler that points to
        // them. Sockets a test already turned off are passed again.
        for (auto& handled : handled_) scheduler_->turnOffBackgroundReadHandling(handled->fd);
        BasicTaskSchedulerTest::TearDown();
    }

    // A non-blocking UDP socket bound to 127.0.0.1 (port 0: any), with its port.
    int openUdp(uint16_t& port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // No address reuse is set on the socket, so bind fails while another socket holds the same
        // port. AClosedSocketFreesItsPortAtOnce relies on that.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        openSockets_.push_back(fd);
        return fd;
    }

    // Where the platform reads on readiness instead, the test is skipped.
    HandledSocket& openHandled() {
        handled_.push_back(std::make_unique<HandledSocket>());
        HandledSocket& handled = *handled_.back();
        handled.fd = openUdp(handled.port);
        // Only notes the refusal, since a function that returns a reference cannot skip the test
        // itself. The socket stays open and is closed by TearDown.
        if (!scheduler_->setDatagramHandling(handled.fd, recordDatagram, &handled.log)) skipped_ = true;
        return handled;
    }

    void sendTo(uint16_t port, const std::string& payload) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ASSERT_EQ(
            sendto(sender_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(payload.size()));
    }

    int sender_ = -1;
    uint16_t senderPort_ = 0;
    bool skipped_ = false;
    std::vector<std::unique_ptr<HandledSocket>> handled_;
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the test
// body. Use it after the last openHandled call and before anything that relies on datagram
// handling.
#define SKIP_WITHOUT_DATAGRAM_HANDLING() \
    if (skipped_) GTEST_SKIP() << "the loop reads on readiness here"

TEST_F(DatagramHandlingTest, EveryDatagramOfManySocketsArrivesWholeAndInOrder) {
    // More datagrams in flight than one wait takes, from sockets read side by side.
    constexpr int kSockets = 48;
    // Makes 48 * 24 = 1152 datagrams in total.
    constexpr int kPerSocket = 24;
    for (int i = 0; i < kSockets; ++i) openHandled();
    SKIP_WITHOUT_DATAGRAM_HANDLING();
    scheduler_->SingleStep(1000);  // arms the receives
    auto payloadOf = [](int socket, int n) {
        // Length, letter and number all vary, so a mixed-up or cut payload is noticed. Socket 2
        // and n = 3 give 211 times 'c' followed by "2003". Letters repeat after 26 sockets, but
        // the number tells sockets 0 and 26 apart.
        return std::string(size_t(100 + n * 37), char('a' + socket % 26)) + std::to_string(socket * 1000 + n);
    };
    for (int n = 0; n < kPerSocket; ++n)
        for (int i = 0; i < kSockets; ++i) sendTo(handled_[size_t(i)]->port, payloadOf(i, n));
    auto allArrived = [&] {
        return std::all_of(handled_.begin(), handled_.end(), [&](const auto& handled) {
            return handled->log.payloads.size() >= size_t(kPerSocket);
        });
    };
    ASSERT_TRUE(stepUntil(allArrived));
    for (int i = 0; i < kSockets; ++i) {
        const DatagramLog& log = handled_[size_t(i)]->log;
        // The wait accepts more datagrams than were sent; this exact count catches one delivered
        // twice.
        ASSERT_EQ(log.payloads.size(), size_t(kPerSocket));
        for (int n = 0; n < kPerSocket; ++n) EXPECT_EQ(log.payloads[size_t(n)], payloadOf(i, n));
        EXPECT_EQ(log.senderPorts.front(), senderPort_);
    }
}

TEST_F(DatagramHandlingTest, EachStepKeepsItsOwnTimeLimit) {
    HandledSocket& handled = openHandled();
    SKIP_WITHOUT_DATAGRAM_HANDLING();
    scheduler_->SingleStep(1000);  // arms the receive
    expectEachStepKeepsItsOwnLimit([&] { sendTo(handled.port, "early"); });
    EXPECT_EQ(handled.log.payloads.size(), 1u);
}

TEST_F(DatagramHandlingTest, ALongDatagramComesCutToTheCapacity) {
    HandledSocket& handled = openHandled();
    SKIP_WITHOUT_DATAGRAM_HANDLING();
    std::string longest(platform::kDatagramInterestCapacity, 'x');
    // Exactly fills the capacity and must not be marked as truncated. The next one is two bytes
    // longer and must lose just its "yz".
    sendTo(handled.port, longest);
    sendTo(handled.port, longest + "yz");
    const DatagramLog& log = handled.log;
    ASSERT_TRUE(stepUntil([&] { return log.payloads.size() == 2; }));
    EXPECT_EQ(log.payloads[0], longest);
    EXPECT_FALSE(log.truncated[0]);
    EXPECT_EQ(log.payloads[1], longest);
    EXPECT_TRUE(log.truncated[1]);
}

TEST_F(DatagramHandlingTest, AClosedSocketFreesItsPortAtOnce) {
    HandledSocket& handled = openHandled();
    SKIP_WITHOUT_DATAGRAM_HANDLING();
    scheduler_->SingleStep(1000);
    scheduler_->turnOffBackgroundReadHandling(handled.fd);
    closeOwned(handled.fd);
    // A receive still armed on the socket would keep it, and its port, open.
    uint16_t samePort = handled.port;
    openUdp(samePort);
    EXPECT_EQ(samePort, handled.port);
}

TEST_F(DatagramHandlingTest, ReadinessHandlingReplacesDatagramHandling) {
    HandledSocket& handled = openHandled();
    SKIP_WITHOUT_DATAGRAM_HANDLING();
    sendTo(handled.port, "first");
    ASSERT_TRUE(stepUntil([&] { return handled.log.payloads.size() == 1; }));
    Endpoint endpoint;
    endpoint.onReady = [](Endpoint& self) {
        char buffer[64];
        EXPECT_GT(recv(self.socketNum, buffer, sizeof buffer, 0), 0);
    };
    endpoint.socketNum = handled.fd;
    // Registers the same socket again without turning the old handling off first. "second" must
    // reach only the new handler, so the log stays at one entry and the registration count at 1.
    scheduler_->setBackgroundHandling(handled.fd, SOCKET_READABLE, recordReady, &endpoint);
    sendTo(handled.port, "second");
    ASSERT_TRUE(stepUntil([&] { return endpoint.calls == 1; }));
    EXPECT_EQ(handled.log.payloads.size(), 1u);
    EXPECT_EQ(scheduler_->registeredSocketCount(), 1u);
}

TEST_F(DatagramHandlingTest, AHandlerThatRemovesAnotherSocketStopsItsDatagrams) {
    HandledSocket& first = openHandled();
    HandledSocket& second = openHandled();
    SKIP_WITHOUT_DATAGRAM_HANDLING();
    scheduler_->SingleStep(1000);
    // Whichever socket's datagram comes first takes the other one away in the same batch.
    first.log.onDatagram = [&] { scheduler_->turnOffBackgroundReadHandling(second.fd); };
    second.log.onDatagram = [&] { scheduler_->turnOffBackgroundReadHandling(first.fd); };
    for (int n = 0; n < 3; ++n) {
        sendTo(first.port, "to first");
        sendTo(second.port, "to second");
    }
    ASSERT_TRUE(stepUntil([&] { return !first.log.payloads.empty() || !second.log.payloads.empty(); }));
    scheduler_->SingleStep(1000);
    // Either socket may win. The other had three datagrams sent to it as well, and none of them
    // may be delivered after its removal, neither in the same step nor in the next.
    EXPECT_TRUE(first.log.payloads.empty() || second.log.payloads.empty());
    EXPECT_EQ(scheduler_->registeredSocketCount(), 1u);
}

TEST_F(DatagramHandlingTest, ANestedStepLeavesTheOuterStepsDatagramsIntact) {
    HandledSocket& outer = openHandled();
    HandledSocket& other = openHandled();
    SKIP_WITHOUT_DATAGRAM_HANDLING();
    scheduler_->SingleStep(1000);
    auto* scheduler = scheduler_.get();
    bool nested = false;
    outer.log.onDatagram = [&] {
        // The second outer datagram, or one delivered by a nested step, must not start the nesting
        // again.
        if (nested) return;
        nested = true;
        for (int n = 0; n < 40; ++n) sendTo(other.port, "other " + std::to_string(n));
        // Runs the loop from inside a handler, while the outer step may still hold the second
        // datagram. The 40 datagrams make the nested steps use many receive buffers; the different
        // letters and lengths would reveal an outer one that was overwritten.
        for (int n = 0; n < 5; ++n) scheduler->SingleStep(1000);
    };
    sendTo(outer.port, std::string(1500, 'o'));
    sendTo(outer.port, std::string(1400, 'p'));
    ASSERT_TRUE(stepUntil([&] { return outer.log.payloads.size() == 2 && other.log.payloads.size() == 40; }));
    EXPECT_EQ(outer.log.payloads[0], std::string(1500, 'o'));
    EXPECT_EQ(outer.log.payloads[1], std::string(1400, 'p'));
    for (int n = 0; n < 40; ++n) EXPECT_EQ(other.log.payloads[size_t(n)], "other " + std::to_string(n));
}

TEST(DatagramHandlingFallbackTest, OnEpollAloneTheLoopLeavesReadingToTheHandler) {
    // Must be set before the scheduler is created and is removed right after, so later tests in
    // this process get the default again. The scheduler keeps its choice, as the refusal below
    // shows.
    setenv("KORVID_IO", "epoll", 1);
    std::unique_ptr<BasicTaskScheduler> scheduler(BasicTaskScheduler::createNew());
    unsetenv("KORVID_IO");
    ASSERT_NE(scheduler, nullptr);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    Endpoint endpoint;
    endpoint.socketNum = fds[0];
    scheduler->setBackgroundHandling(fds[0], SOCKET_READABLE, recordReady, &endpoint);
    DatagramLog log;
    // The refusal must leave the readiness registration untouched: the byte sent next still
    // reaches recordReady.
    EXPECT_FALSE(scheduler->setDatagramHandling(fds[0], recordDatagram, &log));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    scheduler->SingleStep(100000);
    EXPECT_EQ(endpoint.calls, 1);
    scheduler->disableBackgroundHandling(fds[0]);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
