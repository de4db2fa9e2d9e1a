/*
 * Moves bytes from a socket to parsed messages: readMore appends what arrives to pending_,
 * parsePending cuts complete responses and "$" frames off its front into two queues, and the read
 * methods look in their queue before they wait for more. With a queue for each kind, a test can
 * ask for one while the other arrives first. Each read turns its deadline into a fixed point in
 * time, so several partial reads share one allowance. waitForClose instead gathers raw bytes
 * without parsing them. Nothing is locked, so a client must not be used by two threads at once.
 */
#include "integration/RtspTestClient.hh"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvid::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever"; with 0 it still checks
// the socket once.
int millisecondsUntil(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// True means only that poll reported something, which may be an error or hang-up, so the caller's
// next socket call has to tell. After a signal the remaining time is worked out afresh, so
// interruptions don't extend the wait.
bool waitFor(int sock, short events, Clock::time_point until) {
    pollfd entry{sock, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, millisecondsUntil(until));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

std::string Response::statusLine() const {
    return headerBlock.substr(0, headerBlock.find("\r\n"));
}

// lineStart rests on the CR LF before each line, so the status line is never matched. For "CSeq:
// 7" the colon must stand at index 4, right after the name, which keeps a longer name with the
// same beginning from matching.
std::optional<std::string> Response::header(std::string_view name) const {
    size_t lineStart = headerBlock.find("\r\n");
    while (lineStart != std::string::npos && lineStart + 2 < headerBlock.size()) {
        lineStart += 2;
        const size_t lineEnd = headerBlock.find("\r\n", lineStart);
        const std::string_view line(headerBlock.data() + lineStart, lineEnd - lineStart);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            return std::string(value);
        }
        lineStart = lineEnd;
    }
    return std::nullopt;
}

std::string Response::withoutDate() const {
    std::string text = headerBlock + body;
    const size_t date = text.find("\r\nDate: ");
    if (date == std::string::npos) return text;
    const size_t end = text.find("\r\n", date + 2);
    // The CR LF before the line stays and the line's own goes. In "A\r\nDate: x\r\n" date is 1 and
    // end is 10, so 9 characters are erased from index 3.
    return text.erase(date + 2, end - date);
}

// The socket is non-blocking only while connecting, so that the deadline bounds the connect.
// socket_ is set last, so every failure leaves it at -1.
RtspTestClient::RtspTestClient(uint16_t port, std::chrono::milliseconds deadline) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    const bool started =
        ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS;
    int error = 0;
    socklen_t length = sizeof error;
    // A socket also turns writable when its connect has failed; SO_ERROR tells the two apart.
    if (!started || !waitFor(sock, POLLOUT, Clock::now() + deadline) ||
        ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(sock);
        return;
    }
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    socket_ = sock;
}

RtspTestClient::~RtspTestClient() {
    if (socket_ >= 0) ::close(socket_);
}

uint16_t RtspTestClient::portOf(std::string_view url) {
    const size_t hostStart = url.find("://");
    if (hostStart == std::string_view::npos) return 0;
    // Without a slash hostEnd is npos, and substr cuts the oversized length down to the end of the
    // URL.
    const size_t hostEnd = url.find('/', hostStart + 3);
    const std::string_view host = url.substr(hostStart + 3, hostEnd - hostStart - 3);
    const size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return 554;
    return uint16_t(std::strtoul(std::string(host.substr(colon + 1)).c_str(), nullptr, 10));
}

bool RtspTestClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process. The call may take only part of the bytes, hence the
        // loop.
        const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(size_t(sent));
    }
    return true;
}

bool RtspTestClient::readMore(Clock::time_point until) {
    if (!waitFor(socket_, POLLIN, until)) return false;
    char buffer[65536];
    const ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
    if (count <= 0) return false;
    pending_.append(buffer, size_t(count));
    return true;
}

void RtspTestClient::parsePending() {
    for (;;) {
        while (pending_.compare(0, 2, "\r\n") == 0) {
            pending_.erase(0, 2);
            ++leadingLineEnds_;
        }
        if (pending_.empty()) return;
        if (pending_[0] != '$') {
            if (!takeResponse()) return;
            continue;
        }
        // "$", channel, 16-bit length, payload.
        if (pending_.size() < 4) return;
        // The casts stop a signed char from spreading its sign bit. Bytes 1 and 2 give 258, so the
        // frame is complete at 262 bytes.
        const size_t length = size_t(uint8_t(pending_[2])) << 8 | uint8_t(pending_[3]);
        if (pending_.size() < 4 + length) return;
        frames_.push_back(InterleavedFrame{uint8_t(pending_[1]), pending_.substr(4, length)});
        pending_.erase(0, 4 + length);
    }
}

// pending_ is left untouched until the whole body is there, so the call can be repeated after each
// read. A missing Content-Length counts as 0.
bool RtspTestClient::takeResponse() {
    const size_t headerEnd = pending_.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return false;
    Response response;
    response.headerBlock = pending_.substr(0, headerEnd + 4);
    const std::optional<std::string> length = response.header("Content-Length");
    const size_t bodyLength = length ? size_t(std::strtoull(length->c_str(), nullptr, 10)) : 0;
    if (pending_.size() < headerEnd + 4 + bodyLength) return false;
    response.body = pending_.substr(headerEnd + 4, bodyLength);
    response.leadingLineEnds = leadingLineEnds_;
    leadingLineEnds_ = 0;
    pending_.erase(0, headerEnd + 4 + bodyLength);
    responses_.push_back(std::move(response));
    return true;
}

std::optional<Response> RtspTestClient::readResponse(std::chrono::milliseconds deadline) {
    const Clock::time_point until = Clock::now() + deadline;
    for (;;) {
        // Parsing comes before reading because an earlier read may have brought several messages
        // at once.
        parsePending();
        if (!responses_.empty()) {
            Response response = std::move(responses_.front());
            responses_.pop_front();
            return response;
        }
        if (!readMore(until)) return std::nullopt;
    }
}

std::optional<InterleavedFrame> RtspTestClient::readInterleavedFrame(uint8_t channel,
                                                                     std::chrono::milliseconds deadline) {
    const Clock::time_point until = Clock::now() + deadline;
    for (;;) {
        parsePending();
        for (auto frame = frames_.begin(); frame != frames_.end(); ++frame) {
            if (frame->channel != channel) continue;
            // Moved out first, since erase destroys the element.
            InterleavedFrame found = std::move(*frame);
            frames_.erase(frame);
            return found;
        }
        if (!readMore(until)) return std::nullopt;
    }
}

bool RtspTestClient::answersOptions(int cseq, std::chrono::milliseconds deadline) {
    const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
    if (!send(request)) return false;
    // This takes the oldest unread response, so an earlier answer still queued normally makes the
    // check fail.
    const std::optional<Response> response = readResponse(deadline);
    return response && response->statusLine() == "RTSP/1.0 200 OK" &&
           response->header("CSeq") == std::to_string(cseq);
}

bool RtspTestClient::waitForClose(std::string& received, std::chrono::milliseconds deadline) {
    const Clock::time_point until = Clock::now() + deadline;
    for (;;) {
        if (!waitFor(socket_, POLLIN, until)) {
            received = pending_;
            return false;
        }
        char buffer[65536];
        const ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
        // An error such as a reset counts as closed too. received starts with any bytes still
        // unparsed from earlier reads, but responses and frames already queued are not in it.
        if (count <= 0) {
            received = pending_;
            return true;
        }
        pending_.append(buffer, size_t(count));
    }
}

}  // namespace korvid::test
