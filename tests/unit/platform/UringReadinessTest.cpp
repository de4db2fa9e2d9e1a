#include "platform/linux/UringReadiness.hh"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

// A non-blocking UDP socket on 127.0.0.1, at a port of the kernel's choice.
class LoopbackSocket {
public:
    LoopbackSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
    }
    ~LoopbackSocket() { close(fd_); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd() const { return fd_; }
    void sendTo(const LoopbackSocket& to, const std::string& payload) const {
        ASSERT_EQ(sendto(fd_, payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to.address_), sizeof to.address_),
                  ssize_t(payload.size()));
    }

private:
    int fd_;
    sockaddr_in address_{};
};

TEST(UringReadiness, ReceivesThatRunOutOfBuffersResumeWithoutLosingADatagram) {
    // Six times as many datagrams waiting as the ring has buffers, taken a few per wait.
    constexpr unsigned kBuffers = 16;
    constexpr int kSockets = 8;
    constexpr int kPerSocket = 12;
    platform::UringReadiness readiness(
        std::unique_ptr<platform::EpollReadiness>(platform::EpollReadiness::create()), kBuffers);
    LoopbackSocket sender;
    std::vector<std::unique_ptr<LoopbackSocket>> receivers;
    for (int i = 0; i < kSockets; ++i) {
        receivers.push_back(std::make_unique<LoopbackSocket>());
        if (!readiness.setDatagramInterest(receivers.back()->fd(), 7))
            GTEST_SKIP() << "this kernel has no multishot receive";
    }
    platform::ReadyEvent events[4];
    readiness.wait(events, 4, 0);  // arms the receives
    auto payloadOf = [](int socket, int n) { return std::string(size_t(100 + 29 * n), char('a' + socket)); };
    for (int n = 0; n < kPerSocket; ++n)
        for (int i = 0; i < kSockets; ++i) sender.sendTo(*receivers[size_t(i)], payloadOf(i, n));

    std::vector<std::vector<std::string>> received(kSockets);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int taken = 0; taken < kSockets * kPerSocket && std::chrono::steady_clock::now() < giveUp;) {
        const size_t count = readiness.wait(events, 4, 100000);
        for (size_t e = 0; e < count; ++e) {
            const platform::ReceivedDatagram& datagram = events[e].datagram;
            ASSERT_NE(datagram.buffer, nullptr);
            const auto receiver = std::find_if(receivers.begin(), receivers.end(), [&](const auto& socket) {
                return socket->fd() == events[e].socketNum;
            });
            ASSERT_NE(receiver, receivers.end());
            received[size_t(receiver - receivers.begin())].emplace_back(
                reinterpret_cast<const char*>(datagram.buffer), datagram.size);
            ++taken;
        }
        readiness.release(events, count);
    }
    for (int i = 0; i < kSockets; ++i) {
        ASSERT_EQ(received[size_t(i)].size(), size_t(kPerSocket)) << "socket " << i;
        for (int n = 0; n < kPerSocket; ++n) EXPECT_EQ(received[size_t(i)][size_t(n)], payloadOf(i, n));
    }
}

}  // namespace
