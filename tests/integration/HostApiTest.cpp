// The four exports, driven as a host drives them, against a real server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.hh"
#include "PublisherFixture.hh"
#include "RtspTestClient.hh"
#include "ServerFixture.hh"
#include "korvid/ingest.h"
#include "platform/Clock.hh"

namespace {

using korvid::test::createUnboundSession;
using korvid::test::firstFreePort;
using korvid::test::listenLikeTheServer;
using korvid::test::RtspTestClient;
using korvid::test::urlPrefixPort;
using Clock = std::chrono::steady_clock;

// Earlier tests or other programs in the namespace may hold ports from here on, and a client's
// closed connection may linger on one; the server must skip exactly the ports it cannot take.
constexpr uint16_t kFirstPort = 8554;
constexpr const char* kSessionEndMark = "test: session ended ";

// What the host callbacks saw; they run on the server's loop thread.
struct HostEvents {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> logLines;
    std::vector<uint32_t> endedSessions;
    std::vector<const char*> nestedStartResults;
    std::vector<std::vector<uint32_t>> startedSessions;  // id, video codec, audio codec
    std::vector<std::vector<uint32_t>> frames;           // id, codec, size, timestamp

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        logLines.clear();
        endedSessions.clear();
        nestedStartResults.clear();
        startedSessions.clear();
        frames.clear();
    }
    size_t endedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return endedSessions.size();
    }
};

HostEvents events;

void recordLog(const char* line) {
    std::lock_guard<std::mutex> lock(events.mutex);
    events.logLines.emplace_back(line);
}

void recordEnd(uint32_t sessionId) {
    // Also printed, so that its place among the server's own output lines can be checked.
    std::printf("%s%08X\n", kSessionEndMark, unsigned(sessionId));
    std::lock_guard<std::mutex> lock(events.mutex);
    events.endedSessions.push_back(sessionId);
    events.changed.notify_all();
}

void recordStart(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) {
    std::lock_guard<std::mutex> lock(events.mutex);
    events.startedSessions.push_back({sessionId, videoCodec, audioCodec});
}

void recordFrame(uint32_t sessionId, uint32_t codec, const uint8_t* /*data*/, uint32_t size,
                 uint32_t timestampMs) {
    std::lock_guard<std::mutex> lock(events.mutex);
    events.frames.push_back({sessionId, codec, size, timestampMs});
    events.changed.notify_all();
}

// A host that (wrongly) calls the exports from inside its callback.
void recordEndAndCallExports(uint32_t sessionId) {
    const char* nestedStart = startRTSPServer();
    stopRTSPServer();
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        events.nestedStartResults.push_back(nestedStart);
    }
    recordEnd(sessionId);
}

bool servesOptions(uint16_t port) {
    RtspTestClient client(port);
    return client.answersOptions(2);
}

class HostApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        events.clear();
        setLogCallback(recordLog);
        setSessionCallback(nullptr, nullptr, recordEnd);
    }
    void TearDown() override {
        stopRTSPServer();
        setSessionCallback(nullptr, nullptr, nullptr);
        setLogCallback(nullptr);
        for (int sock : heldPorts_) close(sock);
    }

    // Holds port until the end of the test; false when it is not free.
    bool hold(uint16_t port) {
        const int sock = listenLikeTheServer(port);
        if (sock >= 0) heldPorts_.push_back(sock);
        return sock >= 0;
    }
    void releaseHeldPorts() {
        for (int sock : heldPorts_) close(sock);
        heldPorts_.clear();
    }

    size_t bindErrorLines(uint16_t port) {
        const std::string prefix = "I/RTSP: bind() error (port number: " + std::to_string(port) + "): ";
        std::lock_guard<std::mutex> lock(events.mutex);
        size_t count = 0;
        for (const std::string& line : events.logLines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }

    std::vector<int> heldPorts_;
};

TEST_F(HostApiTest, StartAnswersURLPrefixOfAServingServer) {
    const uint16_t expectedPort = firstFreePort(kFirstPort);
    const char* url = startRTSPServer();
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(urlPrefixPort(url), expectedPort) << url;

    RtspTestClient client(expectedPort);
    ASSERT_TRUE(client.send("OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine(), "RTSP/1.0 200 OK");
    EXPECT_EQ(response->header("CSeq"), "2");
    EXPECT_EQ(response->header("Public"),
              "OPTIONS, ANNOUNCE, SETUP, TEARDOWN, RECORD, GET_PARAMETER, SET_PARAMETER, MEASURE_BANDWIDTH");
}

TEST_F(HostApiTest, TakenPortIsSkippedWithOneLogLineEach) {
    const uint16_t taken = firstFreePort(kFirstPort);
    ASSERT_TRUE(hold(taken));
    const uint16_t expectedPort = firstFreePort(taken);
    const char* url = startRTSPServer();
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(urlPrefixPort(url), expectedPort) << url;
    // Ports held by others before ours were probed too; each failed once.
    for (uint16_t port = kFirstPort; port < expectedPort; ++port) EXPECT_EQ(bindErrorLines(port), 1u) << port;
    EXPECT_EQ(bindErrorLines(expectedPort), 0u);
    EXPECT_TRUE(servesOptions(expectedPort));
}

TEST_F(HostApiTest, SecondStartIsRefusedWhileFirstKeepsServing) {
    const uint16_t port = urlPrefixPort(startRTSPServer());
    ASSERT_NE(port, 0);
    EXPECT_EQ(startRTSPServer(), nullptr);
    EXPECT_TRUE(servesOptions(port));
}

TEST_F(HostApiTest, RestartProbesFromTheFirstPortAgain) {
    const uint16_t first = firstFreePort(kFirstPort);
    ASSERT_TRUE(hold(first));
    const uint16_t displaced = urlPrefixPort(startRTSPServer());
    ASSERT_GT(displaced, first);
    stopRTSPServer();
    EXPECT_FALSE(RtspTestClient(displaced).connected());

    releaseHeldPorts();
    const uint16_t again = urlPrefixPort(startRTSPServer());
    EXPECT_EQ(again, first);
    EXPECT_TRUE(servesOptions(again));
}

TEST_F(HostApiTest, StopWithoutServerDoesNothing) {
    stopRTSPServer();
    stopRTSPServer();
    EXPECT_NE(startRTSPServer(), nullptr);
}

TEST_F(HostApiTest, StopReportsEverySessionEndBeforeTheLoopEnds) {
    const uint16_t port = urlPrefixPort(startRTSPServer());
    ASSERT_NE(port, 0);
    constexpr size_t kSessions = 3;
    for (size_t i = 0; i < kSessions; ++i) ASSERT_TRUE(createUnboundSession(port));
    ASSERT_EQ(events.endedCount(), 0u);

    testing::internal::CaptureStdout();
    stopRTSPServer();
    const std::string output = testing::internal::GetCapturedStdout();

    const size_t loopEnd = output.find("doEventLoop end\n");
    ASSERT_NE(loopEnd, std::string::npos) << output;
    size_t endsBeforeLoopEnd = 0;
    for (size_t at = output.find(kSessionEndMark); at < loopEnd; at = output.find(kSessionEndMark, at + 1))
        ++endsBeforeLoopEnd;
    EXPECT_EQ(endsBeforeLoopEnd, kSessions) << output;
    EXPECT_EQ(events.endedCount(), kSessions);
}

TEST_F(HostApiTest, ExportsCalledFromACallbackAreRefused) {
    setSessionCallback(nullptr, nullptr, recordEndAndCallExports);
    const uint16_t port = urlPrefixPort(startRTSPServer());
    ASSERT_NE(port, 0);
    ASSERT_TRUE(createUnboundSession(port));

    const auto before = Clock::now();
    stopRTSPServer();
    // Within the short wait: the loop did not wait for itself.
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.nestedStartResults, std::vector<const char*>{nullptr});
    EXPECT_EQ(events.endedSessions.size(), 1u);
}

// Hosts call the exports from threads of their own while the loop thread calls back; under
// ThreadSanitizer this shows that the state behind the exports is shared safely.
TEST_F(HostApiTest, HostThreadsStartStopAndReplaceCallbacksAtOnce) {
    std::atomic<bool> replacing{true};
    // Apart, so that neither replacement orders the other for the loop thread.
    std::thread logReplacer([&] {
        while (replacing) {
            setLogCallback(nullptr);
            setLogCallback(recordLog);
        }
    });
    std::thread sessionReplacer([&] {
        while (replacing) {
            setSessionCallback(recordStart, recordFrame, recordEnd);
            setSessionCallback(nullptr, nullptr, nullptr);
        }
    });

    // Sessions whose ends the loop thread reports while the end callback is being replaced.
    const uint16_t port = urlPrefixPort(startRTSPServer());
    bool sessionsMade = port != 0;
    for (int i = 0; i < 3 && sessionsMade; ++i) sessionsMade = createUnboundSession(port);
    stopRTSPServer();

    // A start is refused only while a server runs, and the refused thread then stops that server,
    // so at least half of the starts succeed.
    std::atomic<unsigned> started{0};
    auto startAndStop = [&] {
        for (int i = 0; i < 4; ++i) {
            if (startRTSPServer() != nullptr) ++started;
            stopRTSPServer();
        }
    };
    std::thread first(startAndStop);
    std::thread second(startAndStop);
    first.join();
    second.join();
    replacing = false;
    logReplacer.join();
    sessionReplacer.join();

    EXPECT_TRUE(sessionsMade);
    EXPECT_GE(started.load(), 4u);
    const uint16_t again = urlPrefixPort(startRTSPServer());
    ASSERT_NE(again, 0);
    EXPECT_TRUE(servesOptions(again));
}

TEST_F(HostApiTest, APublishedSessionReachesTheHostUntilTheServerStops) {
    setSessionCallback(recordStart, recordFrame, recordEnd);
    const uint16_t port = urlPrefixPort(startRTSPServer());
    ASSERT_NE(port, 0);
    korvid::test::Publication publication(port, korvid::test::Road::Tcp);
    ASSERT_TRUE(publication.start());
    const uint32_t id = publication.sessionId();
    ASSERT_TRUE(publication.sendRtp(
        publication.video(),
        korvid::test::rtpPacket(korvid::test::kVideoPayloadType, 1, 0, korvid::test::kVideoSsrc, true,
                                korvid::test::patterned(0x65, 120, 1))));
    {
        std::unique_lock<std::mutex> lock(events.mutex);
        // The SDP's SPS and PPS, then the slice.
        ASSERT_TRUE(
            events.changed.wait_for(lock, std::chrono::seconds(5), [] { return events.frames.size() >= 3; }));
        EXPECT_EQ(events.startedSessions,
                  (std::vector<std::vector<uint32_t>>{{id, CODEC_H264, CODEC_MPEG4_GENERIC}}));
        const std::vector<uint32_t>& slice = events.frames[2];
        EXPECT_EQ(slice[0], id);
        EXPECT_EQ(slice[1], uint32_t(CODEC_H264));
        EXPECT_EQ(slice[2], 120u);
        // Stamped on the host's tick clock, at its arrival.
        EXPECT_LT(std::abs(int32_t(platform::tickMillis() - slice[3])), 1000);
    }
    stopRTSPServer();
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.endedSessions, std::vector<uint32_t>{id});
}

// The exported server's 40-second session time-out. Waiting it out through the exports would take
// 40 real seconds, so the exports show the value the server runs on, and the same server on virtual
// time shows that it keeps to it to the microsecond.
TEST_F(HostApiTest, ExportedServerTimesSessionsOutAfterFortySeconds) {
    const uint16_t port = urlPrefixPort(startRTSPServer());
    ASSERT_NE(port, 0);
    korvid::test::TestPublisher publisher(port);
    const auto answer = publisher.announce(korvid::test::kFfmpegH264AacSdp);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("Session"), publisher.sessionId() + ";timeout=40");
}

TEST(HostSessionTimeOut, IdleSessionEndsAtFortySecondsOfSilence) {
    constexpr uint64_t kFortySeconds = 40000000;
    korvid::test::RecordingSessionCallback callback;
    korvid::test::ServerFixture fixture(40, &callback, korvid::test::TimeSource::Virtual);
    ASSERT_TRUE(createUnboundSession(fixture.port()));
    fixture.advance(kFortySeconds - 1);
    EXPECT_TRUE(callback.ended().empty());
    fixture.advance(1);
    EXPECT_EQ(callback.ended().size(), 1u);
    size_t sessions = 1;
    fixture.onLoop([&] { sessions = fixture.server().numClientSessions(); });
    EXPECT_EQ(sessions, 0u);
}

}  // namespace
