// Runs an RTSP server on its own event-loop thread for a test: the scheduler, the environment and the
// server on a port the system picks, the loop on a std::thread. Work on the server's objects goes
// through onLoop. Shutting down closes the server on the loop thread and checks that it left no
// registered socket and no pending task behind. On virtual time the loop's clock stands still until
// the test advances it, so that time-outs and schedules are checked to the microsecond without
// waiting for them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "core/ManualClock.hh"
#include "rtsp/CustomRTSPServer.hh"
#include "ingest/ServerSessionCallback.hh"

namespace korvid::test {

// Records the session ends that the server reports, for waiting on them with a deadline.
class RecordingSessionCallback : public Rtsp::ServerSessionCallback {
public:
    void onSessionStarted(uint32_t, uint32_t, uint32_t) override {}
    void onFrame(uint32_t, uint32_t, const uint8_t*, uint32_t, uint64_t) override {}
    void onClockOffset(uint32_t, int64_t) override {}
    void onSessionEnded(uint32_t sessionId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_.push_back(sessionId);
        changed_.notify_all();
    }

    std::vector<uint32_t> ended() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    // True once at least count ends were reported before the deadline.
    bool waitForEnds(size_t count, std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return ended_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint32_t> ended_;
};

enum class TimeSource { Real, Virtual };

class ServerFixture {
public:
    using ServerFactory = std::function<RTSPServer*(UsageEnvironment&)>;

    // The ingest server on port 0 with the given time-out and callback.
    explicit ServerFixture(unsigned reclamationSeconds = 40, Rtsp::ServerSessionCallback* callback = nullptr,
                           TimeSource time = TimeSource::Real)
        : ServerFixture(
              [=](UsageEnvironment& env) {
                  return Rtsp::CustomRTSPServer::createNew(env, 0, callback, reclamationSeconds);
              },
              nullptr, time) {}

    // logger: receives the server's log lines on the loop thread; none when null.
    explicit ServerFixture(const ServerFactory& makeServer, ResultMessageLogger* logger = nullptr,
                           TimeSource time = TimeSource::Real)
        : virtualTime_(time == TimeSource::Virtual) {
        scheduler_ = BasicTaskScheduler::createNew(10000, virtualTime_ ? virtualClock_ : Clock::system());
        environment_ = BasicUsageEnvironment::createNew(*scheduler_, logger);
        server_ = makeServer(*environment_);
        if (server_ == nullptr) {
            ADD_FAILURE() << "server not created: " << environment_->getResultMsg();
            return;
        }
        port_ = server_->serverPort();
        stopTrigger_ = scheduler_->createEventTrigger(stopLoop);
        callTrigger_ = scheduler_->createEventTrigger(runCall);
        loop_ = std::thread([this] { runLoop(); });
    }

    ~ServerFixture() {
        if (loop_.joinable()) {
            scheduler_->triggerEvent(stopTrigger_, this);
            loop_.join();
        }
        scheduler_->deleteEventTrigger(stopTrigger_);
        scheduler_->deleteEventTrigger(callTrigger_);
        EXPECT_EQ(scheduler_->registeredSocketCount(), 0u) << "a socket is still registered";
        EXPECT_EQ(scheduler_->pendingTaskCount(), 0u) << "a task is still pending";
        EXPECT_TRUE(environment_->reclaim()) << "media objects were left behind";
        delete scheduler_;
    }

    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    uint16_t port() const { return port_; }
    RTSPServer& server() const { return *server_; }

    // Runs work on the loop thread and waits for it to finish.
    void onLoop(const std::function<void()>& work) {
        Call call{work, {}};
        std::future<void> done = call.finished.get_future();
        scheduler_->triggerEvent(callTrigger_, &call);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "loop thread stuck";
    }

    // Evaluates condition on the loop thread until it holds; false when the deadline passes first.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            bool holds = false;
            onLoop([&] { holds = condition(); });
            if (holds) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Lets the loop take at least one full step, so that bytes already sent have been read.
    void settle() {
        onLoop([] {});
        onLoop([] {});
    }

    // The loop's clock: the system's, or on virtual time the one that advance moves.
    const Clock& clock() const { return scheduler_->clock(); }
    // Virtual time only: moves the loop's clock on by micros and returns once the tasks that came
    // due have run.
    void advance(uint64_t micros) {
        ASSERT_TRUE(virtualTime_) << "the fixture runs on real time";
        onLoop([&] { virtualClock_.advance(micros); });
        // The step that ran the advance runs the tasks it made due right after; this waits for that step.
        onLoop([] {});
    }

private:
    struct Call {
        std::function<void()> work;
        std::promise<void> finished;
    };

    static void stopLoop(void* fixture) { static_cast<ServerFixture*>(fixture)->stopFlag_ = 1; }
    static void runCall(void* call) {
        auto* pending = static_cast<Call*>(call);
        pending->work();
        pending->finished.set_value();
    }

    void runLoop() {
        scheduler_->doEventLoop(&stopFlag_);
        Medium::close(server_);
        server_ = nullptr;
    }

    const bool virtualTime_;
    ManualClock virtualClock_;  // outlives the scheduler, which reads it
    BasicTaskScheduler* scheduler_ = nullptr;
    BasicUsageEnvironment* environment_ = nullptr;
    RTSPServer* server_ = nullptr;
    uint16_t port_ = 0;
    EventTriggerId stopTrigger_ = 0;
    EventTriggerId callTrigger_ = 0;
    volatile char stopFlag_ = 0;
    std::thread loop_;
};

}  // namespace korvid::test
