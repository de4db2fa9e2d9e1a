// The readiness backend of the event loop (epoll here, WSAPoll on Windows): interest in sockets by
// condition mask, a wait that reports ready sockets in batches, and a wake-up that any thread can
// signal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Condition bits, the same values as the scheduler's SOCKET_READABLE, SOCKET_WRITABLE and
// SOCKET_EXCEPTION.
constexpr int kReadable = 2;
constexpr int kWritable = 4;
constexpr int kException = 8;

struct ReadyEvent {
    int socketNum;
    int conditionMask;    // kReadable | kWritable | kException
    uint32_t generation;  // the value passed when the interest was set
};

class Readiness {
public:
    // Null when the backend cannot be set up.
    static Readiness* create();
    virtual ~Readiness() = default;
    // Sets (or with mask 0 removes) the interest in a socket. A hang-up reports kReadable and
    // kWritable and a pending socket error all three bits, since the next call on the socket
    // fails at once. Removing a socket that was already closed succeeds.
    virtual bool setInterest(int socketNum, int conditionMask, uint32_t generation) = 0;
    // Waits at most timeoutMicros (negative: until something happens); fills at most capacity
    // events; answers their count. A wake-up returns with no event for it.
    virtual size_t wait(ReadyEvent* events, size_t capacity, int64_t timeoutMicros) = 0;
    // Safe from any thread: makes a current or the next wait return.
    virtual void wake() = 0;
};

}  // namespace platform
