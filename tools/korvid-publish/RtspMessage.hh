// The text side of the RTSP client: the rtsp:// URL, the split of what the server sends into RTSP
// responses and interleaved "$" frames (RFC 2326, 10.12), and the header values that a publisher
// reads from the replies (Session, Transport, MeasureAddress).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "WireBytes.hh"

namespace publish {

constexpr size_t kMaxResponseHeaderBytes = 16384;
constexpr size_t kMaxResponseBodyBytes = 65536;
constexpr size_t kInterleavedPrefixSize = 4;
constexpr size_t kMaxInterleavedPacketSize = 65535;

// The "$", channel and 16-bit length that precede a packet of size bytes (at most
// kMaxInterleavedPacketSize) on the RTSP connection.
inline void storeInterleavedPrefix(uint8_t* out, uint8_t channel, size_t size) {
    out[0] = '$';
    out[1] = channel;
    storeBigEndian16(out + 2, uint16_t(size));
}

inline char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

inline bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

inline std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A decimal number of at most max; false for anything else, including an empty text.
inline bool parseDecimal(std::string_view text, uint32_t max, uint32_t& value) {
    if (text.empty()) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + uint64_t(c - '0');
        if (result > max) return false;
    }
    value = uint32_t(result);
    return true;
}

struct RtspUrl {
    std::string host;
    uint16_t port = 554;
    std::string path;  // after the "/" that ends the host part; empty only when no path is needed
};

// "rtsp://HOST[:PORT]/PATH". False for another scheme, an empty host, a port that is not a number
// from 1 to 65535, or, when needsPath, no path ("rtsp://HOST[:PORT][/]" names the server itself).
inline bool parseRtspUrl(std::string_view url, RtspUrl& out, bool needsPath = true) {
    constexpr std::string_view kScheme = "rtsp://";
    if (url.size() < kScheme.size() || !equalsNoCase(url.substr(0, kScheme.size()), kScheme)) return false;
    url.remove_prefix(kScheme.size());
    const size_t slash = url.find('/');
    const bool hasPath = slash != std::string_view::npos && slash + 1 < url.size();
    if (needsPath && !hasPath) return false;
    std::string_view authority = url.substr(0, slash);
    out.path = hasPath ? std::string(url.substr(slash + 1)) : std::string();
    out.port = 554;
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        uint32_t port;
        if (!parseDecimal(authority.substr(colon + 1), 65535, port) || port == 0) return false;
        out.port = uint16_t(port);
        authority = authority.substr(0, colon);
    }
    out.host = std::string(authority);
    return !out.host.empty();
}

struct RtspResponse {
    int status = 0;  // 0 when the status line has no code
    std::string statusLine;
    std::string headerBlock;  // the lines after the status line
    std::string body;

    // The value of the first header of that name (any case), without surrounding blanks; empty
    // when there is none.
    std::string header(std::string_view name) const {
        std::string_view rest = headerBlock;
        while (!rest.empty()) {
            const size_t lineEnd = rest.find("\r\n");
            const std::string_view line = rest.substr(0, lineEnd);
            rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
            const size_t colon = line.find(':');
            if (colon != std::string_view::npos && equalsNoCase(trimBlanks(line.substr(0, colon)), name)) {
                return std::string(trimBlanks(line.substr(colon + 1)));
            }
        }
        return {};
    }
};

enum class PieceKind {
    Incomplete,        // more bytes are needed to tell
    InterleavedFrame,  // "$", channel, 16-bit length, packet
    Response,          // an RTSP response with its body
    StrayByte,         // a byte that starts neither; skip it
    Invalid            // a response head or body beyond the limits: the stream cannot be followed
};

struct StreamPiece {
    PieceKind kind = PieceKind::Incomplete;
    size_t length = 0;  // bytes the piece takes from the stream
    uint8_t channel = 0;
    const uint8_t* payload = nullptr;  // the frame's packet, inside the given bytes
    size_t payloadSize = 0;
};

// Fills response from a complete head (status line and header lines, without the blank line).
inline void parseResponseHead(std::string_view head, RtspResponse& response) {
    const size_t lineEnd = head.find("\r\n");
    response.statusLine = std::string(head.substr(0, lineEnd));
    response.headerBlock =
        lineEnd == std::string_view::npos ? std::string() : std::string(head.substr(lineEnd + 2));
    response.status = 0;
    const size_t blank = response.statusLine.find(' ');
    if (blank != std::string::npos) {
        uint32_t code;
        const std::string_view rest = std::string_view(response.statusLine).substr(blank + 1);
        if (parseDecimal(rest.substr(0, rest.find(' ')), 999, code)) response.status = int(code);
    }
}

// Classifies the bytes at the start of what the server has sent (size may be 0). For a response,
// response receives it; a frame's payload points into data.
inline StreamPiece nextStreamPiece(const uint8_t* data, size_t size, RtspResponse& response) {
    StreamPiece piece;
    if (size == 0) return piece;
    if (data[0] == '$') {
        if (size < 4) return piece;
        const size_t payloadSize = loadBigEndian16(data + 2);
        if (size < 4 + payloadSize) return piece;
        piece.kind = PieceKind::InterleavedFrame;
        piece.length = 4 + payloadSize;
        piece.channel = data[1];
        piece.payload = data + 4;
        piece.payloadSize = payloadSize;
        return piece;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kVersion = "RTSP/";
    if (text.substr(0, kVersion.size()) != kVersion.substr(0, std::min(size, kVersion.size()))) {
        piece.kind = PieceKind::StrayByte;
        piece.length = 1;
        return piece;
    }
    const size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        if (size >= kMaxResponseHeaderBytes) piece.kind = PieceKind::Invalid;
        return piece;
    }
    if (headEnd + 4 > kMaxResponseHeaderBytes) {
        piece.kind = PieceKind::Invalid;
        return piece;
    }
    parseResponseHead(text.substr(0, headEnd), response);
    uint32_t bodySize = 0;
    const std::string lengthText = response.header("Content-Length");
    if (!lengthText.empty() && !parseDecimal(lengthText, kMaxResponseBodyBytes, bodySize)) {
        piece.kind = PieceKind::Invalid;
        return piece;
    }
    if (size - (headEnd + 4) < bodySize) return piece;
    response.body = std::string(text.substr(headEnd + 4, bodySize));
    piece.kind = PieceKind::Response;
    piece.length = headEnd + 4 + bodySize;
    return piece;
}

struct SessionHeader {
    std::string id;
    uint32_t timeoutSeconds = 0;  // 0 when the server names none
};

// "ID[;timeout=N]"
inline SessionHeader parseSessionHeader(std::string_view value) {
    SessionHeader session;
    const size_t semicolon = value.find(';');
    session.id = std::string(trimBlanks(value.substr(0, semicolon)));
    if (semicolon == std::string_view::npos) return session;
    const std::string_view parameter = trimBlanks(value.substr(semicolon + 1));
    constexpr std::string_view kTimeout = "timeout=";
    if (parameter.size() > kTimeout.size() && equalsNoCase(parameter.substr(0, kTimeout.size()), kTimeout)) {
        parseDecimal(parameter.substr(kTimeout.size()), 86400, session.timeoutSeconds);
    }
    return session;
}

struct TransportReply {
    int serverRtpPort = -1;  // -1 where the reply names none
    int serverRtcpPort = -1;
    int rtpChannel = -1;
    int rtcpChannel = -1;
};

// Reads "A-B" or "A" (then second stays -1) with each number at most max.
inline void parseNumberPair(std::string_view text, uint32_t max, int& first, int& second) {
    const size_t dash = text.find('-');
    uint32_t value;
    if (parseDecimal(text.substr(0, dash), max, value)) first = int(value);
    if (dash != std::string_view::npos && parseDecimal(text.substr(dash + 1), max, value))
        second = int(value);
}

// The server ports ("server_port=A-B" or "server_port=A") and interleaved channels
// ("interleaved=A-B") of a Transport reply; the other fields are not needed.
inline TransportReply parseTransportReply(std::string_view value) {
    TransportReply reply;
    while (!value.empty()) {
        const size_t semicolon = value.find(';');
        const std::string_view field = trimBlanks(value.substr(0, semicolon));
        value = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
        const size_t equals = field.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = field.substr(0, equals);
        const std::string_view numbers = field.substr(equals + 1);
        if (equalsNoCase(name, "server_port"))
            parseNumberPair(numbers, 65535, reply.serverRtpPort, reply.serverRtcpPort);
        if (equalsNoCase(name, "interleaved"))
            parseNumberPair(numbers, 255, reply.rtpChannel, reply.rtcpChannel);
    }
    return reply;
}

// "HOST:PORT" of a MeasureAddress header; false without a valid port or host.
inline bool parseHostPort(std::string_view text, std::string& host, uint16_t& port) {
    const size_t colon = text.rfind(':');
    uint32_t value;
    if (colon == std::string_view::npos || colon == 0 ||
        !parseDecimal(text.substr(colon + 1), 65535, value) || value == 0) {
        return false;
    }
    host = std::string(text.substr(0, colon));
    port = uint16_t(value);
    return true;
}

}  // namespace publish
