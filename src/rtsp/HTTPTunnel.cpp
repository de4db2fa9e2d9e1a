#include "rtsp/HTTPTunnel.hh"

#include <cstdio>
#include <cstring>

#include "core/Base64.hh"
#include "rtsp/RTSPCommon.hh"

namespace Rtsp {

namespace {

bool equals(const char* text, const char* other) {
    return std::strcmp(text, other) == 0;
}

bool isBase64Blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Decodes whole four-character groups in place; answers the byte count. A group with "=" padding ends
// one encoded request, and the next one may follow in the same read, so each run up to a padded group
// is decoded on its own.
unsigned decodeBase64Groups(unsigned char* text, unsigned length) {
    unsigned written = 0;
    unsigned runStart = 0;
    for (unsigned group = 0; group < length; group += 4) {
        const bool padded = std::memchr(text + group, '=', 4) != nullptr;
        if (!padded && group + 4 < length) continue;
        unsigned char* run = text + runStart;
        const size_t decoded =
            base64DecodeInto(reinterpret_cast<const char*>(run), group + 4 - runStart, run);
        std::memmove(text + written, run, decoded);
        written += unsigned(decoded);
        runStart = group + 4;
    }
    return written;
}

}  // namespace

HTTPTunnel::Request HTTPTunnel::classify(const HTTPRequestFields& fields) {
    if (equals(fields.method, "OPTIONS")) return Request::Options;
    if (fields.sessionCookie[0] == '\0') {
        return equals(fields.acceptStr, "application/x-rtsp-tunnelled") ? Request::NotSupported
                                                                        : Request::StreamingGet;
    }
    if (equals(fields.method, "GET")) return Request::TunnelGet;
    if (equals(fields.method, "POST")) return Request::TunnelPost;
    return Request::NotSupported;
}

void HTTPTunnel::writeOptionsReply(char* out, size_t capacity) {
    std::snprintf(
        out, capacity,
        "HTTP/1.1 200 OK\r\n%sAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, "
        "OPTIONS\r\n"
        "Access-Control-Allow-Headers: x-sessioncookie, Pragma, Cache-Control\r\nAccess-Control-Max-Age: "
        "1728000\r\n"
        "\r\n",
        dateHeader());
}

void HTTPTunnel::writeGetAcceptedReply(char* out, size_t capacity) {
    std::snprintf(out, capacity,
                  "HTTP/1.1 200 OK\r\n%sCache-Control: no-cache\r\nPragma: no-cache\r\nContent-Type: "
                  "application/x-rtsp-tunnelled\r\n\r\n",
                  dateHeader());
}

void HTTPTunnel::awaitPost(const char* cookie) {
    forgetCookie();
    cookie_ = cookie;
    waitingTunnels_[cookie_] = this;
}

HTTPTunnel::Connection* HTTPTunnel::claimGetSide(const char* cookie) {
    auto entry = waitingTunnels_.find(cookie);
    if (entry == waitingTunnels_.end() || entry->second == this) return nullptr;
    HTTPTunnel& getSide = *entry->second;
    // One POST per GET: a later POST with the same cookie must not take the tunnel over.
    getSide.forgetCookie();
    return &getSide.connection_;
}

void HTTPTunnel::forgetCookie() {
    if (cookie_.empty()) return;
    auto entry = waitingTunnels_.find(cookie_);
    if (entry != waitingTunnels_.end() && entry->second == this) waitingTunnels_.erase(entry);
    cookie_.clear();
}

unsigned HTTPTunnel::decodeInput(unsigned char* buffer, unsigned bytesSeen, unsigned newBytes) {
    unsigned char* fresh = buffer + bytesSeen;
    unsigned kept = 0;
    for (unsigned i = 0; i < newBytes; ++i) {
        if (!isBase64Blank(fresh[i])) fresh[kept++] = fresh[i];
    }
    // Characters held back last time sit right before the new ones.
    const unsigned decodeStart = bytesSeen - base64Held_;
    const unsigned total = base64Held_ + kept;
    const unsigned remainder = total % 4;
    unsigned char* region = buffer + decodeStart;
    const unsigned decoded = decodeBase64Groups(region, total - remainder);
    std::memmove(region + decoded, region + (total - remainder), remainder);
    base64Held_ = remainder;
    return decodeStart + decoded + remainder;
}

}  // namespace Rtsp
