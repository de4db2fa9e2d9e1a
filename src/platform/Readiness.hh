// The readiness backend of the event loop (epoll here, WSAPoll on Windows): interest in sockets by
// condition mask, a wait that reports ready sockets in batches, and a wake-up that any thread can
// signal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct ReadyEvent {
    int socketNum;
    int conditionMask;  // SOCKET_READABLE | SOCKET_WRITABLE | SOCKET_EXCEPTION
    uint32_t generation;  // the value passed when the interest was set
};

class Readiness {
public:
    static Readiness* create();
    virtual ~Readiness() = default;
    // Sets (or with mask 0 removes) the interest in a socket.
    virtual bool setInterest(int socketNum, int conditionMask, uint32_t generation) = 0;
    // Waits at most timeoutMicros; fills at most capacity events; answers their count.
    virtual size_t wait(ReadyEvent* events, size_t capacity, int64_t timeoutMicros) = 0;
    // Safe from any thread: makes a current or the next wait return.
    virtual void wake() = 0;
};

}  // namespace platform
