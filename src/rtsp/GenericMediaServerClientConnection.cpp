/*
 * Feeds one client socket's incoming bytes to a protocol subclass through the server's task
 * scheduler. Construction enters the connection in the server's table and starts watching; from
 * then on each readable event reads behind the bytes already buffered and passes the count to
 * onRequestBytes. Nothing here advances bytesSeen_ or bytesLeft_ after a read, so the subclass
 * must do that.
 */
#include "rtsp/GenericMediaServerClientConnection.hh"

#include "core/TaskScheduler.hh"
#include "net/SocketRoutines.hh"

GenericMediaServer::ClientConnection::ClientConnection(GenericMediaServer& server, int clientSocket,
                                                       const SocketAddress& clientAddress)
    : server_(server), inputSocket_(clientSocket), clientAddress_(clientAddress) {
    server_.connections_.insert(this);
    resetRequestBuffer();
    watchInputSocket();
}

GenericMediaServer::ClientConnection::~ClientConnection() {
    closeInputSocket();
    server_.connections_.erase(this);
}

void GenericMediaServer::ClientConnection::resetRequestBuffer() {
    bytesSeen_ = 0;
    bytesLeft_ = kRequestBufferSize;
}

void GenericMediaServer::ClientConnection::watchInputSocket() {
    if (inputSocket_ < 0) return;
    server_.envir().taskScheduler().setBackgroundHandling(inputSocket_, SOCKET_READABLE | SOCKET_EXCEPTION,
                                                          incomingRequestHandler, this);
}

void GenericMediaServer::ClientConnection::stopWatchingInputSocket() {
    if (inputSocket_ >= 0) server_.envir().taskScheduler().disableBackgroundHandling(inputSocket_);
}

void GenericMediaServer::ClientConnection::closeInputSocket() {
    if (inputSocket_ < 0) return;
    // The handler goes before the descriptor is closed, because the system may give the same
    // number to the next socket opened.
    stopWatchingInputSocket();
    closeSocket(inputSocket_);
    inputSocket_ = -1;
}

void GenericMediaServer::ClientConnection::incomingRequestHandler(void* connection, int /*conditionMask*/) {
    auto* self = static_cast<ClientConnection*>(connection);
    const int count =
        receiveStreamBytes(self->inputSocket_, self->requestBuffer_ + self->bytesSeen_, self->bytesLeft_);
    self->onRequestBytes(count);  // may delete self
}
