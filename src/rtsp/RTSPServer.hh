// The RTSP 1.0 server: its URL, the command lists it answers with, the RTSP-over-HTTP tunnels that
// wait for their POST, and the tracks interleaved on each client connection. Its connections
// (RTSPClientConnection.hh) and sessions (RTSPClientSession.hh) handle the requests. No
// authentication: every client is served.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rtsp/GenericMediaServer.hh"

namespace Rtsp {

class HTTPTunnel;

}  // namespace Rtsp

class RTSPServer : public GenericMediaServer {
public:
    class RTSPClientConnection;
    class RTSPClientSession;

    bool isRTSPServer() const override { return true; }

    // "rtsp://%s:%hu/" (or "rtsp://%s/" on port 554) with the address clients should use: a physical
    // adapter's, else the local address of clientSocket, else (clientSocket -1) this host's own.
    std::string rtspURLPrefix(int clientSocket = -1) const;
    // The prefix followed by the stream name.
    std::string rtspURL(const ServerMediaSession& stream, int clientSocket = -1) const;

    // The connection whose output socket is socket, which carries the tracks interleaved on it; null
    // when none.
    RTSPClientConnection* connectionCarrying(int socket) const;
    // The Public list of OPTIONS and the Allow list of refusals.
    virtual const char* allowedCommandNames() const;
    // REGISTER and DEREGISTER are refused: false, with no response text.
    virtual bool acceptsRegister(const char* command, const char* proxyURLSuffix, std::string& responseText);
    virtual void implementRegister(const char* command, const char* url, const char* urlSuffix, int socket,
                                   bool deliverViaTCP, const char* proxyURLSuffix);

protected:
    RTSPServer(UsageEnvironment& env, int listeningSocket, uint16_t port, unsigned reclamationSeconds,
               DescriptorBudget& budget);
    ~RTSPServer() override;

    // Interleaved (RTP over the RTSP connection) streams by TCP socket, newest first per socket.
    void addInterleavedStream(int socket, uint32_t sessionId, unsigned trackIndex);
    void removeInterleavedStream(int socket, uint32_t sessionId, unsigned trackIndex);
    // Ends every track carried on socket; a session left without tracks is deleted.
    void stopInterleavedStreamsOn(int socket);

private:
    struct InterleavedStream {
        uint32_t sessionId;
        unsigned trackIndex;
    };

    RTSPClientSession* lookupRTSPSession(std::string_view sessionIdText) const;

    // The tunnels of connections that sent an RTSP-over-HTTP GET, waiting for the POST with the same
    // cookie.
    std::unordered_map<std::string, Rtsp::HTTPTunnel*> tunnelsByCookie_;
    std::unordered_map<int, std::vector<InterleavedStream>> interleavedStreams_;
};
