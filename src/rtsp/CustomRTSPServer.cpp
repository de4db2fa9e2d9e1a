#include "rtsp/CustomRTSPServer.hh"

#include "media/ServerMediaSession.hh"
#include "rtsp/TcpSocketCalls.hh"

namespace Rtsp {

CustomRTSPServer* CustomRTSPServer::createNew(UsageEnvironment& env, uint16_t port,
                                              ServerSessionCallback* callback, unsigned reclamationSeconds) {
    uint16_t listeningPort = hostToNetworkOrder16(port);
    const int sock = setUpListeningSocket(env, listeningPort);
    if (sock < 0) return nullptr;
    return new CustomRTSPServer(env, sock, listeningPort, callback, reclamationSeconds);
}

CustomRTSPServer::CustomRTSPServer(UsageEnvironment& env, int listeningSocket, uint16_t port,
                                   ServerSessionCallback* callback, unsigned reclamationSeconds)
    : RTSPServer(env, listeningSocket, port, reclamationSeconds), sessionCallback_(callback) {}

CustomRTSPServer::~CustomRTSPServer() = default;

ServerMediaSession* CustomRTSPServer::lookupStream(const char* streamName, bool isFirstLookupInSession) {
    ServerMediaSession* found = RTSPServer::lookupStream(streamName, isFirstLookupInSession);
    if (found != nullptr && !isFirstLookupInSession) return found;
    if (found != nullptr) removeServerMediaSession(found);
    ServerMediaSession* fresh = ServerMediaSession::createNew(envir(), streamName, streamName, streamName);
    if (fresh != nullptr) addServerMediaSession(fresh);
    return fresh;
}

GenericMediaServer::ClientConnection* CustomRTSPServer::createConnection(int clientSocket,
                                                                         const SocketAddress& clientAddress) {
    return new CustomRTSPClientConnection(*this, clientSocket, clientAddress, sessionCallback_);
}

GenericMediaServer::ClientSession* CustomRTSPServer::createClientSession(uint32_t sessionId) {
    return new CustomRTSPClientSession(*this, sessionId, sessionCallback_);
}

CustomRTSPServer::CustomRTSPClientConnection::CustomRTSPClientConnection(CustomRTSPServer& server,
                                                                         int clientSocket,
                                                                         const SocketAddress& clientAddress,
                                                                         ServerSessionCallback* callback)
    : RTSPClientConnection(server, clientSocket, clientAddress),
      sessionCallback_(callback),
      ownerServer_(server) {}

CustomRTSPServer::CustomRTSPClientSession::CustomRTSPClientSession(CustomRTSPServer& server,
                                                                   uint32_t sessionId,
                                                                   ServerSessionCallback* callback)
    : RTSPClientSession(server, sessionId), sessionCallback_(callback) {}

CustomRTSPServer::CustomRTSPClientSession::~CustomRTSPClientSession() {
    if (sessionCallback_ != nullptr) sessionCallback_->onSessionEnded(sessionId_);
}

}  // namespace Rtsp
