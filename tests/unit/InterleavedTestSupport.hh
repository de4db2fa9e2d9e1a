// Shared pieces of the interleaved-transport tests: the bytes of frames and streams, a socket pair
// standing for an RTSP connection, an owner that reads its RTPInterface the way an RTP source does,
// a recorder of the request bytes handed back, and a loop runner that waits for an event with a
// deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BasicTaskScheduler.hh"
#include "core/Medium.hh"
#include "transport/RTPInterface.hh"

namespace interleavedtest {

using Bytes = std::vector<unsigned char>;

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// "$", channel, 16-bit big-endian length, payload.
inline Bytes frame(uint8_t channel, const Bytes& payload) {
    Bytes framed = {'$', channel, static_cast<unsigned char>(payload.size() >> 8),
                    static_cast<unsigned char>(payload.size())};
    return framed + payload;
}

inline Bytes patternOf(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    return bytes;
}

// Runs loop steps until done() holds; false when the deadline passed first.
template <typename Condition>
bool runUntil(TaskScheduler& scheduler, Condition done, int timeoutMillis = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        scheduler.SingleStep(1000);
    }
    return true;
}

inline size_t registeredSockets(UsageEnvironment& env) {
    return static_cast<BasicTaskScheduler&>(env.taskScheduler()).registeredSocketCount();
}

inline bool isNonBlocking(int sock) {
    return (fcntl(sock, F_GETFL) & O_NONBLOCK) != 0;
}

// A connected stream pair: server() is the server's end of the RTSP connection (non-blocking, as
// the server keeps it), peer() the publisher's (blocking).
class SocketPair {
public:
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) ends_[0] = ends_[1] = -1;
        if (ends_[0] >= 0) fcntl(ends_[0], F_SETFL, fcntl(ends_[0], F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair() {
        for (int end : ends_) {
            if (end >= 0) ::close(end);
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    int server() const { return ends_[0]; }
    int peer() const { return ends_[1]; }

    bool sendFromPeer(const Bytes& bytes) const {
        return ::send(ends_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    void closePeer() {
        ::close(ends_[1]);
        ends_[1] = -1;
    }
    // Everything the peer can read now, without waiting.
    Bytes drainAtPeer() const {
        Bytes received;
        unsigned char chunk[4096];
        for (;;) {
            ssize_t count = ::recv(ends_[1], chunk, sizeof chunk, MSG_DONTWAIT);
            if (count <= 0) return received;
            received.insert(received.end(), chunk, chunk + count);
        }
    }

private:
    int ends_[2];
};

// The bytes an interleaved reader hands back, in order, signals included.
struct RequestByteRecorder {
    Bytes bytes;
    std::function<void(uint8_t)> onByte;

    static void handle(void* recorder, uint8_t byte) {
        auto* self = static_cast<RequestByteRecorder*>(recorder);
        self->bytes.push_back(byte);
        if (self->onByte) self->onByte(byte);
    }
};

// An owner of one RTPInterface that, like an RTP source, reads one packet each time its read
// handler runs into a buffer of fixed capacity, joining the parts of an incomplete frame.
class InterfaceOwner : public Medium {
public:
    struct Read {
        bool success;
        Bytes bytes;
        bool incomplete;
        int tcpSocket;
        uint8_t channel;
        SocketAddress from;
    };

    InterfaceOwner(UsageEnvironment& env, Groupsock* datagramSocket, unsigned capacity = 2000)
        : Medium(env), interface_(std::make_unique<RTPInterface>(this, datagramSocket)), buffer_(capacity) {}

    RTPInterface& rtpInterface() { return *interface_; }
    void startReading() { interface_->startReading(readHandler); }
    void destroyInterface() { interface_.reset(); }

    std::vector<Read> reads;
    std::vector<Bytes> packets;
    std::function<void(InterfaceOwner&)> afterPacket;

private:
    static void readHandler(void* owner, int /*conditionMask*/) {
        static_cast<InterfaceOwner*>(static_cast<Medium*>(owner))->readOnePacket();
    }

    void readOnePacket() {
        Read read{false, {}, false, -2, 0, {}};
        unsigned bytesRead = 0;
        read.success = interface_->readPacket(buffer_.data(), unsigned(buffer_.size()), bytesRead, read.from,
                                              read.tcpSocket, read.channel, read.incomplete);
        read.bytes.assign(buffer_.begin(), buffer_.begin() + bytesRead);
        reads.push_back(read);
        if (!read.success) return;
        partial_ = partial_ + read.bytes;
        if (read.incomplete || partial_.empty()) return;
        packets.push_back(partial_);
        partial_.clear();
        if (afterPacket) afterPacket(*this);
    }

    std::unique_ptr<RTPInterface> interface_;
    Bytes buffer_;
    Bytes partial_;
};

struct OwnerCloser {
    void operator()(InterfaceOwner* owner) const { Medium::close(owner); }
};
using OwnerPtr = std::unique_ptr<InterfaceOwner, OwnerCloser>;

inline OwnerPtr makeOwner(UsageEnvironment& env, Groupsock* datagramSocket, unsigned capacity = 2000) {
    return OwnerPtr(new InterfaceOwner(env, datagramSocket, capacity));
}

}  // namespace interleavedtest
