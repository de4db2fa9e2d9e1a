// The stream server's own life cycle: its test-only session time-out, a second start, and the end
// of its loop thread when it is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "HostTestSupport.hh"
#include "core/ManualClock.hh"
#include "host/StreamServer.hh"
#include "ingest/ServerSessionCallback.hh"

namespace {

using korvid::test::createUnboundSession;
using korvid::test::RtspTestClient;
using korvid::test::urlPrefixPort;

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
    }

    unsigned endedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }

    std::atomic<bool> slowHost{false};
    std::mutex mutex;
    unsigned ended = 0;
};

uint16_t startOn(Rtsp::StreamServer& server, EndRecorder& callback) {
    server.setCallback(&callback);
    return urlPrefixPort(server.start().c_str());
}

// Moves the loop's clock on from the test thread and returns once the loop has run the tasks that
// came due: the second OPTIONS is read a step after the first was answered, so a step that began
// after the move has finished.
bool advanceAndCatchUp(ManualClock& clock, uint64_t micros, uint16_t port) {
    clock.advance(micros);
    RtspTestClient client(port);
    return client.answersOptions(1) && client.answersOptions(2);
}

TEST(StreamServerTest, SessionTimeOutComesFromTheConstructor) {
    constexpr uint64_t kOneSecond = 1000000;
    ManualClock clock;  // outlives the server, whose loop reads it
    EndRecorder callback;
    Rtsp::StreamServer server(8554, 1, clock);
    const uint16_t port = startOn(server, callback);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(createUnboundSession(port));
    ASSERT_TRUE(advanceAndCatchUp(clock, kOneSecond - 1, port));
    EXPECT_EQ(callback.endedCount(), 0u);
    ASSERT_TRUE(advanceAndCatchUp(clock, 1, port));
    EXPECT_EQ(callback.endedCount(), 1u);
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
