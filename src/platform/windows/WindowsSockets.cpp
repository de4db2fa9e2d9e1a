// Winsock 2 calls and the WSAGetLastError numbering. Winsock sockets are handles; they are passed
// around as ints, which holds because handle values stay far below 2^31.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstring>

#include "platform/Sockets.hh"

namespace platform {

namespace {

SOCKET handleOf(int sock) {
    return SOCKET(sock);
}

int numberOf(SOCKET handle) {
    if (handle == INVALID_SOCKET) return -1;
    if (handle > SOCKET(INT_MAX)) {
        closesocket(handle);
        WSASetLastError(WSAEMFILE);
        return -1;
    }
    return int(handle);
}

// Sizes beyond what one Winsock call takes are cut; the caller sees a short count.
int callSize(size_t size) {
    return size > size_t(INT_MAX) ? INT_MAX : int(size);
}

bool startWinsock(WORD version) {
    WSADATA data;
    const int result = WSAStartup(version, &data);
    if (result != 0) {
        // WSAStartup reports its failure in its result; keep it where lastSocketError looks.
        WSASetLastError(result);
        return false;
    }
    if (data.wVersion == version) return true;
    WSACleanup();
    WSASetLastError(WSAVERNOTSUPPORTED);
    return false;
}

bool isTrailingJunk(char c) {
    return c == '\r' || c == '\n' || c == '.' || c == '\0';
}

sockaddr_in ipv4Address(uint32_t address, uint16_t port) {
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = address;
    name.sin_port = port;
    return name;
}

int bufferOption(BufferKind kind) {
    return kind == BufferKind::Send ? SO_SNDBUF : SO_RCVBUF;
}

template <class Value>
bool setOption(int sock, int level, int option, const Value& value) {
    return setsockopt(handleOf(sock), level, option, reinterpret_cast<const char*>(&value), sizeof value) ==
           0;
}

bool disableInheritance(SOCKET handle) {
    return SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0) != 0;
}

// WSA_FLAG_NO_HANDLE_INHERIT needs Windows 7 SP1; without it the handle is made uninheritable
// after the fact. WSA_FLAG_OVERLAPPED keeps the sockets what socket() would make.
SOCKET newUninheritableSocket(int type, int protocol) {
    SOCKET handle =
        WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle != INVALID_SOCKET || WSAGetLastError() != WSAEINVAL) return handle;
    handle = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (handle != INVALID_SOCKET) disableInheritance(handle);
    return handle;
}

// A datagram longer than the buffer fails with WSAEMSGSIZE, yet its first capacity bytes and its
// source have been stored.
int receiveOne(int sock, unsigned char* buffer, unsigned capacity, sockaddr_in& source, bool& truncated) {
    int length = sizeof source;
    const int received = recvfrom(handleOf(sock), reinterpret_cast<char*>(buffer), callSize(capacity), 0,
                                  reinterpret_cast<sockaddr*>(&source), &length);
    truncated = received == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE;
    if (truncated) return callSize(capacity);
    if (received == SOCKET_ERROR || length < int(sizeof source)) source = sockaddr_in{};
    return received == SOCKET_ERROR ? -1 : received;
}

// Errors that stand for an ICMP report about an earlier send, not for anything on this socket's
// input: Windows delivers port unreachable as WSAECONNRESET and TTL expiry as WSAENETRESET.
bool isEarlierSendReport(int err) {
    return err == WSAECONNRESET || err == WSAENETRESET;
}

}  // namespace

bool initializeSockets() {
    static const bool started = startWinsock(MAKEWORD(2, 2)) || startWinsock(MAKEWORD(1, 1));
    return started;
}

int lastSocketError() {
    return WSAGetLastError();
}

bool isWouldBlock(int err) {
    return err == WSAEWOULDBLOCK;
}

bool isPortUnavailable(int err) {
    return err == WSAEADDRINUSE || err == WSAEACCES;
}

bool isDescriptorShortage(int err) {
    return err == WSAEMFILE || err == WSAENOBUFS;
}

bool isTransientReadError(int err) {
    return isWouldBlock(err) || isEarlierSendReport(err) || err == 0;
}

bool errorText(int err, char* out, size_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    char buffer[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  DWORD(err), 0, buffer, sizeof buffer, nullptr);
    while (length > 0 && isTrailingJunk(buffer[length - 1])) --length;
    if (length >= capacity) length = DWORD(capacity - 1);
    std::memcpy(out, buffer, length);
    out[length] = '\0';
    return length > 0;
}

int openSocket(SocketKind kind) {
    const bool datagram = kind == SocketKind::Datagram;
    return numberOf(
        newUninheritableSocket(datagram ? SOCK_DGRAM : SOCK_STREAM, datagram ? IPPROTO_UDP : IPPROTO_TCP));
}

void closeSocket(int sock) {
    if (sock >= 0) closesocket(handleOf(sock));
}

bool setNonBlocking(int sock, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    return ioctlsocket(handleOf(sock), FIONBIO, &mode) == 0;
}

bool setSendTimeoutMs(int sock, unsigned milliseconds) {
    return setOption(sock, SOL_SOCKET, SO_SNDTIMEO, DWORD(milliseconds));
}

// Windows' SO_REUSEADDR would let a socket take a port that another socket is actively bound to (a
// second server could steal the RTSP port). Its default already refuses that and, unlike Linux,
// does not refuse a port whose old connections linger in TIME_WAIT: what address reuse gives on
// Linux, without the option.
bool setReuseAddress(int /*sock*/, bool /*reuse*/) {
    return true;
}

bool setNoDelay(int sock) {
    return setOption(sock, IPPROTO_TCP, TCP_NODELAY, BOOL(TRUE));
}

bool bindTo(int sock, uint32_t address, uint16_t port) {
    const sockaddr_in name = ipv4Address(address, port);
    return bind(handleOf(sock), reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0;
}

bool localAddress(int sock, uint32_t& address, uint16_t& port) {
    sockaddr_in name{};
    int length = sizeof name;
    if (getsockname(handleOf(sock), reinterpret_cast<sockaddr*>(&name), &length) != 0) {
        // Windows refuses getsockname on a socket that is not bound yet, where POSIX systems answer
        // address 0 and port 0.
        if (WSAGetLastError() != WSAEINVAL) return false;
        address = 0;
        port = 0;
        return true;
    }
    if (name.sin_family != AF_INET) return false;
    address = name.sin_addr.s_addr;
    port = name.sin_port;
    return true;
}

bool getBufferSize(int sock, BufferKind kind, unsigned& size) {
    int value = 0;
    int length = sizeof value;
    if (getsockopt(handleOf(sock), SOL_SOCKET, bufferOption(kind), reinterpret_cast<char*>(&value),
                   &length) != 0) {
        return false;
    }
    size = unsigned(value);
    return true;
}

bool setBufferSize(int sock, BufferKind kind, unsigned size) {
    return setOption(sock, SOL_SOCKET, bufferOption(kind), int(size));
}

bool setMulticastTtl(int sock, uint8_t ttl) {
    return setOption(sock, IPPROTO_IP, IP_MULTICAST_TTL, DWORD(ttl));
}

bool setGroupMembership(int sock, uint32_t group, bool join) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = group;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    return setOption(sock, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, membership);
}

int receiveFrom(int sock, unsigned char* buffer, unsigned capacity, uint32_t& address, uint16_t& port) {
    sockaddr_in source{};
    bool truncated = false;
    const int received = receiveOne(sock, buffer, capacity, source, truncated);
    if (received < 0) return -1;
    address = source.sin_addr.s_addr;
    port = source.sin_port;
    return received;
}

int sendTo(int sock, const unsigned char* bytes, unsigned size, uint32_t address, uint16_t port) {
    const sockaddr_in destination = ipv4Address(address, port);
    return sendto(handleOf(sock), reinterpret_cast<const char*>(bytes), callSize(size), 0,
                  reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

// Windows has no recvmmsg and no per-call MSG_DONTWAIT: this is one recvfrom per datagram, and it
// does not block only because the sockets read in batches are non-blocking. An ICMP report of an
// earlier send is no datagram and is passed over.
int receiveDatagrams(int sock, ReceivedDatagram* datagrams, unsigned count) {
    if (count > kMaxDatagramBatch) count = kMaxDatagramBatch;
    unsigned received = 0;
    int lastError = 0;
    for (unsigned attempt = 0; attempt < count && received < count; ++attempt) {
        ReceivedDatagram& datagram = datagrams[received];
        sockaddr_in source{};
        const int size = receiveOne(sock, datagram.buffer, datagram.capacity, source, datagram.truncated);
        if (size < 0) {
            lastError = WSAGetLastError();
            if (isEarlierSendReport(lastError)) continue;
            break;
        }
        datagram.size = unsigned(size);
        datagram.address = source.sin_addr.s_addr;
        datagram.port = source.sin_port;
        ++received;
    }
    if (received > 0) return int(received);
    WSASetLastError(lastError);
    return -1;
}

// Windows keeps no count of the datagrams it drops on a socket.
uint32_t socketDrops(int) {
    return 0;
}

bool listenOn(int sock, int backlog) {
    return listen(handleOf(sock), backlog) == 0;
}

int maxListenBacklog() {
    return SOMAXCONN;
}

int acceptConnection(int listeningSocket, uint32_t* address, uint16_t* port) {
    sockaddr_in peer{};
    int length = sizeof peer;
    const SOCKET handle = accept(handleOf(listeningSocket), reinterpret_cast<sockaddr*>(&peer), &length);
    if (handle == INVALID_SOCKET) return -1;
    // An accepted socket is a new handle; whether it takes over the listener's no-inherit flag is
    // not documented, so it is cleared here.
    disableInheritance(handle);
    const int sock = numberOf(handle);
    if (sock < 0) return -1;
    if (address != nullptr) *address = peer.sin_addr.s_addr;
    if (port != nullptr) *port = peer.sin_port;
    return sock;
}

int receiveStream(int sock, unsigned char* buffer, size_t capacity) {
    return recv(handleOf(sock), reinterpret_cast<char*>(buffer), callSize(capacity), 0);
}

// Windows raises no signal for a write to a closed connection, so no flag is needed.
int sendStream(int sock, const void* bytes, size_t size) {
    return send(handleOf(sock), static_cast<const char*>(bytes), callSize(size), 0);
}

bool waitReadable(int sock, int timeoutMs) {
    WSAPOLLFD watched{};
    watched.fd = handleOf(sock);
    watched.events = POLLRDNORM;
    return WSAPoll(&watched, 1, timeoutMs) > 0;
}

bool hostName(char* out, size_t capacity) {
    if (capacity == 0 || !initializeSockets()) return false;
    if (gethostname(out, callSize(capacity - 1)) != 0) return false;
    out[capacity - 1] = '\0';
    return out[0] != '\0';
}

size_t resolveIpv4(const char* name, uint32_t* addresses, size_t capacity) {
    in_addr dotted{};
    if (inet_pton(AF_INET, name, &dotted) == 1) {
        if (capacity == 0) return 0;
        addresses[0] = dotted.s_addr;
        return 1;
    }
    if (!initializeSockets()) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &results) != 0) return 0;
    size_t count = 0;
    for (addrinfo* result = results; result != nullptr && count < capacity; result = result->ai_next) {
        addresses[count++] = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    }
    freeaddrinfo(results);
    return count;
}

const char* addressToText(uint32_t address, char* text) {
    in_addr inAddress{};
    inAddress.s_addr = address;
    if (inet_ntop(AF_INET, &inAddress, text, INET_ADDRSTRLEN) == nullptr) text[0] = '\0';
    return text;
}

}  // namespace platform
