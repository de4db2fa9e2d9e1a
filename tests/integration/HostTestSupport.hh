// Pieces shared by the tests of the host interface: reading the URL prefix that a start answers,
// and making a session without publishing anything.
#pragma once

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
