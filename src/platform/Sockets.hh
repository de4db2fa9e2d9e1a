// Socket calls that differ between Winsock and BSD sockets. Socket numbers are ints on both.
#pragma once

#include <cstddef>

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

}  // namespace platform
