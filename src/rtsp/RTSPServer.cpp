/*
 * Builds stream URLs, gives the default answers that refuse registration, and keeps a table from
 * each TCP socket to the tracks interleaved on it. Adding and removing maintain that table one
 * track at a time, while stopInterleavedStreamsOn takes a socket's whole list out and then ends
 * each track through its session. The records hold session ids rather than pointers, so a session
 * that has gone is simply not found.
 */
#include "rtsp/RTSPServer.hh"

#include <algorithm>
#include <cstdio>

#include "core/ByteOrder.hh"
#include "media/ServerMediaSession.hh"
#include "net/OwnAddress.hh"
#include "net/SocketRoutines.hh"
#include "rtsp/RTSPClientConnection.hh"
#include "rtsp/RTSPClientSession.hh"

RTSPServer::RTSPServer(UsageEnvironment& env, int listeningSocket, uint16_t port, unsigned reclamationSeconds,
                       DescriptorBudget& budget)
    : GenericMediaServer(env, listeningSocket, port, reclamationSeconds, budget) {}

RTSPServer::~RTSPServer() {
    // Has to run in this body: the two maps are destroyed before the base class destructor starts,
    // so clients closed from there could no longer use them.
    closeAllClientsAndStreams();
    tunnelsByCookie_.clear();
    interleavedStreams_.clear();
}

std::string RTSPServer::rtspURLPrefix(int clientSocket) const {
    char address[64];
    if (!findAdapterAddress(address, sizeof address)) {
        const uint32_t own = clientSocket < 0 ? ownHostAddress(envir()) : localAddressOf(clientSocket);
        // Zero means that no address was found; the loopback text then fills in, so the URL still
        // has a host part.
        if (own == 0) {
            std::snprintf(address, sizeof address, "127.0.0.1");
        } else {
            addressToText(own, address);
        }
    }
    char prefix[128];
    const uint16_t port = serverPort();
    if (port == 554) {
        std::snprintf(prefix, sizeof prefix, "rtsp://%s/", address);
    } else {
        std::snprintf(prefix, sizeof prefix, "rtsp://%s:%hu/", address, port);
    }
    return prefix;
}

std::string RTSPServer::rtspURL(const ServerMediaSession& stream, int clientSocket) const {
    return rtspURLPrefix(clientSocket) + stream.streamName();
}

const char* RTSPServer::allowedCommandNames() const {
    return "OPTIONS, ANNOUNCE, SETUP, TEARDOWN, RECORD, GET_PARAMETER, SET_PARAMETER, MEASURE_BANDWIDTH";
}

bool RTSPServer::acceptsRegister(const char* /*command*/, const char* /*proxyURLSuffix*/,
                                 std::string& responseText) {
    responseText.clear();
    return false;
}

void RTSPServer::implementRegister(const char* /*command*/, const char* /*url*/, const char* /*urlSuffix*/,
                                   int /*socket*/, bool /*deliverViaTCP*/, const char* /*proxyURLSuffix*/) {}

RTSPServer::RTSPClientSession* RTSPServer::lookupRTSPSession(std::string_view sessionIdText) const {
    // Every session of this server was made by its createClientSession, which makes RTSP sessions.
    return static_cast<RTSPClientSession*>(lookupClientSession(sessionIdText));
}

void RTSPServer::addInterleavedStream(int socket, uint32_t sessionId, unsigned trackIndex) {
    std::vector<InterleavedStream>& chain = interleavedStreams_[socket];
    chain.insert(chain.begin(), InterleavedStream{sessionId, trackIndex});
}

void RTSPServer::removeInterleavedStream(int socket, uint32_t sessionId, unsigned trackIndex) {
    auto entry = interleavedStreams_.find(socket);
    if (entry == interleavedStreams_.end()) return;
    std::vector<InterleavedStream>& chain = entry->second;
    auto record = std::find_if(chain.begin(), chain.end(), [&](const InterleavedStream& stream) {
        return stream.sessionId == sessionId && stream.trackIndex == trackIndex;
    });
    if (record != chain.end()) chain.erase(record);
    // The reference chain dies with the entry, so this comes last. Dropping an emptied list means
    // that a socket has an entry only while it carries a track.
    if (chain.empty()) interleavedStreams_.erase(entry);
}

RTSPServer::RTSPClientConnection* RTSPServer::connectionCarrying(int socket) const {
    for (ClientConnection* connection : clientConnections()) {
        auto* rtspConnection = static_cast<RTSPClientConnection*>(connection);
        if (rtspConnection->outputSocket() == socket) return rtspConnection;
    }
    return nullptr;
}

void RTSPServer::stopInterleavedStreamsOn(int socket) {
    auto entry = interleavedStreams_.find(socket);
    if (entry == interleavedStreams_.end()) return;
    // Taken out first: ending a track may delete its session, which then finds nothing left to unlink.
    const std::vector<InterleavedStream> chain = std::move(entry->second);
    interleavedStreams_.erase(entry);
    for (const InterleavedStream& stream : chain) {
        // Looked up afresh for each record, because the stop before it may have deleted the
        // session. With records {7, 1} and {7, 0}, session 7 stops track 1, and then track 0 only
        // if it still exists.
        auto* session = static_cast<RTSPClientSession*>(lookupClientSession(stream.sessionId));
        if (session != nullptr) session->stopInterleavedTrack(stream.trackIndex);
    }
}
