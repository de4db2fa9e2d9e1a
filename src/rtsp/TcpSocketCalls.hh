// The stream-socket calls that the RTSP server makes beyond the socket routines: listen, accept, the
// request read, the response write and the local address of a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/SocketRoutines.hh"

bool listenOnSocket(int sock, int backlog);
// The accepted socket, with the peer's address; -1 on failure (the error is the last socket error).
int acceptConnection(int listeningSocket, SocketAddress& peer);
// Bytes read; 0 when nothing is available yet; -1 when the peer closed the connection or it failed.
int receiveStreamBytes(int sock, unsigned char* buffer, size_t capacity);
// One send call, never raising a broken-pipe signal; a short or failed send is not retried.
void sendStreamBytes(int sock, const char* data, size_t size);
// The socket's local IPv4 address in network byte order; 0 when it has none.
uint32_t localAddressOf(int sock);

inline uint16_t hostToNetworkOrder16(uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value)};
    uint16_t result;
    std::memcpy(&result, bytes, sizeof result);
    return result;
}

inline uint16_t networkToHostOrder16(uint16_t value) {
    unsigned char bytes[2];
    std::memcpy(bytes, &value, sizeof bytes);
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}
