// Socket calls that differ between Winsock and BSD sockets. Socket numbers are ints on both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Starts the socket library once per process (Winsock 2.2, then 1.1); true where none is needed.
bool initializeSockets();
// The calling thread's last socket error.
int lastSocketError();
// Would-block (10035 on Windows, EWOULDBLOCK/EAGAIN here).
bool isWouldBlock(int err);
// Errors that a datagram read treats as "nothing read": would-block, 111, 113 and 0.
bool isTransientReadError(int err);
// The system's text for err with trailing CR, LF, "." and NUL removed; false when it has none.
bool errorText(int err, char* out, size_t capacity);
void closeSocket(int sock);
bool setNonBlocking(int sock, bool nonBlocking);
bool setSendTimeoutMs(int sock, unsigned milliseconds);

// One datagram of a batch read: where it goes, and what came.
struct ReceivedDatagram {
    unsigned char* buffer;
    unsigned capacity;  // a longer datagram is cut to this
    unsigned size;
    uint32_t address;  // the sender, network order
    uint16_t port;     // the sender's port, network order
    bool truncated;    // the datagram was longer than capacity
};
constexpr unsigned kMaxDatagramBatch = 64;
// Reads up to count (at most kMaxDatagramBatch) waiting datagrams in as few calls as the system
// allows, without blocking: how many were read, or -1 when none was because the read failed
// (lastSocketError tells why, would-block included).
int receiveDatagrams(int sock, ReceivedDatagram* datagrams, unsigned count);

}  // namespace platform
