/*
 * Wraps the system's stream-socket calls and reduces their outcomes to a descriptor, a byte count,
 * an address or a failure value. Addresses and ports are passed on in network byte order.
 */
#include "rtsp/TcpSocketCalls.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

bool listenOnSocket(int sock, int backlog) {
    return ::listen(sock, backlog) == 0;
}

int acceptConnection(int listeningSocket, SocketAddress& peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Close-on-exec is set within the call itself, so a program started from another thread cannot
    // inherit the socket in between.
    const int sock = ::accept4(listeningSocket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (sock < 0) return -1;
    // Replies and interleaved RTCP (receiver reports, clock pings) are small single writes; Nagle's
    // algorithm would hold them back behind unacknowledged data and skew the measured clock offset.
    const int noDelay = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    peer.address = address.sin_addr.s_addr;
    peer.port = address.sin_port;
    return sock;
}

int receiveStreamBytes(int sock, unsigned char* buffer, size_t capacity) {
    // recv returns 0 once the peer has closed its side, which ends in the -1 below; a 0 from this
    // function means try again later.
    const ssize_t count = ::recv(sock, buffer, capacity, 0);
    if (count > 0) return static_cast<int>(count);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

void sendStreamBytes(int sock, const char* data, size_t size) {
    (void)::send(sock, data, size, MSG_NOSIGNAL);
}

uint32_t localAddressOf(int sock) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.sin_family != AF_INET) return 0;
    return address.sin_addr.s_addr;
}
