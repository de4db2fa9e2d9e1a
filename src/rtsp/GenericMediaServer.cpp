/*
 * Accepts client sockets, hands each to the subclass to be wrapped in a connection, and keeps the
 * tables that streams and sessions are looked up in. A stream's lifetime hangs on its reference
 * count: removal takes it out of the table at once, but while sessions hold it the closing is left
 * to the last release. Setting up comes in two steps, since the listening socket has to exist
 * before the constructor can take it over. Teardown runs from sessions to connections to streams,
 * and the listening socket is closed last.
 */
#include "rtsp/GenericMediaServer.hh"

#include <cstdio>

#include "core/ByteOrder.hh"
#include "core/Random.hh"
#include "media/ServerMediaSession.hh"
#include "net/SocketRoutines.hh"
#include "platform/Sockets.hh"
#include "rtsp/GenericMediaServerClientConnection.hh"
#include "rtsp/GenericMediaServerClientSession.hh"

namespace {

constexpr unsigned kSendBufferSize = 51200;
// A secure source that fails keeps answering 0; give up instead of spinning.
constexpr int kSessionIdAttempts = 1000;

// The value of exactly eight upper-case hexadecimal digits, the only form "%08X" produces.
bool parseSessionIdText(std::string_view text, uint32_t& id) {
    // Eight digits of four bits fill the 32-bit value exactly, so the shift below cannot lose a
    // digit. "0000001F" gives 1 * 16 + 15 = 31, while "1F" and "0000001f" are refused.
    if (text.size() != 8) return false;
    uint32_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = unsigned(c - 'A' + 10);
        } else {
            return false;
        }
        value = (value << 4) | digit;
    }
    // Written only on success; after a false return the caller's id is unchanged.
    id = value;
    return true;
}

}  // namespace

GenericMediaServer::GenericMediaServer(UsageEnvironment& env, int listeningSocket, uint16_t port,
                                       unsigned reclamationSeconds, DescriptorBudget& budget)
    : Medium(env),
      listeningSocket_(listeningSocket),
      port_(port),
      reclamationSeconds_(reclamationSeconds),
      budget_(budget),
      acceptor_(
          std::make_unique<ConnectionAcceptor>(env, listeningSocket, budget, onAcceptedConnection, this)) {}

GenericMediaServer::~GenericMediaServer() {
    // Finds empty tables and does nothing when the derived destructor has already made this call.
    closeAllClientsAndStreams();
    acceptor_.reset();
    closeSocket(listeningSocket_);
}

int GenericMediaServer::setUpListeningSocket(UsageEnvironment& env, uint16_t& port) {
    const int sock = setupStreamSocket(env, port, true);
    if (sock < 0) return -1;
    if (increaseSendBufferTo(env, sock, kSendBufferSize) == 0) {
        closeSocket(sock);
        return -1;
    }
    // A burst of publishers reconnecting at once must not find the queue full: a dropped SYN costs
    // its client a second or more before it tries again.
    if (!listenOnSocket(sock, platform::maxListenBacklog())) {
        env.setResultErrMsg("listen() failed: ");
        closeSocket(sock);
        return -1;
    }
    // Zero reads the same in either byte order, so it can be tested without converting. The port
    // read back is the one the caller passes on to the constructor.
    if (port == 0 && !getSourcePort(env, sock, port)) {
        closeSocket(sock);
        return -1;
    }
    return sock;
}

uint16_t GenericMediaServer::serverPort() const {
    return networkToHost16(port_);
}

void GenericMediaServer::onAcceptedConnection(void* server, int sock, const SocketAddress& peer) {
    auto* self = static_cast<GenericMediaServer*>(server);
    makeSocketNonBlocking(sock);
    increaseSendBufferTo(self->envir(), sock, kSendBufferSize);
    // Without a connection nobody owns the socket, so it is closed here.
    if (self->createConnection(sock, peer) == nullptr) closeSocket(sock);
}

void GenericMediaServer::addServerMediaSession(ServerMediaSession* stream) {
    if (stream == nullptr) return;
    auto existing = streams_.find(stream->streamName());
    // emplace leaves an existing entry as it is, so the old stream has to leave the table first.
    if (existing != streams_.end()) removeServerMediaSession(existing->second);
    streams_.emplace(stream->streamName(), stream);
}

ServerMediaSession* GenericMediaServer::lookupStream(const char* streamName,
                                                     bool /*isFirstLookupInSession*/) {
    if (streamName == nullptr) return nullptr;
    auto found = streams_.find(streamName);
    return found == streams_.end() ? nullptr : found->second;
}

void GenericMediaServer::removeServerMediaSession(ServerMediaSession* stream) {
    if (stream == nullptr) return;
    auto entry = streams_.find(stream->streamName());
    // The name may by now belong to a newer stream. Comparing the pointers keeps the removal of a
    // replaced stream from evicting its successor.
    if (entry != streams_.end() && entry->second == stream) streams_.erase(entry);
    if (stream->referenceCount() == 0) {
        Medium::close(stream);
    } else {
        stream->setDeleteWhenUnreferenced(true);
    }
}

void GenericMediaServer::dropStreamIfUnused(ServerMediaSession* stream) {
    if (stream != nullptr && stream->referenceCount() == 0 && stream->subsessions().empty()) {
        removeServerMediaSession(stream);
    }
}

void GenericMediaServer::releaseStream(ServerMediaSession* stream) {
    stream->decrementReferenceCount();
    if (stream->referenceCount() > 0) return;
    // A stream that no session holds serves nothing; kept, the table would grow with every new name.
    if (stream->deleteWhenUnreferenced()) {
        // The flag is set by removeServerMediaSession, which has already dealt with the table
        // entry, so only the closing remains. In the other branch the count is zero, so that call
        // both erases and closes.
        Medium::close(stream);
    } else {
        removeServerMediaSession(stream);
    }
}

GenericMediaServer::ClientSession* GenericMediaServer::createNewClientSessionWithId() {
    uint32_t id = 0;
    for (int attempt = 0; attempt < kSessionIdAttempts && id == 0; ++attempt) {
        id = secureRandom32();
        // Zero doubles as the "draw again" mark: an id already in use is reset to it, and a drawn
        // 0 repeats the loop by itself.
        if (sessions_.count(id) != 0) id = 0;
    }
    if (id == 0) return nullptr;
    ClientSession* session = createClientSession(id);
    if (session == nullptr) return nullptr;
    sessions_.emplace(id, session);
    session->noteLiveness();
    return session;
}

GenericMediaServer::ClientSession* GenericMediaServer::lookupClientSession(
    std::string_view sessionIdText) const {
    uint32_t id;
    // id is uninitialised until the parse succeeds, so it is read only in that branch.
    return parseSessionIdText(sessionIdText, id) ? lookupClientSession(id) : nullptr;
}

GenericMediaServer::ClientSession* GenericMediaServer::lookupClientSession(uint32_t sessionId) const {
    auto found = sessions_.find(sessionId);
    return found == sessions_.end() ? nullptr : found->second;
}

void GenericMediaServer::closeAllClientsAndStreams() {
    while (!sessions_.empty()) delete sessions_.begin()->second;
    while (!connections_.empty()) delete *connections_.begin();
    while (!streams_.empty()) {
        ServerMediaSession* stream = streams_.begin()->second;
        // The entry goes before the stream is closed, so the table never holds a pointer to a
        // closed stream. Reference counts are not consulted, because the sessions were deleted
        // first.
        streams_.erase(streams_.begin());
        Medium::close(stream);
    }
}
