#include "net/Socket.hh"

Socket::Socket(UsageEnvironment& env, uint16_t port)
    : env_(env), socketNum_(setupDatagramSocket(env, port)), port_(port) {}

Socket::~Socket() {
    close();
}

void Socket::close() {
    if (socketNum_ < 0) return;
    closeSocket(socketNum_);
    socketNum_ = -1;
}
