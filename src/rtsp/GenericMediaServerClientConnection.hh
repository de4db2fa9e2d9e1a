// The connection half of a media server without its protocol: what each protocol's connection
// builds on.
#pragma once

#include "net/SocketRoutines.hh"
#include "rtsp/GenericMediaServer.hh"

// One accepted TCP connection: reads request bytes into a fixed buffer and hands each read to the
// protocol. Enters the server's table when made and leaves it when deleted.
class GenericMediaServer::ClientConnection {
public:
    static constexpr unsigned kRequestBufferSize = 20000;

    virtual ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    int inputSocket() const { return inputSocket_; }
    const SocketAddress& clientAddress() const { return clientAddress_; }

protected:
    ClientConnection(GenericMediaServer& server, int clientSocket, const SocketAddress& clientAddress);

    // newBytes were just read into requestBuffer_ after the bytesSeen_ bytes before them (-1: the peer
    // closed the connection or it failed; 0: nothing was available).
    virtual void onRequestBytes(int newBytes) = 0;

    void resetRequestBuffer();
    // (Re-)registers the read handler for the input socket.
    void watchInputSocket();
    void stopWatchingInputSocket();
    // Stops watching, closes the input socket and forgets it.
    void closeInputSocket();

    GenericMediaServer& server_;
    int inputSocket_;
    SocketAddress clientAddress_;
    unsigned char requestBuffer_[kRequestBufferSize];
    unsigned bytesSeen_ = 0;
    unsigned bytesLeft_ = kRequestBufferSize;

private:
    static void incomingRequestHandler(void* connection, int conditionMask);
};
