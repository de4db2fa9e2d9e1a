// Pure parsers of RTSP (and tunnelling HTTP) requests and headers, and the Date line that starts
// every response's header block. No socket, clock or allocation inside: each works over the bytes
// it is given and never reads past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr size_t kRequestFieldCapacity = 200;  // each text output holds at most 199 characters

struct RTSPRequestFields {
    char cmdName[kRequestFieldCapacity];
    char urlPreSuffix[kRequestFieldCapacity];
    char urlSuffix[kRequestFieldCapacity];
    char cseq[kRequestFieldCapacity];
    char sessionId[kRequestFieldCapacity];
    uint64_t contentLength;
};

// headerBlock: the request up to and including the first CR LF of its final CR LF CR LF.
// False when it is not an RTSP request: no method, no "RTSP/" on the request line, no "CSeq:"
// line, or a URL piece too long for its field. contentLength saturates at UINT64_MAX.
bool parseRTSPRequestString(std::string_view headerBlock, RTSPRequestFields& out);

enum StreamingMode : uint8_t { RTP_UDP = 0, RTP_TCP = 1, RAW_UDP = 2, RTP_QUIC = 3 };

struct TransportParameters {
    StreamingMode mode = RTP_UDP;
    char modeText[kRequestFieldCapacity] = {};  // raw UDP token, empty otherwise
    char destination[kRequestFieldCapacity] = {};
    uint8_t ttl = 255;
    uint16_t clientRTPPort = 0;   // host byte order
    uint16_t clientRTCPPort = 1;  // host byte order
    uint8_t rtpChannelId = 0xFF;
    uint8_t rtcpChannelId = 0xFF;
};

// request: the whole request; a NUL ends it. Only a header before the end of the header block
// counts. Never fails: out is reset, and fields that are absent keep their defaults.
void parseTransportHeader(std::string_view request, TransportParameters& out);

struct RangeParameters {
    double start = 0.0;
    double end = 0.0;
    char absStart[kRequestFieldCapacity] = {};
    char absEnd[kRequestFieldCapacity] = {};
    bool startIsNow = false;
};

// True when the request (ended by a NUL, if any) has a valid "Range: " header; out is reset
// first and keeps its defaults otherwise. Numbers must be finite.
bool parseRangeHeader(std::string_view request, RangeParameters& out);
// True when a "Scale:" header parses to a finite number; scale is 1 otherwise.
bool parseScaleHeader(std::string_view request, float& scale);

// The value of the exact-case header name (followed by ":") into out; empty when absent or too
// long for capacity.
void lookupHttpHeader(const char* headerName, std::string_view text, char* out, size_t capacity);

struct HTTPRequestFields {
    char method[kRequestFieldCapacity];
    char urlSuffix[kRequestFieldCapacity];
    char sessionCookie[kRequestFieldCapacity];
    char acceptStr[kRequestFieldCapacity];
};
// False when it is not an HTTP request line ("HTTP/" before the first CR or LF).
bool parseHTTPRequestString(std::string_view headerBlock, HTTPRequestFields& out);

constexpr size_t kDateHeaderCapacity = 200;
// "Date: %a, %b %d %Y %H:%M:%S GMT\r\n" for the current UTC time, in a static buffer that each
// call overwrites.
const char* dateHeader();
// The same line for secondsSince1970 (UTC, English names), cut to capacity - 1 characters.
void formatDateHeader(int64_t secondsSince1970, char* out, size_t capacity);
