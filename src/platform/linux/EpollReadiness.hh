// Level-triggered epoll with an eventfd for cross-thread wake-ups. Each registration carries its
// socket number and generation in the event data, so that the scheduler can tell a live
// registration from one that was replaced while events were in flight.
#pragma once

#include <sys/epoll.h>

#include "platform/Readiness.hh"

namespace platform {

class EpollReadiness : public Readiness {
public:
    // Null when the system refuses an epoll set or an eventfd.
    static EpollReadiness* create();
    ~EpollReadiness() override;
    EpollReadiness(const EpollReadiness&) = delete;
    EpollReadiness& operator=(const EpollReadiness&) = delete;

    bool setInterest(int socketNum, int conditionMask, uint32_t generation) override;
    size_t wait(ReadyEvent* events, size_t capacity, int64_t timeoutMicros) override;
    void wake() override;

    // The epoll set itself, readable while any of its sockets is ready.
    int descriptor() const { return epollFd_; }

private:
    static constexpr size_t kMaxBatch = 256;

    EpollReadiness(int epollFd, int wakeFd);
    void drainWakeUps();

    int epollFd_;
    int wakeFd_;
    epoll_event batch_[kMaxBatch];
};

}  // namespace platform
