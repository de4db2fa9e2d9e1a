// The readiness backend of the event loop (io_uring over epoll or epoll alone on Linux, WSAPoll on
// Windows): interest in sockets by condition mask, a wait that reports ready sockets in batches, and
// a wake-up that any thread can signal. Where the backend can, it also reads a socket's datagrams
// itself and reports each one with its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/Sockets.hh"

namespace platform {

// Condition bits, the same values as the scheduler's SOCKET_READABLE, SOCKET_WRITABLE and
// SOCKET_EXCEPTION.
constexpr int kReadable = 2;
constexpr int kWritable = 4;
constexpr int kException = 8;

// The longest datagram that a datagram interest reads whole; a longer one comes cut to this.
constexpr unsigned kDatagramInterestCapacity = 2032;

struct ReadyEvent {
    int socketNum;
    int conditionMask;    // kReadable | kWritable | kException
    uint32_t generation;  // the value passed when the interest was set
    // With a datagram interest: the datagram that came, whose buffer stays valid until the event
    // is released; otherwise its buffer is null.
    ReceivedDatagram datagram;
    unsigned bufferId;
};
// Trivial, so that the loop's batch of events costs nothing to set up: a backend writes each event
// it reports whole, as readinessEvent does.
static_assert(std::is_trivially_default_constructible_v<ReadyEvent>, "events are filled, not constructed");

// An event of plain readiness, with no datagram.
inline ReadyEvent readinessEvent(int socketNum, int conditionMask, uint32_t generation) {
    return ReadyEvent{socketNum, conditionMask, generation, ReceivedDatagram{}, 0};
}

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

    // From now on each datagram that socketNum receives is read by the backend and reported as an
    // event of its own (kReadable, with the datagram), until setInterest replaces or removes the
    // interest. False where the backend cannot, and then nothing changed.
    virtual bool setDatagramInterest(int /*socketNum*/, uint32_t /*generation*/) { return false; }
    // Gives the buffers of a wait's datagram events back once they were handled; the events of a
    // wait nested in a handler may be released before those of the wait around it.
    virtual void release(const ReadyEvent* /*events*/, size_t /*count*/) {}
};

}  // namespace platform
