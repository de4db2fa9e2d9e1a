// The socket routines: IPv4 socket set-up, buffer sizing, non-blocking mode and the datagram read
// and write that every other part of the server goes through. Failures set the environment's
// result message (which logs it) and answer -1, 0 or false.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/UsageEnvironment.hh"
#include "platform/Sockets.hh"

// An IPv4 address and port, both in network byte order.
struct SocketAddress {
    uint32_t address = 0;
    uint16_t port = 0;
};

// A UDP socket bound to port (network order; 0: any) on all interfaces, with SO_REUSEADDR set to
// the environment's reuse flag. -1 on failure, with the socket error in *error when given.
int setupDatagramSocket(UsageEnvironment& env, uint16_t port, int* error = nullptr);
// The same for TCP, optionally made non-blocking.
int setupStreamSocket(UsageEnvironment& env, uint16_t port, bool makeNonBlocking = true);

// While an object of this type lives, sockets set up on env do not reuse addresses.
class NoReuse {
public:
    explicit NoReuse(UsageEnvironment& env);
    ~NoReuse();
    NoReuse(const NoReuse&) = delete;
    NoReuse& operator=(const NoReuse&) = delete;

private:
    UsageEnvironment& env_;
};

bool makeSocketNonBlocking(int sock);
// Blocking mode; a timeout above 0 sets the socket's send timeout in milliseconds.
bool makeSocketBlocking(int sock, unsigned writeTimeoutInMilliseconds = 0);

unsigned getSendBufferSize(UsageEnvironment& env, int sock);
unsigned getReceiveBufferSize(UsageEnvironment& env, int sock);
// Grows the buffer toward requestedSize, halving the step on refusal; answers the size read back.
unsigned increaseSendBufferTo(UsageEnvironment& env, int sock, unsigned requestedSize);
unsigned increaseReceiveBufferTo(UsageEnvironment& env, int sock, unsigned requestedSize);

// The enlargement rule apart from the socket: offers requestedSize, and after each refusal
// (requested + current) / 2 in unsigned 32-bit arithmetic, while the offer exceeds currentSize.
// True with the first accepted offer in acceptedSize; false when every offer was refused.
using BufferSizeSetter = bool(void* context, unsigned size);
bool negotiateBufferSize(unsigned currentSize, unsigned requestedSize, BufferSizeSetter* trySetSize,
                         void* context, unsigned& acceptedSize);

// The socket's local port (network order), binding it to an ephemeral port first when unbound.
bool getSourcePort(UsageEnvironment& env, int sock, uint16_t& port);

// One datagram into buffer: its size, 0 when nothing was available (fromAddress then 0.0.0.0),
// -1 on error or an empty datagram.
int readSocket(UsageEnvironment& env, int sock, unsigned char* buffer, unsigned bufferSize,
               SocketAddress& fromAddress);
// Up to count datagrams at once (at most platform::kMaxDatagramBatch): how many were read, 0 when
// none was waiting, -1 on error. An empty datagram is one of size 0.
int readSocketBatch(UsageEnvironment& env, int sock, platform::ReceivedDatagram* datagrams, unsigned count);
// One datagram; true only when the system took all of it. The TTL form sets IP_MULTICAST_TTL first.
bool writeSocket(UsageEnvironment& env, int sock, uint32_t address, uint16_t portNum, uint8_t ttl,
                 const unsigned char* buffer, unsigned bufferSize);
bool writeSocket(UsageEnvironment& env, int sock, uint32_t address, uint16_t portNum,
                 const unsigned char* buffer, unsigned bufferSize);

// Closes a socket opened through these routines (a negative number is ignored).
void closeSocket(int sock);
// An unbound UDP socket held only to be closed when the process runs out of descriptors; -1 when
// there is none to be had.
int openSpareDescriptor();
// How many sockets these routines opened that are not closed yet, in the whole process.
size_t openSocketCount();

// Stream sockets, for the RTSP server's connections.
bool listenOnSocket(int sock, int backlog);
// The accepted socket, with the peer's address and Nagle's algorithm off; -1 on failure (the error
// is the last socket error).
int acceptConnection(int listeningSocket, SocketAddress& peer);
// Bytes read; 0 when nothing is available yet; -1 when the peer closed the connection or it failed.
int receiveStreamBytes(int sock, unsigned char* buffer, size_t capacity);
// One send call, never raising a broken-pipe signal; a short or failed send is not retried.
void sendStreamBytes(int sock, const char* data, size_t size);
// The socket's local IPv4 address in network byte order; 0 when it has none.
uint32_t localAddressOf(int sock);
// Dotted text of an address in network order, into a caller's buffer of at least 16 bytes.
const char* addressToText(uint32_t address, char* text);
