// Base of the server's UDP socket objects: an IPv4 datagram socket opened on a port when the object
// is made and closed when it is destroyed (or earlier, through close).
#pragma once

#include <cstdint>

#include "core/UsageEnvironment.hh"
#include "net/SocketRoutines.hh"

class Socket {
public:
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // One datagram into buffer. False on a read error; true with bytesRead 0 when nothing was
    // there.
    virtual bool handleRead(unsigned char* buffer, unsigned bufferMaxSize, unsigned& bytesRead,
                            SocketAddress& fromAddress) = 0;

    // -1 when the socket could not be opened or has been closed.
    int socketNum() const { return socketNum_; }
    // Why the socket could not be opened (the socket error); 0 when it was.
    int openError() const { return openError_; }
    // The port the socket was opened on, network byte order (0: an ephemeral one).
    uint16_t port() const { return port_; }
    UsageEnvironment& env() const { return env_; }

    // Closes the socket while the object stays; every later operation on it fails.
    void close();

    // Whether one of our own open sockets is bound to the port (network byte order). A port search
    // with address reuse off skips those without trying them: the bind would fail anyway.
    static bool isPortHeldByUs(uint16_t networkOrderPort);

protected:
    // Opens a datagram socket on port (network order); socketNum() is -1 when that failed.
    Socket(UsageEnvironment& env, uint16_t port);

private:
    UsageEnvironment& env_;
    int openError_ = 0;
    int socketNum_;
    uint16_t port_;
};
