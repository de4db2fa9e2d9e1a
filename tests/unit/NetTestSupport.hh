// Shared pieces of the socket-layer tests: an environment whose logged result messages can be
// inspected, and loopback datagram helpers that wait for an event with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "net/SocketRoutines.hh"

namespace nettest {

inline std::vector<std::string>& loggedMessages() {
    static std::vector<std::string> messages;
    return messages;
}

inline void recordMessage(const char* message) {
    loggedMessages().push_back(message);
}

// An environment on its own scheduler, logging into loggedMessages(), which starts empty.
class TestEnvironment {
public:
    TestEnvironment()
        : scheduler_(BasicTaskScheduler::createNew()),
          env_(BasicUsageEnvironment::createNew(*scheduler_, recordMessage)) {
        loggedMessages().clear();
    }
    ~TestEnvironment() {
        env_->reclaim();
        delete scheduler_;
    }
    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;

    UsageEnvironment& env() { return *env_; }
    std::string resultMessage() const { return env_->getResultMsg(); }

private:
    BasicTaskScheduler* scheduler_;
    BasicUsageEnvironment* env_;
};

inline uint32_t loopbackAddress() {
    return htonl(INADDR_LOOPBACK);
}

// The bound port of sock, network order; 0 when it has none.
inline uint16_t boundPort(int sock) {
    sockaddr_in name{};
    socklen_t length = sizeof name;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&name), &length) != 0) return 0;
    return name.sin_port;
}

inline bool waitReadable(int sock, int timeoutMillis = 2000) {
    pollfd watched{sock, POLLIN, 0};
    return poll(&watched, 1, timeoutMillis) == 1;
}

inline bool sendFrom(int sock, uint16_t toPort, const std::vector<unsigned char>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = loopbackAddress();
    to.sin_port = toPort;
    return sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(bytes.size());
}

// A loopback UDP socket on an ephemeral port, closed with the object.
class LoopbackPeer {
public:
    explicit LoopbackPeer(UsageEnvironment& env) : sock_(setupDatagramSocket(env, 0)) {}
    ~LoopbackPeer() {
        if (sock_ >= 0) closeSocket(sock_);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int sock() const { return sock_; }
    uint16_t port() const { return boundPort(sock_); }

private:
    int sock_;
};

}  // namespace nettest
