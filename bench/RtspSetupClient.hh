// One RTSP/1.0 client connection over loopback for the load generators' publisher set-up. Blocking
// use: connectTo, then exchange one request at a time, each reply awaited with a time-out.
// Non-blocking use, for many conversations on one epoll: startConnect, connectResult once the
// socket is writable, sendRequest, then readReply whenever it is readable.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "BenchSupport.hh"

namespace bench {

struct RtspReply {
    int status = 0;
    std::string session;    // the "Session:" value without parameters
    std::string transport;  // the "Transport:" value
};

class RtspSetupClient {
public:
    enum class Read { reply, pending, idle, closed };  // idle: nothing arrived (or the time-out passed)

    RtspSetupClient() = default;
    RtspSetupClient(const RtspSetupClient&) = delete;
    RtspSetupClient& operator=(const RtspSetupClient&) = delete;
    ~RtspSetupClient() { closeSocket(); }

    int socket() const { return fd_; }

    void closeSocket() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        inbound_.clear();
    }

    // Connects to 127.0.0.1:port; every later reply must arrive within timeoutSeconds.
    bool connectTo(uint16_t port, int timeoutSeconds, std::string& error) {
        if (!openSocket()) return fail("socket", error);
        timeval timeout{timeoutSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const sockaddr_in address = loopbackAddress(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return fail("connect", error);
        return true;
    }

    // A non-blocking connect; false (errno set) when no socket could be had or the server refused at once.
    bool startConnect(uint16_t port) {
        if (!openSocket()) return false;
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        const sockaddr_in address = loopbackAddress(port);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
               errno == EINPROGRESS;
    }

    // Whether the connect that startConnect began succeeded; ask once the socket is writable.
    bool connectResult() const {
        int error = 0;
        socklen_t length = sizeof error;
        return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }

    // Sends one request (headers: extra lines, each ending in CRLF) as a whole.
    bool sendRequest(const char* method, const std::string& url, const std::string& headers,
                     const std::string& body) {
        std::string request = std::string(method) + " " + url +
                              " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers;
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }

    // Takes in what one receive call gives and answers reply once a whole reply is in. A blocking
    // socket waits up to its time-out; bytes after the reply (interleaved frames) are kept.
    Read readReply(RtspReply& reply) {
        if (takeReply(reply)) return Read::reply;
        char buffer[4096];
        errno = 0;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) return Read::pending;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::idle;
        if (n <= 0 || inbound_.size() > 65536) return Read::closed;
        inbound_.append(buffer, size_t(n));
        return takeReply(reply) ? Read::reply : Read::pending;
    }

    // Sends one request and awaits its reply on a blocking socket; false unless it is a 200.
    bool exchange(const char* method, const std::string& url, const std::string& headers,
                  const std::string& body, RtspReply& reply, std::string& error) {
        if (!sendRequest(method, url, headers, body)) return fail(method, error);
        Read read;
        while ((read = readReply(reply)) == Read::pending) {
        }
        if (read != Read::reply) {
            if (read == Read::idle) errno = EAGAIN;
            return fail(method, error);
        }
        if (reply.status != 200) {
            error = std::string(method) + ": " + (reply.status == 0 ? "not an RTSP reply" : statusLine_);
            return false;
        }
        return true;
    }

private:
    bool openSocket() {
        closeSocket();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }

    // Moves one whole reply (head and any body) out of the inbound bytes. Status 0: not RTSP.
    bool takeReply(RtspReply& reply) {
        const size_t headEnd = inbound_.find("\r\n\r\n");
        if (headEnd == std::string::npos) return false;
        const std::string_view head(inbound_.data(), headEnd + 2);
        const size_t bodyBytes = std::strtoul(headerValue(head, "Content-Length").c_str(), nullptr, 10);
        if (inbound_.size() < headEnd + 4 + bodyBytes) return false;
        reply.status = head.compare(0, 9, "RTSP/1.0 ") == 0 ? std::atoi(head.data() + 9) : 0;
        reply.session = headerValue(head, "Session");
        reply.session = reply.session.substr(0, reply.session.find(';'));
        reply.transport = headerValue(head, "Transport");
        statusLine_.assign(head.substr(0, head.find("\r\n")));
        inbound_.erase(0, headEnd + 4 + bodyBytes);
        return true;
    }

    static std::string headerValue(std::string_view head, std::string_view name) {
        size_t lineStart = head.find("\r\n");
        while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
            lineStart += 2;
            const size_t lineEnd = head.find("\r\n", lineStart);
            std::string_view line = head.substr(lineStart, lineEnd - lineStart);
            if (line.size() > name.size() && line[name.size()] == ':' &&
                strncasecmp(line.data(), name.data(), name.size()) == 0) {
                line.remove_prefix(name.size() + 1);
                while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
                return std::string(line);
            }
            lineStart = lineEnd;
        }
        return {};
    }

    static bool fail(const char* what, std::string& error) {
        const char* reason = errno == EAGAIN || errno == EINPROGRESS ? "no reply within the time-out"
                             : errno != 0                            ? std::strerror(errno)
                                                                     : "connection closed";
        error = std::string(what) + ": " + reason;
        return false;
    }

    int fd_ = -1;
    unsigned cseq_ = 0;
    std::string inbound_;
    std::string statusLine_;
};

}  // namespace bench
