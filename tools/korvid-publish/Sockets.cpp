/*
 * Splits a TCP connect into two halves, so that the wait between them can have a deadline and be
 * cut short. startTcpConnect begins the connect on a non-blocking socket, and once poll() reports
 * the socket, finishTcpConnect reads the outcome and makes it blocking again. connectTcp chains
 * both around a wait of its own. The functions that open a socket hand it to the caller on success
 * and close it on failure; finishTcpConnect leaves closing to its caller.
 */
#include "Sockets.hh"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Clock.hh"

namespace publish {

namespace {

bool setNonBlocking(int fd, bool on) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK changes.
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// Reads errno, so it must run before any call that could overwrite it, such as closeSocket.
std::string systemError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Waits until the non-blocking connect on fd has finished; false on time-out or interruption.
bool awaitWritable(int fd, int timeoutMs, int interruptFd, std::string& error) {
    // Fixed once for all rounds, so that signals cutting poll() short do not lengthen the wait.
    const uint64_t deadline = monotonicMicros() + uint64_t(timeoutMs) * 1000u;
    for (;;) {
        const uint64_t now = monotonicMicros();
        if (now >= deadline) {
            error = "timed out";
            return false;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {interruptFd, POLLIN, 0}};
        // Rounds up to whole milliseconds: 1500 microseconds left wait 2 ms, and 1 microsecond
        // waits 1 ms instead of 0, which would spin until the deadline.
        const int ready = poll(fds, interruptFd >= 0 ? 2 : 1, int((deadline - now + 999) / 1000));
        if (ready < 0 && errno != EINTR) {
            error = systemError("poll");
            return false;
        }
        // Tested before the socket, so a stop wins even when the connect finishes in the same
        // round.
        if (interruptFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            error = "interrupted";
            return false;
        }
        // A refused connect also ends the wait, through POLLERR or POLLHUP; finishTcpConnect tells
        // it from success.
        if (ready > 0 && fds[0].revents != 0) return true;
    }
}

}  // namespace

bool resolveIpv4(const std::string& host, uint16_t port, sockaddr_in& out, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &results);
    if (status != 0 || results == nullptr) {
        error = "cannot resolve " + host + ": " + gai_strerror(status);
        return false;
    }
    // The AF_INET hint makes each result a sockaddr_in, so this copy fits; the first one is taken.
    std::memcpy(&out, results->ai_addr, sizeof out);
    out.sin_port = htons(port);
    freeaddrinfo(results);
    return true;
}

int startTcpConnect(const sockaddr_in& address, std::string& error) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        error = systemError("socket");
        return -1;
    }
    if (setNonBlocking(fd, true) &&
        (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
         errno == EINPROGRESS))
        return fd;
    // closeSocket may change errno, which the caller is promised, so it is kept here and put back.
    const int reason = errno;
    error = "cannot connect to " + endpointText(address) + ": " + std::strerror(reason);
    closeSocket(fd);
    errno = reason;
    return -1;
}

bool finishTcpConnect(int fd, std::string& error) {
    int socketError = 0;
    socklen_t length = sizeof socketError;
    // The result of a non-blocking connect is kept in SO_ERROR, where 0 means connected.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) socketError = errno;
    if (socketError != 0) {
        error = std::strerror(socketError);
        return false;
    }
    if (!setNonBlocking(fd, false)) {
        error = systemError("fcntl");
        return false;
    }
    // Interleaved media must not wait for Nagle's algorithm: a frame held back is a late frame.
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return true;
}

int connectTcp(const sockaddr_in& address, int timeoutMs, int interruptFd, std::string& error) {
    int fd = startTcpConnect(address, error);
    if (fd < 0) return -1;
    std::string reason;
    if (!awaitWritable(fd, timeoutMs, interruptFd, reason) || !finishTcpConnect(fd, reason)) {
        error = "cannot connect to " + endpointText(address) + ": " + reason;
        closeSocket(fd);
        return -1;
    }
    return fd;
}

int openUdpSocket(const in_addr& address, uint16_t& port, std::string& error) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        error = systemError("socket");
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    // local's port is still 0, which asks the system for a free one; it is read back below.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error = systemError("bind");
        closeSocket(fd);
        return -1;
    }
    port = ntohs(localAddressOf(fd).sin_port);
    return fd;
}

bool sendAll(int fd, const uint8_t* data, size_t size, std::string& error) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            // On a blocking socket EAGAIN means that its send time-out ran out.
            error =
                errno == EAGAIN || errno == EWOULDBLOCK ? "the server stopped reading" : systemError("send");
            return false;
        }
        // send() may take only part: if 600 of 1000 bytes went out, the next round sends the last
        // 400.
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

std::string addressText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string endpointText(const sockaddr_in& address) {
    return addressText(address.sin_addr) + ":" + std::to_string(ntohs(address.sin_port));
}

sockaddr_in localAddressOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

sockaddr_in withPort(sockaddr_in address, uint16_t port) {
    address.sin_port = htons(port);
    return address;
}

// Resets the caller's variable to -1, so closing twice is harmless and cannot hit a reused
// descriptor number.
void closeSocket(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace publish
