/*
 * Accepts TCP connections and drains whatever they send, printing the result of each read.
 * createOnPort prepares the listening socket before the server exists, and the acceptor then
 * passes each new socket to onAcceptedConnection. A connection enters itself in the server's set,
 * is driven by the event loop and leaves the set in its destructor, whether a failed read or the
 * server's end deletes it.
 */
#include "measure/MeasureBandwidthServer.hh"

#include <cstdio>

#include "core/ByteOrder.hh"
#include "net/OwnAddress.hh"
#include "platform/Sockets.hh"

namespace Rtsp {

namespace {

constexpr unsigned kListenSendBufferSize = 10485760;
constexpr unsigned kConnectionSendBufferSize = 51200;

// A set-up socket on port that listens; -1 (socket closed, failure logged) otherwise.
int listeningSocketOn(UsageEnvironment& env, uint16_t& port) {
    // Stays in scope until the function returns, so it covers the socket setup below.
    NoReuse noReuse(env);
    const int sock = setupStreamSocket(env, port, true);
    if (sock < 0) return -1;
    // From here each step runs only if the ones before it succeeded, which leaves a single place
    // to close the socket on failure.
    bool ready = increaseSendBufferTo(env, sock, kListenSendBufferSize) != 0;
    if (ready && !listenOnSocket(sock, platform::maxListenBacklog())) {
        env.setResultErrMsg("listen() failed: ");
        ready = false;
    }
    // Port 0 let the system choose; the real port is written back through the reference, and
    // createOnPort passes it to the server.
    if (ready && port == 0) ready = getSourcePort(env, sock, port);
    if (!ready) closeSocket(sock);
    return ready ? sock : -1;
}

}  // namespace

MeasureBandwidthServer* MeasureBandwidthServer::createOnPort(UsageEnvironment& env, uint16_t port,
                                                             DescriptorBudget& budget) {
    const int sock = listeningSocketOn(env, port);
    if (sock < 0) return nullptr;
    return new MeasureBandwidthServer(env, sock, port, budget);
}

MeasureBandwidthServer::MeasureBandwidthServer(UsageEnvironment& env, int listenSocket, uint16_t listenPort,
                                               DescriptorBudget& budget)
    : Medium(env),
      listenSocket_(listenSocket),
      listenPort_(listenPort),
      acceptor_(std::make_unique<ConnectionAcceptor>(env, listenSocket, budget, onAcceptedConnection, this)) {
}

MeasureBandwidthServer::~MeasureBandwidthServer() {
    // Goes first so that no connection is accepted during the teardown. Each deleted connection
    // erases itself from the set, so the loop below takes begin() afresh every time and ends when
    // the set is empty.
    acceptor_.reset();
    closeSocket(listenSocket_);
    while (!connections_.empty()) delete *connections_.begin();
}

std::string MeasureBandwidthServer::addressText(uint32_t connectionAddress) const {
    const uint32_t own = ownHostAddress(envir());
    char address[16];
    addressToText(own != 0 ? own : connectionAddress, address);
    char text[32];
    std::snprintf(text, sizeof text, "%s:%hu", address, networkToHost16(listenPort_));
    return text;
}

void MeasureBandwidthServer::onAcceptedConnection(void* server, int sock, const SocketAddress& /*peer*/) {
    auto* self = static_cast<MeasureBandwidthServer*>(server);
    makeSocketNonBlocking(sock);
    increaseSendBufferTo(self->envir(), sock, kConnectionSendBufferSize);
    // Not leaked: the constructor puts the object in connections_, which owns it from then on.
    new ClientConnection(*self, sock);
}

// ----- connection -----

MeasureBandwidthServer::ClientConnection::ClientConnection(MeasureBandwidthServer& server, int socket)
    : server_(server), socket_(socket) {
    server_.connections_.insert(this);
    server_.envir().taskScheduler().setBackgroundHandling(socket_, SOCKET_READABLE | SOCKET_EXCEPTION,
                                                          onReadable, this);
}

MeasureBandwidthServer::ClientConnection::~ClientConnection() {
    server_.connections_.erase(this);
    if (socket_ >= 0) {
        // The scheduler must let go of the descriptor before it is closed, since the system may
        // reuse its number at once.
        server_.envir().taskScheduler().disableBackgroundHandling(socket_);
        closeSocket(socket_);
        socket_ = -1;
    }
}

void MeasureBandwidthServer::ClientConnection::onReadable(void* connection, int /*conditionMask*/) {
    static_cast<ClientConnection*>(connection)->readOnce();
}

void MeasureBandwidthServer::ClientConnection::readOnce() {
    SocketAddress from;
    const int count = readSocket(server_.envir(), socket_, readBuffer_, kReadBufferSize, from);
    std::printf("readData %d\n", count);
    // Makes each line appear at once even when standard output is a pipe.
    std::fflush(stdout);
    // Has to be the last action, as no member may be touched afterwards; onReadable does nothing
    // after this call either.
    if (count < 0) delete this;
}

}  // namespace Rtsp
