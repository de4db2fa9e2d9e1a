/*
 * Runs one RTSP connection over TCP: it writes requests, sends packets as "$" frames on the same
 * socket, and sorts incoming bytes into replies and frames. sendRequest queues what it sent in
 * pendingRequests_; readAvailable pairs each response with the front of that queue and moves it to
 * replies_, from which takeReply and awaitReply serve the caller. A connect must come first, as
 * openedOn sizes the input buffer. Socket and stream failures go through fail, which closes the
 * connection, while a time-out leaves it open.
 */
#include "RtspClient.hh"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Clock.hh"
#include "Sockets.hh"

namespace publish {

namespace {

constexpr int kSendTimeoutSeconds = 5;
// Bounds one readAvailable call, so that a server sending without pause cannot hold the caller
// there; poll is level-triggered, so bytes left in the socket wake it again.
constexpr int kReadsPerWakeUp = 16;

}  // namespace

RtspClient::~RtspClient() {
    close();
}

bool RtspClient::connect(const sockaddr_in& server, int timeoutMs, int interruptFd, std::string& error) {
    close();
    replies_.clear();
    const int fd = connectTcp(server, timeoutMs, interruptFd, error);
    if (fd < 0) return false;
    openedOn(fd, server);
    return true;
}

bool RtspClient::startConnect(const sockaddr_in& server, std::string& error) {
    close();
    replies_.clear();
    fd_ = startTcpConnect(server, error);
    server_ = server;
    return fd_ >= 0;
}

bool RtspClient::finishConnect(std::string& error) {
    if (fd_ < 0) return fail("not connected", error);
    std::string reason;
    if (!finishTcpConnect(fd_, reason))
        return fail("cannot connect to " + endpointText(server_) + ": " + reason, error);
    openedOn(fd_, server_);
    return true;
}

void RtspClient::openedOn(int fd, const sockaddr_in& server) {
    fd_ = fd;
    // A server that stops reading must not hang the publisher for ever.
    timeval timeout{kSendTimeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    server_ = server;
    local_ = localAddressOf(fd_);
    // Sets the size back to 4096 if an earlier connection had grown it; nothing buffered is lost,
    // since both offsets are 0 here.
    input_.resize(kInitialInputCapacity);
}

void RtspClient::close() {
    closeSocket(fd_);
    // Left in place, an old request would be paired with the first reply on the next connection.
    pendingRequests_.clear();
    inputStart_ = inputEnd_ = 0;
}

bool RtspClient::fail(const std::string& message, std::string& error) {
    error = message;
    close();
    return false;
}

bool RtspClient::sendRequest(std::string_view method, std::string_view url, std::string_view extraHeaders,
                             std::string_view body, uint32_t& cseq, std::string& error) {
    if (fd_ < 0) return fail("not connected", error);
    // Numbers run on across connections, and one is used up even when the send fails.
    cseq = nextCseq_++;
    std::string text;
    text.append(method).append(" ").append(url).append(" RTSP/1.0\r\n");
    text.append("CSeq: ").append(std::to_string(cseq)).append("\r\n");
    text.append("User-Agent: korvid-publish\r\n");
    text.append(extraHeaders);
    if (!body.empty()) text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("\r\n").append(body);
    std::string reason;
    if (!sendAll(fd_, reinterpret_cast<const uint8_t*>(text.data()), text.size(), reason)) {
        return fail("sending " + std::string(method) + " failed: " + reason, error);
    }
    // Recorded only once the whole text is sent; replies are read only in readAvailable, so none
    // can be matched before this entry exists.
    Reply pending;
    pending.cseq = cseq;
    pending.method = std::string(method);
    pendingRequests_.push_back(std::move(pending));
    return true;
}

bool RtspClient::readAvailable(std::string& error) {
    if (fd_ < 0) return fail("not connected", error);
    for (int reads = 0; reads < kReadsPerWakeUp; ++reads) {
        // At least one byte must be free: recv with a length of 0 would return 0, which is taken
        // below as the server closing.
        if (!makeRoom()) return fail("the server sent a malformed RTSP reply", error);
        const ssize_t got = recv(fd_, input_.data() + inputEnd_, input_.size() - inputEnd_, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (got < 0)
            return fail(std::string("reading from the server failed: ") + std::strerror(errno), error);
        if (got == 0) return fail("the server closed the connection", error);
        inputEnd_ += size_t(got);

        // One read may hold several pieces or end inside one; an incomplete tail stays between
        // inputStart_ and inputEnd_ until later reads complete it.
        for (;;) {
            RtspResponse response;
            const StreamPiece piece =
                nextStreamPiece(input_.data() + inputStart_, inputEnd_ - inputStart_, response);
            if (piece.kind == PieceKind::Incomplete) break;
            if (piece.kind == PieceKind::Invalid)
                return fail("the server sent a malformed RTSP reply", error);
            if (piece.kind == PieceKind::InterleavedFrame && listener_ != nullptr) {
                listener_->onInterleavedFrame(piece.channel, piece.payload, piece.payloadSize);
                // The listener may have written to the connection and lost it.
                if (fd_ < 0) return fail("the connection to the server was lost", error);
            }
            if (piece.kind == PieceKind::Response) {
                Reply reply;
                // With no request outstanding the response is still queued, with cseq 0 and an
                // empty method.
                if (!pendingRequests_.empty()) {
                    reply = std::move(pendingRequests_.front());
                    pendingRequests_.pop_front();
                }
                reply.response = std::move(response);
                replies_.push_back(std::move(reply));
            }
            inputStart_ += piece.length;
        }
    }
    return true;
}

bool RtspClient::makeRoom() {
    // Moving the unread tail to the front overwrites packets already shown to the listener, so
    // their pointers hold only during the callback.
    if (inputStart_ > 0) {
        std::memmove(input_.data(), input_.data() + inputStart_, inputEnd_ - inputStart_);
        inputEnd_ -= inputStart_;
        inputStart_ = 0;
    }
    if (inputEnd_ < input_.size()) return true;
    // The limits on a reply's head and body keep every incomplete piece well below the capacity.
    if (input_.size() >= kInputCapacity) return false;
    // Doubling from 4096 reaches 131072 in five steps; the largest response takes 16384 + 65536 =
    // 81920 bytes and the largest frame 4 + 65535 = 65539, so both fit.
    input_.resize(std::min(input_.size() * 2, kInputCapacity));
    return true;
}

bool RtspClient::takeReply(Reply& out) {
    if (replies_.empty()) return false;
    out = std::move(replies_.front());
    replies_.pop_front();
    return true;
}

bool RtspClient::awaitReply(Reply& out, int timeoutMs, int interruptFd, std::string& error) {
    const uint64_t deadline = monotonicMicros() + uint64_t(timeoutMs) * 1000u;
    // The queue is tried first, so a reply already read is returned even with timeoutMs 0 or after
    // the connection closed.
    while (!takeReply(out)) {
        if (fd_ < 0) return fail("not connected", error);
        const uint64_t now = monotonicMicros();
        if (now >= deadline) {
            error = "no reply from the server in time";
            return false;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {interruptFd, POLLIN, 0}};
        // Rounds up to whole milliseconds: 1500 microseconds left give 2. Rounding down would make
        // the last 999 a busy loop of zero time-outs.
        const int ready = poll(fds, interruptFd >= 0 ? 2 : 1, int((deadline - now + 999) / 1000));
        if (ready < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno), error);
        if (interruptFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            error = "interrupted";
            return false;
        }
        // A reply that came just before the connection was lost is still the answer.
        if (ready > 0 && fds[0].revents != 0 && !readAvailable(error) && replies_.empty()) return false;
    }
    return true;
}

bool RtspClient::exchange(std::string_view method, std::string_view url, std::string_view extraHeaders,
                          std::string_view body, int timeoutMs, RtspResponse& response, std::string& error) {
    uint32_t cseq;
    if (!sendRequest(method, url, extraHeaders, body, cseq, error)) return false;
    Reply reply;
    if (!awaitReply(reply, timeoutMs, -1, error)) {
        error = std::string(method) + ": " + error;
        return false;
    }
    // Handed over before the status check, so that the caller can read the headers of a refusal
    // such as 401; a status of 0 (no code) also counts as refused.
    response = std::move(reply.response);
    if (response.status < 200 || response.status > 299) {
        error = std::string(method) + " refused: " + response.statusLine;
        return false;
    }
    return true;
}

bool RtspClient::sendInterleaved(uint8_t channel, const uint8_t* packet, size_t size, std::string& error) {
    if (fd_ < 0) return fail("not connected", error);
    // The prefix has 16 bits for the length. Nothing has been sent yet, so the stream is intact
    // and the connection stays open.
    if (size > kMaxInterleavedPacketSize) {
        error = "packet too large for an interleaved frame";
        return false;
    }
    // One send per frame, so that a frame is never split by another writer's bytes.
    frame_.resize(kInterleavedPrefixSize + kMaxInterleavedPacketSize);
    storeInterleavedPrefix(frame_.data(), channel, size);
    std::memcpy(frame_.data() + kInterleavedPrefixSize, packet, size);
    std::string reason;
    if (!sendAll(fd_, frame_.data(), kInterleavedPrefixSize + size, reason))
        return fail("sending to the server failed: " + reason, error);
    return true;
}

}  // namespace publish
