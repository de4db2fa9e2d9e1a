// WSAPoll over one array of sockets, level-triggered like the epoll backend. select() is no
// choice: an fd_set holds FD_SETSIZE (64 by default) sockets, and every call copies and rescans the
// whole sets. Wake-ups are datagrams that a loopback UDP socket sends to itself; that socket sits in
// the poll array at index 0.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <climits>
#include <unordered_map>
#include <vector>

#include "platform/Readiness.hh"
#include "platform/Sockets.hh"

namespace platform {

namespace {

constexpr size_t kWakeIndex = 0;

// POLLPRI is not supported by Windows' provider (WSAPoll refuses it); the exception condition of
// select(), out-of-band data, is POLLRDBAND.
SHORT pollInterest(int conditionMask) {
    SHORT interest = 0;
    if (conditionMask & kReadable) interest |= POLLRDNORM;
    if (conditionMask & kWritable) interest |= POLLWRNORM;
    if (conditionMask & kException) interest |= POLLRDBAND;
    return interest;
}

int conditionsOf(SHORT events) {
    int mask = 0;
    if (events & (POLLRDNORM | POLLHUP)) mask |= kReadable;
    if (events & (POLLWRNORM | POLLHUP)) mask |= kWritable;
    if (events & POLLRDBAND) mask |= kException;
    if (events & POLLERR) mask |= kReadable | kWritable | kException;
    return mask;
}

int pollTimeoutMillis(int64_t timeoutMicros) {
    if (timeoutMicros < 0) return -1;
    // Rounded up, so that the wait never ends before a task is due.
    const int64_t millis = (timeoutMicros + 999) / 1000;
    return millis > INT_MAX ? INT_MAX : int(millis);
}

// A UDP socket on 127.0.0.1, connected to itself, non-blocking.
SOCKET openWakeSocket() {
    const int sock = openSocket(SocketKind::Datagram);
    if (sock < 0) return INVALID_SOCKET;
    const SOCKET handle = SOCKET(sock);
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof name;
    const bool ready = bind(handle, reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0 &&
                       getsockname(handle, reinterpret_cast<sockaddr*>(&name), &length) == 0 &&
                       connect(handle, reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0 &&
                       setNonBlocking(sock, true);
    if (ready) return handle;
    closesocket(handle);
    return INVALID_SOCKET;
}

class WsaPollReadiness : public Readiness {
public:
    explicit WsaPollReadiness(SOCKET wakeSocket) : wakeSocket_(wakeSocket) {
        pollSet_.push_back(WSAPOLLFD{wakeSocket_, POLLRDNORM, 0});
        generations_.push_back(0);
    }
    ~WsaPollReadiness() override { closesocket(wakeSocket_); }
    WsaPollReadiness(const WsaPollReadiness&) = delete;
    WsaPollReadiness& operator=(const WsaPollReadiness&) = delete;

    bool setInterest(int socketNum, int conditionMask, uint32_t generation) override {
        if (socketNum < 0) return false;
        const auto found = indexOf_.find(socketNum);
        if (conditionMask == 0) {
            // Also succeeds for a socket that was closed (and perhaps dropped in wait already).
            if (found != indexOf_.end()) removeAt(found->second);
            return true;
        }
        if (found != indexOf_.end()) {
            pollSet_[found->second].events = pollInterest(conditionMask);
            generations_[found->second] = generation;
            return true;
        }
        indexOf_.emplace(socketNum, pollSet_.size());
        pollSet_.push_back(WSAPOLLFD{SOCKET(socketNum), pollInterest(conditionMask), 0});
        generations_.push_back(generation);
        return true;
    }

    size_t wait(ReadyEvent* events, size_t capacity, int64_t timeoutMicros) override {
        if (capacity == 0) return 0;
        const int ready = WSAPoll(pollSet_.data(), ULONG(pollSet_.size()), pollTimeoutMillis(timeoutMicros));
        if (ready <= 0) return 0;  // time-out, or a failed poll: the caller just steps again
        if (pollSet_[kWakeIndex].revents != 0) drainWakeUps();
        return collectEvents(events, capacity);
    }

    void wake() override {
        // One datagram in flight is enough; the loop clears the flag before it drains.
        if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
        const char marker = 0;
        if (send(wakeSocket_, &marker, 1, 0) != 1) wakePending_.store(false, std::memory_order_release);
    }

private:
    // Reports ready sockets from where the previous report stopped, so that sockets late in the
    // array are not starved when more are ready than fit in one batch.
    size_t collectEvents(ReadyEvent* events, size_t capacity) {
        size_t count = 0;
        const size_t watched = pollSet_.size() - 1;
        const size_t first = scanStart_;
        for (size_t step = 0; step < watched && count < capacity; ++step) {
            const size_t index = 1 + (first + step) % watched;
            const SHORT revents = pollSet_[index].revents;
            if (revents & POLLNVAL) {
                closedSockets_.push_back(int(pollSet_[index].fd));
                continue;
            }
            const int mask = conditionsOf(revents);
            if (mask == 0) continue;
            events[count++] = readinessEvent(int(pollSet_[index].fd), mask, generations_[index]);
            scanStart_ = (first + step + 1) % watched;
        }
        forgetClosedSockets();
        return count;
    }

    // A socket closed without being removed first: epoll forgets such a socket by itself, and so
    // does this set, instead of reporting it at every wait.
    void forgetClosedSockets() {
        for (int socketNum : closedSockets_) setInterest(socketNum, 0, 0);
        closedSockets_.clear();
    }

    void removeAt(size_t index) {
        indexOf_.erase(int(pollSet_[index].fd));
        const size_t last = pollSet_.size() - 1;
        if (index != last) {
            pollSet_[index] = pollSet_[last];
            generations_[index] = generations_[last];
            indexOf_[int(pollSet_[index].fd)] = index;
        }
        pollSet_.pop_back();
        generations_.pop_back();
    }

    void drainWakeUps() {
        wakePending_.store(false, std::memory_order_release);
        char marker[16];
        while (recv(wakeSocket_, marker, sizeof marker, 0) >= 0) {
        }
    }

    SOCKET wakeSocket_;
    std::atomic<bool> wakePending_{false};
    std::vector<WSAPOLLFD> pollSet_;           // index 0: the wake socket
    std::vector<uint32_t> generations_;        // parallel to pollSet_
    std::unordered_map<int, size_t> indexOf_;  // socket number -> index in pollSet_
    std::vector<int> closedSockets_;           // found closed during one scan
    size_t scanStart_ = 0;
};

}  // namespace

Readiness* Readiness::create() {
    if (!initializeSockets()) return nullptr;
    const SOCKET wakeSocket = openWakeSocket();
    if (wakeSocket == INVALID_SOCKET) return nullptr;
    return new WsaPollReadiness(wakeSocket);
}

}  // namespace platform
