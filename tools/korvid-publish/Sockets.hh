// The few POSIX socket operations the publisher needs, each answering a readable error text
// instead of leaving errno to the caller.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace publish {

// The IPv4 address of host (a name or dotted address) with port.
bool resolveIpv4(const std::string& host, uint16_t port, sockaddr_in& out, std::string& error);

// A connected TCP socket, or -1. Gives up after timeoutMs, or as soon as interruptFd (if not -1)
// becomes readable.
int connectTcp(const sockaddr_in& address, int timeoutMs, int interruptFd, std::string& error);

// The non-blocking start of a TCP connect: a socket whose connect is under way, or -1 with errno
// telling why (ECONNREFUSED when the server refused at once).
int startTcpConnect(const sockaddr_in& address, std::string& error);
// Once fd is writable: whether its connect succeeded; fd is then blocking, with Nagle off.
bool finishTcpConnect(int fd, std::string& error);

// A UDP socket bound to address with a port the system picks; port receives it. -1 on failure.
int openUdpSocket(const in_addr& address, uint16_t& port, std::string& error);

// Sends all bytes on a blocking socket, resuming after signals. False when the peer is gone or
// the send time-out ran out.
bool sendAll(int fd, const uint8_t* data, size_t size, std::string& error);

std::string addressText(const in_addr& address);
std::string endpointText(const sockaddr_in& address);

sockaddr_in localAddressOf(int fd);
sockaddr_in withPort(sockaddr_in address, uint16_t port);

void closeSocket(int& fd);

}  // namespace publish
