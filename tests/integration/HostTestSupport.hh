// Pieces shared by the tests of the host interface: reading the URL prefix that a start answers,
// finding the ports that the server can take, and making a session without publishing anything.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "RtspTestClient.hh"

namespace korvid::test {

// The port of an "rtsp://ADDRESS:PORT/" URL prefix; 0 for null or any other form.
inline uint16_t urlPrefixPort(const char* url) {
    if (url == nullptr) return 0;
    const std::string_view text(url);
    const size_t colon = text.rfind(':');
    // The colon must follow a non-empty address, and digits and a final slash must follow it.
    if (text.rfind("rtsp://", 0) != 0 || colon <= 7 || text.size() < colon + 3 || text.back() != '/')
        return 0;
    unsigned port = 0;
    for (char c : text.substr(colon + 1, text.size() - colon - 2)) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + unsigned(c - '0');
        if (port > 65535) return 0;
    }
    return uint16_t(port);
}

// A listening socket on 0.0.0.0:port, made as the server makes its listeners (SO_REUSEADDR), as any
// other server would hold the port; -1 when the port is taken. A closed connection that lingers in
// TIME_WAIT on the port takes it only if its own socket lacked SO_REUSEADDR (a client's, which
// blocks the server too; not an accepted one, which inherits its listener's).
inline int listenLikeTheServer(uint16_t port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(sock, 4) != 0) {
        if (sock >= 0) close(sock);
        return -1;
    }
    return sock;
}

// The first port from from on that the server could take now; 0 when none up to 65535 is.
inline uint16_t firstFreePort(uint16_t from) {
    for (unsigned port = from; port <= 65535; ++port) {
        const int sock = listenLikeTheServer(uint16_t(port));
        if (sock >= 0) {
            close(sock);
            return uint16_t(port);
        }
    }
    return 0;
}

// A SETUP without Session makes a session even though no stream is published (the answer is 404).
// True when the server answered so.
inline bool createUnboundSession(uint16_t port) {
    RtspTestClient client(port);
    const std::string setup =
        "SETUP rtsp://127.0.0.1:" + std::to_string(port) +
        "/s/t RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n";
    if (!client.send(setup)) return false;
    const auto response = client.readResponse();
    return response && response->statusLine().rfind("RTSP/1.0 404", 0) == 0;
}

}  // namespace korvid::test
