// A media server without its protocol: the listening socket and its accept handler, the table of
// offered streams, the live client connections (GenericMediaServerClientConnection.hh) and the
// client sessions with their liveness time-out (GenericMediaServerClientSession.hh).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/Medium.hh"
#include "net/ConnectionAcceptor.hh"
#include "net/SocketRoutines.hh"

class ServerMediaSession;

class GenericMediaServer : public Medium {
public:
    class ClientConnection;
    class ClientSession;

    // Enters the stream under its name; a stream already there under that name is removed first.
    void addServerMediaSession(ServerMediaSession* stream);
    // The stream for a request. isFirstLookupInSession: the asking session has no stream yet. Here the
    // plain table lookup; null when there is none.
    virtual ServerMediaSession* lookupStream(const char* streamName, bool isFirstLookupInSession = true);
    // Takes the stream out of the table and closes it now, or when its last session lets go of it.
    void removeServerMediaSession(ServerMediaSession* stream);

    // The listening port in host byte order.
    uint16_t serverPort() const;
    unsigned reclamationSeconds() const { return reclamationSeconds_; }
    size_t numClientConnections() const { return connections_.size(); }
    size_t numClientSessions() const { return sessions_.size(); }
    size_t numStreams() const { return streams_.size(); }
    // What new connections and publishers may take of the process's descriptors.
    DescriptorBudget& descriptorBudget() const { return budget_; }

    // A new session under a fresh id (from the secure random source, never 0, unique), armed with its
    // liveness time-out; null when no id could be drawn or the subclass made no session.
    ClientSession* createNewClientSessionWithId();
    // Exact match of a "%08X" id text: other spellings of the same number name no session.
    ClientSession* lookupClientSession(std::string_view sessionIdText) const;
    ClientSession* lookupClientSession(uint32_t sessionId) const;

protected:
    // port: network byte order. Takes the listening socket and starts accepting on it.
    GenericMediaServer(UsageEnvironment& env, int listeningSocket, uint16_t port, unsigned reclamationSeconds,
                       DescriptorBudget& budget);
    ~GenericMediaServer() override;

    // A non-blocking TCP socket listening on port (network byte order; 0: the system picks one, which is
    // read back into port); -1, with the environment's result message set, on failure.
    static int setUpListeningSocket(UsageEnvironment& env, uint16_t& port);

    virtual ClientConnection* createConnection(int clientSocket, const SocketAddress& clientAddress) = 0;
    virtual ClientSession* createClientSession(uint32_t sessionId) = 0;

    // Deletes every session, then every connection, then every stream. The most derived server calls
    // it from its destructor, while the sessions and connections can still reach all of it.
    void closeAllClientsAndStreams();
    // A stream without tracks that no session holds is of no use to anyone: it leaves the table. (A
    // later first lookup of its name makes a fresh one anyway.)
    void dropStreamIfUnused(ServerMediaSession* stream);
    const std::unordered_set<ClientConnection*>& clientConnections() const { return connections_; }

private:
    static void onAcceptedConnection(void* server, int sock, const SocketAddress& peer);
    void releaseStream(ServerMediaSession* stream);

    int listeningSocket_;
    uint16_t port_;
    unsigned reclamationSeconds_;
    DescriptorBudget& budget_;
    std::unique_ptr<ConnectionAcceptor> acceptor_;
    std::unordered_map<std::string, ServerMediaSession*> streams_;
    std::unordered_set<ClientConnection*> connections_;
    std::unordered_map<uint32_t, ClientSession*> sessions_;
};
