// A datagram socket whose writes never lose a datagram while the object lives: what the system
// does not take at once is queued and sent, oldest first, before any later datagram of the socket.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "net/Socket.hh"

class OutputSocket : public Socket {
public:
    // One datagram waiting in the queue. data points at the caller's bytes until the item is
    // queued, then at the item's own copy (ownsData), which is released with the item.
    struct SocketPendingWriteData {
        SocketPendingWriteData(uint32_t address, uint16_t portNum, uint8_t ttl, const unsigned char* data,
                               uint32_t size);
        SocketPendingWriteData(const SocketPendingWriteData&) = delete;
        SocketPendingWriteData& operator=(const SocketPendingWriteData&) = delete;

        // A queued item that holds a copy of item's bytes.
        static std::shared_ptr<SocketPendingWriteData> queuedCopyOf(const SocketPendingWriteData& item);

        uint32_t address;  // network order
        uint16_t portNum;  // network order
        uint8_t ttl;
        const unsigned char* data;
        uint32_t size;
        bool ownsData = false;

    private:
        std::unique_ptr<unsigned char[]> copy_;
    };

    // Sends every queued datagram (pausing 5 us after each) and then this one (once more after
    // 20 us if the first try fails). True when this datagram was handed to the system during the
    // call; false when it was queued, as it always is behind a queued datagram that still does not
    // go out. The caller's bytes are never kept.
    virtual bool sendDatagram(uint32_t address, uint16_t portNum, uint8_t ttl, const unsigned char* bytes,
                              uint32_t size);

    size_t pendingCount() const { return pendingQueue_.size(); }
    // The local port learnt after the first successful send, network order; 0 before.
    uint16_t sourcePort() const { return sourcePort_; }

protected:
    OutputSocket(UsageEnvironment& env, uint16_t port);

    // One system write of one datagram, setting the TTL option first when setTTL; true only when
    // the system took all of it. A seam for tests; the default is writeSocket.
    virtual bool writeDatagram(const SocketPendingWriteData& item, bool setTTL);

private:
    // Drains the queue; false when its front item still does not go out.
    bool sendQueuedData();
    // One attempt at one item, with the TTL option and the source port kept up to date.
    bool sendPendingData(const SocketPendingWriteData& item);
    void reportSourcePortFailure();

    uint16_t sourcePort_ = 0;
    // 256 matches no 8-bit TTL, so the first send always sets the option.
    uint32_t lastSentTTL_ = 256;
    std::deque<std::shared_ptr<SocketPendingWriteData>> pendingQueue_;
};
