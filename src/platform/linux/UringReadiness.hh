// Readiness through io_uring. Each socket with a datagram interest has a multishot receive armed
// in the ring, which reads its datagrams into a shared ring of buffers without a system call per
// socket; every other interest stays in an epoll set that the ring then watches, and the loop
// sleeps in the ring alone. Without a datagram interest the loop sleeps in epoll.
//
// A wait's time limit is a standing timeout request in the ring, moved only when a wait needs an
// earlier wake-up than the one armed: a time limit on every wait would set a timer and cancel it
// at every sleep, which costs more than the sleep where timers are virtual.
//
// The ring is set up by the first datagram interest, on the thread that sets it: the loop's. A
// ring signals every thread that used it when it goes, which should be none but the loop's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "platform/linux/EpollReadiness.hh"
#include "platform/linux/IoUring.hh"

namespace platform {

class UringReadiness : public Readiness {
public:
    // A receive that finds no buffer ends, and every busy socket then needs arming again: a few
    // hundred submissions for as many datagrams, which leaves a loop that fell behind once further
    // behind. So the buffers hold some 10 ms of a saturated loop's input (8192 x 2 KB), enough to
    // ride out a stall of the thread. bufferCount is a power of two.
    static constexpr unsigned kDefaultBufferCount = 8192;
    explicit UringReadiness(std::unique_ptr<EpollReadiness> epoll,
                            unsigned bufferCount = kDefaultBufferCount);
    ~UringReadiness() override = default;
    UringReadiness(const UringReadiness&) = delete;
    UringReadiness& operator=(const UringReadiness&) = delete;

    bool setInterest(int socketNum, int conditionMask, uint32_t generation) override;
    size_t wait(ReadyEvent* events, size_t capacity, int64_t timeoutMicros) override;
    void wake() override { epoll_->wake(); }
    bool setDatagramInterest(int socketNum, uint32_t generation) override;
    void release(const ReadyEvent* events, size_t count) override;

private:
    struct Subscription {
        uint32_t generation = 0;
        bool active = false;
    };

    // False where the kernel has no ring that receives datagrams, then and from then on.
    bool ensureRing();
    void watchEpoll();
    void unwatchEpoll();
    void endSubscription(Subscription& subscription);
    void cancelNow(uint64_t target);
    void armReceive(uint64_t userData);
    void armEndedReceives();
    void cancelReceive(int socketNum);
    // Makes sure that the ring wakes the loop by deadlineMicros (monotonicMicros' clock), at the
    // latest; false when the submission queue has no room for it.
    bool wakeBy(uint64_t deadlineMicros);
    size_t takeCompletions(ReadyEvent* events, size_t capacity, uint64_t nowMicros);
    // The event for a datagram in buffer bufferId that filled bytes of it; false when it was cut
    // off before its header.
    bool datagramEvent(uint64_t userData, unsigned bufferId, int bytes, ReadyEvent& event) const;
    void receiveEnded(uint64_t userData, int result);

    std::unique_ptr<EpollReadiness> epoll_;
    const unsigned bufferCount_;
    std::unique_ptr<IoUring> ring_;
    bool ringRefused_ = false;
    std::vector<Subscription> subscriptions_;  // indexed by socket number
    std::vector<uint64_t> endedReceives_;      // to arm again at the next wait
    std::vector<uint64_t> arming_;
    msghdr receiveTemplate_{};
    sockaddr_in nameSpace_{};
    size_t activeSubscriptions_ = 0;
    bool epollWatched_ = false;
    uint32_t watchSerial_ = 0;
    uint64_t armedDeadlineMicros_ = 0;  // 0: no timeout armed
    __kernel_timespec deadline_{};      // read by the kernel when the timeout is submitted
    // The epoll set may hold ready sockets: level-triggered ones stay ready until handled, which
    // the ring's watch does not report again.
    bool epollPending_ = true;
};

}  // namespace platform
