// The operating system's socket calls, for IPv4 only. Socket numbers are ints on both systems;
// addresses and ports are in network byte order throughout. A call that fails answers false or -1
// and leaves the reason in lastSocketError().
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
// A bind that failed for this port only (in use, or not ours to take), not for lack of a socket.
bool isPortUnavailable(int err);
// The process or the system has no descriptor (or buffer) left for a new socket.
bool isDescriptorShortage(int err);
// Errors that a datagram read treats as "nothing read": would-block, refused and unreachable
// reports of earlier sends, and 0.
bool isTransientReadError(int err);
// The system's text for err with trailing CR, LF, "." and NUL removed; false when it has none.
bool errorText(int err, char* out, size_t capacity);

enum class SocketKind { Datagram, Stream };
// A new socket that child processes do not inherit; -1 on failure.
int openSocket(SocketKind kind);
void closeSocket(int sock);
bool setNonBlocking(int sock, bool nonBlocking);
bool setSendTimeoutMs(int sock, unsigned milliseconds);
bool setReuseAddress(int sock, bool reuse);
// Turns off Nagle's algorithm on a stream socket.
bool setNoDelay(int sock);
bool bindTo(int sock, uint32_t address, uint16_t port);
// The bound local address and port; false when the socket has none.
bool localAddress(int sock, uint32_t& address, uint16_t& port);

enum class BufferKind { Send, Receive };
bool getBufferSize(int sock, BufferKind kind, unsigned& size);
bool setBufferSize(int sock, BufferKind kind, unsigned size);

bool setMulticastTtl(int sock, uint8_t ttl);
// Joins (or leaves) the multicast group on any interface.
bool setGroupMembership(int sock, uint32_t group, bool join);

// One datagram: its size (0 for an empty one), or -1.
int receiveFrom(int sock, unsigned char* buffer, unsigned capacity, uint32_t& address, uint16_t& port);
// Bytes sent, or -1; never raises a broken-pipe signal.
int sendTo(int sock, const unsigned char* bytes, unsigned size, uint32_t address, uint16_t port);

// One datagram of a batch read: where it goes, and what came.
struct ReceivedDatagram {
    unsigned char* buffer;
    unsigned capacity;  // a longer datagram is cut to this
    unsigned size;
    uint32_t address;  // the sender
    uint16_t port;     // the sender's port
    bool truncated;    // the datagram was longer than capacity
    // When the loop read it, on monotonicMicros' clock; set only where the loop reads datagrams
    // itself, which reads the clock once for all it read at one time.
    uint64_t arrivalMicros;
};
constexpr unsigned kMaxDatagramBatch = 64;
// Reads up to count (at most kMaxDatagramBatch) waiting datagrams in as few calls as the system
// allows, without blocking: how many were read, or -1 when none was because the read failed
// (lastSocketError tells why, would-block included).
int receiveDatagrams(int sock, ReceivedDatagram* datagrams, unsigned count);

// Datagrams the system has dropped on sock for want of buffer space since it was opened; 0 where
// the system does not say. Asked when it is reported, rather than carried with every datagram.
uint32_t socketDrops(int sock);

bool listenOn(int sock, int backlog);
// The longest queue of connections waiting to be accepted that the system allows (it may cap the
// value further itself).
int maxListenBacklog();
// The accepted socket, which child processes do not inherit, with the peer's address; -1 on
// failure. Either out pointer may be null.
int acceptConnection(int listeningSocket, uint32_t* address, uint16_t* port);
// Bytes received: 0 when the peer closed the connection, -1 on error (would-block included).
int receiveStream(int sock, unsigned char* buffer, size_t capacity);
// Bytes sent, or -1; never raises a broken-pipe signal.
int sendStream(int sock, const void* bytes, size_t size);

// Waits at most timeoutMs for the socket to become readable, resuming after signals.
bool waitReadable(int sock, int timeoutMs);

// The machine's host name; false when it has none.
bool hostName(char* out, size_t capacity);
// The IPv4 addresses of a name or a dotted address, at most capacity of them: how many.
size_t resolveIpv4(const char* name, uint32_t* addresses, size_t capacity);
// Dotted text of address into text (at least 16 bytes); empty on failure.
const char* addressToText(uint32_t address, char* text);

}  // namespace platform
