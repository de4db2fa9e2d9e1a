// The stream server's own life cycle: its test-only session time-out, a second start, and the end
// of its loop thread when it is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "HostTestSupport.hh"
#include "host/StreamServer.hh"
#include "ingest/ServerSessionCallback.hh"

namespace {

using korvid::test::createUnboundSession;
using korvid::test::urlPrefixPort;
using Clock = std::chrono::steady_clock;

class EndRecorder : public Rtsp::ServerSessionCallback {
public:
    void onSessionStarted(uint32_t, uint32_t, uint32_t) override {}
    void onFrame(uint32_t, uint32_t, const uint8_t*, uint32_t, uint64_t) override {}
    void onClockOffset(uint32_t, int64_t) override {}
    void onSessionEnded(uint32_t) override {
        // A host that takes longer than both bounded waits of stop and destruction together.
        if (slowHost) std::this_thread::sleep_for(std::chrono::milliseconds(700));
        std::lock_guard<std::mutex> lock(mutex);
        ++ended;
        changed.notify_all();
    }

    bool waitForEnd(Clock::duration deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return ended > 0; });
    }
    unsigned endedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }

    std::atomic<bool> slowHost{false};
    std::mutex mutex;
    std::condition_variable changed;
    unsigned ended = 0;
};

uint16_t startOn(Rtsp::StreamServer& server, EndRecorder& callback) {
    server.setCallback(&callback);
    return urlPrefixPort(server.start().c_str());
}

TEST(StreamServerTest, SessionTimeOutComesFromTheConstructor) {
    EndRecorder callback;
    Rtsp::StreamServer server(8554, 1);
    const uint16_t port = startOn(server, callback);
    ASSERT_NE(port, 0);
    const auto created = Clock::now();
    ASSERT_TRUE(createUnboundSession(port));
    ASSERT_TRUE(callback.waitForEnd(std::chrono::seconds(10)));
    EXPECT_GE(Clock::now() - created, std::chrono::milliseconds(900));
    EXPECT_LT(Clock::now() - created, std::chrono::seconds(5));
}

TEST(StreamServerTest, StartWhileRunningYieldsNothing) {
    EndRecorder callback;
    Rtsp::StreamServer server(8554);
    ASSERT_NE(startOn(server, callback), 0);
    EXPECT_TRUE(server.start().empty());
}

TEST(StreamServerTest, DestructionWaitsForALoopStillInTheHost) {
    EndRecorder callback;
    callback.slowHost = true;
    {
        Rtsp::StreamServer server(8554);
        const uint16_t port = startOn(server, callback);
        ASSERT_NE(port, 0);
        ASSERT_TRUE(createUnboundSession(port));
        server.stop(false);
    }
    // The host call had finished before anything the loop used was freed.
    EXPECT_EQ(callback.endedCount(), 1u);
}

TEST(StreamServerTest, DestructionWithoutStopEndsTheLoop) {
    EndRecorder callback;
    {
        Rtsp::StreamServer server(8554);
        const uint16_t port = startOn(server, callback);
        ASSERT_NE(port, 0);
        ASSERT_TRUE(createUnboundSession(port));
    }
    EXPECT_EQ(callback.endedCount(), 1u);
}

}  // namespace
