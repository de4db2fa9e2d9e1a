/*
 * Ties a UDP socket to an object's lifetime and keeps a process-wide bitmap of the fixed ports
 * such objects hold. The constructor sets a port's bit once the socket is open and close clears
 * it. Sockets opened on port 0 stay out of the map.
 */
#include "net/Socket.hh"

#include <atomic>

#include "core/ByteOrder.hh"

namespace {

// The UDP ports that our own open sockets are bound to, one bit each (host byte order).
std::atomic<uint64_t> portsHeld[65536 / 64];

void markPort(uint16_t networkOrderPort, bool held) {
    const uint16_t port = networkToHost16(networkOrderPort);
    // Port 5004 is bit 12 of word 78, as 78 * 64 + 12 = 5004.
    const uint64_t bit = uint64_t(1) << (port % 64);
    if (held) {
        portsHeld[port / 64].fetch_or(bit, std::memory_order_relaxed);
    } else {
        portsHeld[port / 64].fetch_and(~bit, std::memory_order_relaxed);
    }
}

}  // namespace

Socket::Socket(UsageEnvironment& env, uint16_t port)
    : env_(env), socketNum_(setupDatagramSocket(env, port, &openError_)), port_(port) {
    if (socketNum_ >= 0 && port_ != 0) markPort(port_, true);
}

Socket::~Socket() {
    close();
}

void Socket::close() {
    // The destructor calls this again after an explicit close; by then the system may have given
    // the same number to another socket.
    if (socketNum_ < 0) return;
    closeSocket(socketNum_);
    socketNum_ = -1;
    if (port_ != 0) markPort(port_, false);
}

bool Socket::isPortHeldByUs(uint16_t networkOrderPort) {
    const uint16_t port = networkToHost16(networkOrderPort);
    return (portsHeld[port / 64].load(std::memory_order_relaxed) >> (port % 64)) & 1;
}
