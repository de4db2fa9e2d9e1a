// The ingest server: an RTSP server whose connections and sessions report to the host side through a
// session callback, and on which every first lookup of a stream name yields a fresh, empty stream.
#pragma once

#include <cstdint>

#include "rtsp/RTSPServer.hh"
#include "rtsp/ServerSessionCallback.hh"

namespace Rtsp {

class CustomRTSPServer : public RTSPServer {
public:
    class CustomRTSPClientConnection;
    class CustomRTSPClientSession;

    // port: host byte order (0: any free port, read back). callback: borrowed, may be null. Null, with
    // the environment's result message logged, when the listening socket could not be set up.
    // reclamationSeconds is for tests only; the system always uses 40.
    static CustomRTSPServer* createNew(UsageEnvironment& env, uint16_t port, ServerSessionCallback* callback,
                                       unsigned reclamationSeconds = 40);

    // Found and not a first lookup: the stream. Otherwise any stream of that name leaves the table (it
    // lives on while sessions hold it) and a fresh empty one takes its place.
    ServerMediaSession* lookupStream(const char* streamName, bool isFirstLookupInSession) override;

    ServerSessionCallback* sessionCallback() const { return sessionCallback_; }

protected:
    CustomRTSPServer(UsageEnvironment& env, int listeningSocket, uint16_t port,
                     ServerSessionCallback* callback, unsigned reclamationSeconds);
    ~CustomRTSPServer() override;

    ClientConnection* createConnection(int clientSocket, const SocketAddress& clientAddress) override;
    ClientSession* createClientSession(uint32_t sessionId) override;

private:
    ServerSessionCallback* sessionCallback_;
};

class CustomRTSPServer::CustomRTSPClientConnection : public RTSPServer::RTSPClientConnection {
public:
    ~CustomRTSPClientConnection() override = default;

protected:
    friend class CustomRTSPServer;
    CustomRTSPClientConnection(CustomRTSPServer& server, int clientSocket, const SocketAddress& clientAddress,
                               ServerSessionCallback* callback);

    ServerSessionCallback* sessionCallback_;
    CustomRTSPServer& ownerServer_;
};

class CustomRTSPServer::CustomRTSPClientSession : public RTSPServer::RTSPClientSession {
public:
    // Reports the end to the callback, then tears the session down.
    ~CustomRTSPClientSession() override;

protected:
    friend class CustomRTSPServer;
    CustomRTSPClientSession(CustomRTSPServer& server, uint32_t sessionId, ServerSessionCallback* callback);

    ServerSessionCallback* sessionCallback_;
};

}  // namespace Rtsp
