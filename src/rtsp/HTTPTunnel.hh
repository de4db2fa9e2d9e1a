// The RTSP-over-HTTP side of one client connection. A GET connection waits in the server's table
// under its session cookie until a POST with the same cookie hands over its socket; from then on the
// requests arrive Base64-encoded on that socket and are answered on the GET connection's.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "rtsp/RTSPServer.hh"

struct HTTPRequestFields;

namespace Rtsp {

class HTTPTunnel {
public:
    using Connection = RTSPServer::RTSPClientConnection;
    // The server's table of tunnels whose GET waits for its POST, by session cookie.
    using WaitingTunnels = std::unordered_map<std::string, HTTPTunnel*>;

    // What an HTTP request asks of the connection.
    enum class Request { Options, StreamingGet, TunnelGet, TunnelPost, NotSupported };
    static Request classify(const HTTPRequestFields& fields);

    // The answers to an HTTP OPTIONS and to a tunnel's GET, with the Date line, cut at capacity - 1
    // characters.
    static void writeOptionsReply(char* out, size_t capacity);
    static void writeGetAcceptedReply(char* out, size_t capacity);

    HTTPTunnel(WaitingTunnels& waitingTunnels, Connection& connection)
        : waitingTunnels_(waitingTunnels), connection_(connection) {}
    ~HTTPTunnel() { forgetCookie(); }
    HTTPTunnel(const HTTPTunnel&) = delete;
    HTTPTunnel& operator=(const HTTPTunnel&) = delete;

    // The connection is a GET side: it waits under cookie, and no longer under an earlier one.
    void awaitPost(const char* cookie);
    // The GET side that waits under cookie, which stops waiting; null when none does, or when it is
    // this tunnel's own connection.
    Connection* claimGetSide(const char* cookie);

    // The newBytes just read after the first bytesSeen bytes of buffer: drops blanks and decodes the
    // whole Base64 groups, with any characters held back before them, in place. Answers the new end of
    // the buffered bytes, which ends with the characters held back for the next read.
    unsigned decodeInput(unsigned char* buffer, unsigned bytesSeen, unsigned newBytes);
    // Base64 characters of an incomplete group at the end of the buffered bytes.
    unsigned heldCharacters() const { return base64Held_; }

private:
    void forgetCookie();

    WaitingTunnels& waitingTunnels_;
    Connection& connection_;
    std::string cookie_;
    unsigned base64Held_ = 0;
};

}  // namespace Rtsp
