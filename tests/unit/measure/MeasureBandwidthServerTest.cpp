// The measure server's listener and the life of its connections: a taken port is refused, a client
// that closes is forgotten, one that stays is kept, and the server closes what is open when it goes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "measure/MeasureBandwidthServer.hh"

namespace {

using Rtsp::MeasureBandwidthServer;
using namespace std::chrono_literals;

int connectTo(uint16_t networkPort) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is stored without htons because listenPort() is passed in as it is, already in
    // network byte order.
    address.sin_port = networkPort;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

// True when the peer closes sock before the deadline.
bool closedByPeer(int sock, int timeoutMillis = 2000) {
    pollfd watched{sock, POLLIN, 0};
    char byte;
    // A readable socket alone proves nothing, as data makes it readable too. Only a recv of 0
    // means an orderly close; waiting data, a reset or a timeout all give false.
    return ::poll(&watched, 1, timeoutMillis) == 1 && ::recv(sock, &byte, 1, 0) == 0;
}

// Server and test share one thread, so the server makes progress only while a test steps the
// scheduler. The environment is built on the scheduler, which fixes the order of creation and
// teardown.
class MeasureBandwidthServerTest : public testing::Test {
protected:
    MeasureBandwidthServerTest()
        : scheduler_(BasicTaskScheduler::createNew()), env_(BasicUsageEnvironment::createNew(*scheduler_)) {}
    ~MeasureBandwidthServerTest() override {
        // The server goes first because it holds sockets registered with the scheduler. The count
        // of 0 then shows that nothing stayed behind, and the scheduler is deleted last, after the
        // environment that uses it.
        Medium::close(server_);
        EXPECT_EQ(scheduler_->registeredSocketCount(), 0u);
        EXPECT_TRUE(env_->reclaim());
        delete scheduler_;
    }

    bool stepUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!done()) {
            // The limit is checked between steps, and the small argument to SingleStep keeps each
            // wait short, so an idle server cannot hold the loop past the deadline for long.
            if (std::chrono::steady_clock::now() > deadline) return false;
            scheduler_->SingleStep(1000);
        }
        return true;
    }

    BasicTaskScheduler* scheduler_;
    BasicUsageEnvironment* env_;
    // Starts as null so that the destructor has a defined value even if a test stops before
    // creating a server.
    MeasureBandwidthServer* server_ = nullptr;
};

TEST_F(MeasureBandwidthServerTest, RefusesAPortThatAnotherSocketHolds) {
    server_ = MeasureBandwidthServer::createOnPort(*env_, 0);
    ASSERT_NE(server_, nullptr);
    EXPECT_NE(server_->listenPort(), 0) << "the port the system chose is read back";
    // The first server still holds the port, so the second creation returns null. The socket count
    // in the fixture's destructor also covers this failed attempt.
    EXPECT_EQ(MeasureBandwidthServer::createOnPort(*env_, server_->listenPort()), nullptr);
}

TEST_F(MeasureBandwidthServerTest, ForgetsAClientThatClosesAndKeepsOneThatStays) {
    server_ = MeasureBandwidthServer::createOnPort(*env_, 0);
    ASSERT_NE(server_, nullptr);
    // Both connects succeed before the server has run a step, because the system completes them in
    // the listen queue. The server learns of them only in stepUntil.
    const int leaving = connectTo(server_->listenPort());
    const int staying = connectTo(server_->listenPort());
    ASSERT_GE(leaving, 0);
    ASSERT_GE(staying, 0);
    ASSERT_TRUE(stepUntil([&] { return server_->connectionCount() == 2; }));
    // Sending before closing means the server has to read the data first and then notice the end
    // of the stream.
    ASSERT_EQ(::send(leaving, "probe", 5, 0), 5);
    ::close(leaving);
    ASSERT_TRUE(stepUntil([&] { return server_->connectionCount() == 1; }));

    // Open connections are closed with the server, not left behind.
    Medium::close(server_);
    // Keeps the fixture's destructor from closing the same server a second time.
    server_ = nullptr;
    EXPECT_TRUE(closedByPeer(staying));
    ::close(staying);
}

}  // namespace
