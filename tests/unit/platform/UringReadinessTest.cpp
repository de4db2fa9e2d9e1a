/*
 * Sends more datagrams to a group of UDP sockets than the io_uring readiness object has receive
 * buffers, and checks that each one arrives whole and in order for its socket. Control runs from
 * registering the sockets, through one wait that arms the receives, to sending everything. After
 * that a loop waits, copies the payloads and gives the buffers back, which lets stalled receives
 * go on.
 */
#include "platform/linux/UringReadiness.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "NetTestSupport.hh"

namespace {

using nettest::LoopbackPeer;

TEST(UringReadiness, ReceivesThatRunOutOfBuffersResumeWithoutLosingADatagram) {
    // Six times as many datagrams waiting as the ring has buffers, taken a few per wait.
    constexpr unsigned kBuffers = 16;
    constexpr int kSockets = 8;
    constexpr int kPerSocket = 12;
    platform::UringReadiness readiness(
        std::unique_ptr<platform::EpollReadiness>(platform::EpollReadiness::create()), kBuffers);
    nettest::TestEnvironment environment;
    LoopbackPeer sender(environment.env());
    std::vector<std::unique_ptr<LoopbackPeer>> receivers;
    for (int i = 0; i < kSockets; ++i) {
        receivers.push_back(std::make_unique<LoopbackPeer>(environment.env()));
        if (!readiness.setDatagramInterest(receivers.back()->sock(), 7))
            GTEST_SKIP() << "this kernel has no multishot receive";
    }
    platform::ReadyEvent events[4];
    readiness.wait(events, 4, 0);  // arms the receives
    // The letter names the socket and the length names the position, from 100 bytes for the first
    // to 419 for the twelfth, so a mixed-up, reordered or shortened datagram gives a different
    // string.
    auto payloadOf = [](int socket, int n) { return std::string(size_t(100 + 29 * n), char('a' + socket)); };
    for (int n = 0; n < kPerSocket; ++n) {
        for (int i = 0; i < kSockets; ++i) {
            const std::string payload = payloadOf(i, n);
            ASSERT_TRUE(nettest::sendFrom(sender.sock(), receivers[size_t(i)]->port(),
                                          std::vector<unsigned char>(payload.begin(), payload.end())));
        }
    }

    std::vector<std::vector<std::string>> received(kSockets);
    // With a datagram lost, the loop ends at this time and the size check below fails, instead of
    // the test hanging.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int taken = 0; taken < kSockets * kPerSocket && std::chrono::steady_clock::now() < giveUp;) {
        const size_t count = readiness.wait(events, 4, 100000);
        for (size_t e = 0; e < count; ++e) {
            const platform::ReceivedDatagram& datagram = events[e].datagram;
            ASSERT_NE(datagram.buffer, nullptr);
            const auto receiver = std::find_if(receivers.begin(), receivers.end(), [&](const auto& socket) {
                return socket->sock() == events[e].socketNum;
            });
            ASSERT_NE(receiver, receivers.end());
            // The payload is copied here because its buffer goes back to the ring with the release
            // below and may then hold another datagram.
            received[size_t(receiver - receivers.begin())].emplace_back(
                reinterpret_cast<const char*>(datagram.buffer), datagram.size);
            ++taken;
        }
        readiness.release(events, count);
    }
    for (int i = 0; i < kSockets; ++i) {
        // An assertion that stops the test, since the next loop indexes up to kPerSocket entries.
        ASSERT_EQ(received[size_t(i)].size(), size_t(kPerSocket)) << "socket " << i;
        for (int n = 0; n < kPerSocket; ++n) EXPECT_EQ(received[size_t(i)][size_t(n)], payloadOf(i, n));
    }
}

}  // namespace
