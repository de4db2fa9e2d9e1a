// The server at the end of its descriptors: the budget refuses new publishers and connections with
// a clear answer while running sessions keep theirs, and when the system itself has no descriptor
// left, SETUP is refused and waiting connections are closed at once instead of hanging.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PublisherFixture.hh"
#include "RtspTestClient.hh"
#include "ServerFixture.hh"
#include "net/DescriptorBudget.hh"
#include "net/SocketRoutines.hh"

namespace korvid::test {
namespace {

using namespace std::chrono_literals;

std::mutex logMutex;
std::vector<std::string> logLines;

void recordLog(const char* line) {
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.emplace_back(line);
}

size_t linesStartingWith(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(logMutex);
    size_t count = 0;
    for (const std::string& line : logLines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

// True when the server closed the connection within the deadline (it may have read nothing).
bool closedAtOnce(RtspTestClient& client) {
    std::string received;
    return client.waitForClose(received, 2s) && received.empty();
}

class DescriptorLimitTest : public testing::Test {
protected:
    DescriptorLimitTest() {
        std::lock_guard<std::mutex> lock(logMutex);
        logLines.clear();
    }

    // A server under budget_, whose limit leaves room for the test's first two connections and
    // exactly one publisher beyond what is open now.
    std::unique_ptr<ServerFixture> serverWithRoomForOnePublisher() {
        constexpr size_t kLimit = 1000;
        const size_t reserve = DescriptorBudget(kLimit, 0).reserve();
        const size_t listenerAndSpare = 2;
        const size_t open = openSocketCount() + listenerAndSpare + 2;
        budget_ = std::make_unique<DescriptorBudget>(
            kLimit, kLimit - reserve - open - DescriptorBudget::kSocketsPerPublisher);
        return serverUnder(budget_.get());
    }

    std::unique_ptr<ServerFixture> serverUnder(DescriptorBudget* budget) {
        return std::make_unique<ServerFixture>(
            [budget, this](UsageEnvironment& env) {
                return Rtsp::CustomRTSPServer::createNew(env, 0, &callback_, 40, budget);
            },
            recordLog);
    }

    PublishCallback callback_;
    std::unique_ptr<DescriptorBudget> budget_;
};

TEST_F(DescriptorLimitTest, TheBudgetRefusesNewWorkClearlyAndAdmitsItAgainWhenDescriptorsFreeUp) {
    std::unique_ptr<ServerFixture> fixture = serverWithRoomForOnePublisher();
    Publication running(fixture->port(), Road::Udp);
    ASSERT_TRUE(running.start());

    TestPublisher refused(fixture->port(), "live/other");
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::optional<Response> answer = refused.announce(kFfmpegH264AacSdp);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusLine(), "RTSP/1.0 503 Service Unavailable");
    }
    EXPECT_EQ(linesStartingWith("Refusing new publishers: "), 1u);

    // Connections may use half of the reserve; past it each one is closed at once.
    std::vector<std::unique_ptr<RtspTestClient>> clients;
    size_t closed = 0;
    for (size_t i = 0; i < budget_->reserve() && closed == 0; ++i) {
        clients.push_back(std::make_unique<RtspTestClient>(fixture->port()));
        if (!clients.back()->answersOptions(1, 2s)) closed += closedAtOnce(*clients.back()) ? 1 : 0;
    }
    EXPECT_EQ(closed, 1u);
    EXPECT_GE(clients.size(), budget_->reserve() / 2 - 2);
    EXPECT_EQ(linesStartingWith("Refusing connections: "), 1u);
    // The running publisher's connection is still served.
    EXPECT_TRUE(running.publisher().connection().answersOptions(9));

    clients.clear();
    ASSERT_TRUE(fixture->waitUntil([&] { return fixture->server().numClientConnections() == 2; }));
    ASSERT_TRUE(running.publisher().teardown());
    ASSERT_TRUE(callback_.waitUntil([&] { return callback_.ends().size() == 1; }));
    const std::optional<Response> admitted = refused.announce(kFfmpegH264AacSdp);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->statusLine(), "RTSP/1.0 200 OK");
    EXPECT_EQ(linesStartingWith("Accepting new publishers again after refusing 3"), 1u);
}

// Lowers the soft descriptor limit and takes every descriptor left under it; gives all back when
// it ends.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int probe = ::dup(0);
        ::close(probe);
        rlimit lowered = saved_;
        lowered.rlim_cur = rlim_t(probe + 32);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken_.push_back(fd);
    }
    ~DescriptorExhaustion() { release(); }

    void release() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// UndefinedBehaviorSanitizer checks each new pairing of an object's dynamic type with the type it
// is used as through a pipe that it opens and closes, and remembers the pairings it has checked.
// With no descriptor left that check would fail on its own, so a publisher that goes through the
// same requests and a connection that comes and goes run the server's paths once beforehand.
bool warmUp(uint16_t port) {
    TestPublisher publisher(port, "live/warm");
    const std::optional<Response> announce = publisher.announce(kFfmpegH264AacSdp);
    const std::optional<Response> setup =
        publisher.setup("streamid=0", "RTP/AVP;unicast;client_port=5000-5001");
    const std::optional<Response> record = publisher.record();
    const std::optional<Response> teardown = publisher.teardown();
    RtspTestClient passing(port);
    return announce && setup && record && teardown && passing.answersOptions(1);
}

TEST_F(DescriptorLimitTest, WithoutDescriptorsSetupIsRefusedAndNewConnectionsAreClosedAtOnce) {
    DescriptorBudget unlimited(0, 0);
    std::unique_ptr<ServerFixture> fixture = serverUnder(&unlimited);
    ASSERT_TRUE(warmUp(fixture->port()));
    TestPublisher publisher(fixture->port());
    ASSERT_TRUE(publisher.announce(kFfmpegH264AacSdp));
    // Made before the table is full, connected after.
    const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(late, 0);

    DescriptorExhaustion exhaustion;
    const std::optional<Response> setup =
        publisher.setup("streamid=0", "RTP/AVP;unicast;client_port=5000-5001");
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->statusLine(), "RTSP/1.0 503 Service Unavailable");
    const std::optional<Response> record = publisher.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->statusLine(), "RTSP/1.0 503 Service Unavailable");

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(fixture->port());
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(late, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    pollfd readable{late, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 2000), 1) << "the waiting connection was left hanging";
    char byte;
    EXPECT_LE(::recv(late, &byte, 1, 0), 0);
    ::close(late);
    EXPECT_EQ(linesStartingWith("Refusing connections: "), 1u);

    exhaustion.release();
    RtspTestClient fresh(fixture->port());
    EXPECT_TRUE(fresh.answersOptions(1));
    const std::optional<Response> retried =
        publisher.setup("streamid=0", "RTP/AVP;unicast;client_port=5000-5001");
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->statusLine(), "RTSP/1.0 200 OK");
}

}  // namespace
}  // namespace korvid::test
