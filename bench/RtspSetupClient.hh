// A blocking RTSP/1.0 conversation over loopback for the load generator's publisher set-up
// (ANNOUNCE, SETUP, RECORD): one request at a time, each reply awaited with a time-out.
#pragma once

#include <arpa/inet.h>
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

namespace bench {

struct RtspReply {
    int status = 0;
    std::string session;    // the "Session:" value without parameters
    std::string transport;  // the "Transport:" value
};

class RtspSetupClient {
public:
    RtspSetupClient() = default;
    RtspSetupClient(const RtspSetupClient&) = delete;
    RtspSetupClient& operator=(const RtspSetupClient&) = delete;
    ~RtspSetupClient() {
        if (fd_ >= 0) close(fd_);
    }

    // Connects to 127.0.0.1:port; every later reply must arrive within timeoutSeconds.
    bool connectTo(uint16_t port, int timeoutSeconds, std::string& error) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return fail("socket", error);
        timeval timeout{timeoutSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return fail("connect", error);
        return true;
    }

    // Hands the connected socket over to the caller, which closes it.
    int releaseSocket() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Sends one request (headers: extra lines, each ending in CRLF) and reads its reply.
    bool exchange(const char* method, const std::string& url, const std::string& headers,
                  const std::string& body, RtspReply& reply, std::string& error) {
        std::string request = std::string(method) + " " + url +
                              " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers;
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        if (!sendAll(request)) return fail(method, error);
        std::string head;
        if (!readHead(head)) return fail(method, error);
        return parseReply(head, reply, method, error);
    }

private:
    bool sendAll(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }

    // Reads up to the blank line that ends the reply's head; replies of these methods carry no body.
    bool readHead(std::string& head) {
        errno = 0;
        char buffer[2048];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            head.append(buffer, size_t(n));
            // Interleaved "$" frames may follow RECORD's reply: they are not part of the head.
            if (head.size() > 65536) return false;
        }
        head.resize(head.find("\r\n\r\n") + 2);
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

    bool parseReply(const std::string& head, RtspReply& reply, const char* method, std::string& error) {
        if (head.compare(0, 9, "RTSP/1.0 ") != 0) {
            error = std::string(method) + ": not an RTSP reply";
            return false;
        }
        reply.status = std::atoi(head.c_str() + 9);
        reply.session = headerValue(head, "Session");
        reply.session = reply.session.substr(0, reply.session.find(';'));
        reply.transport = headerValue(head, "Transport");
        if (reply.status != 200) {
            error = std::string(method) + ": " + head.substr(0, head.find("\r\n"));
            return false;
        }
        return true;
    }

    static bool fail(const char* what, std::string& error) {
        const char* reason = errno == EAGAIN ? "no reply within the time-out"
                             : errno != 0    ? std::strerror(errno)
                                             : "connection closed";
        error = std::string(what) + ": " + reason;
        return false;
    }

    int fd_ = -1;
    unsigned cseq_ = 0;
};

}  // namespace bench
