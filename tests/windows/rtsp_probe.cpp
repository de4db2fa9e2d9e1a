// rtsp_probe: speaks raw RTSP to a running ingest server (the Windows build under Wine, from the Linux
// side) and compares its replies, Date line removed, with the exact texts the server must give.
// Usage: rtsp_probe PORT   (connects to 127.0.0.1:PORT); exit status 0 when every reply matched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs a fixed conversation of RTSP requests over one TCP connection and compares each reply as
// text. main sends a request and waits for its whole reply before the next, with CSeq rising from
// 1 to 6. The Connection buffers what it receives and cuts out one reply at a time, then
// withoutDate removes the one line that changes with the clock. ANNOUNCE comes in the middle
// because its reply supplies the session id that the last two requests carry. A wrong reply
// elsewhere is counted and the run continues, but a wrong ANNOUNCE reply ends it.
constexpr int kReplyDeadlineMs = 10000;
// Expected in both the Public and the Allow header, so the order and spacing of the methods matter
// as much as their names.
const std::string kAllowed =
    "OPTIONS, ANNOUNCE, SETUP, TEARDOWN, RECORD, GET_PARAMETER, SET_PARAMETER, MEASURE_BANDWIDTH";
// Describes one H.264 and one AAC track. The control names are what SETUP appends to the URL, as
// in /streamid=0.
const char* const kSdp =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=probe\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\n"
    "a=control:streamid=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
    "config=1210\r\n"
    "a=control:streamid=1\r\n";

// Makes line ends visible in a mismatch report: CR becomes \r, and LF becomes \n followed by a
// real line break and four spaces, which keeps the text under the report's indentation.
std::string visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n\n    ";
        } else {
            out += c;
        }
    }
    return out;
}

// Owns the socket and the bytes received but not yet handed out. The destructor closes the
// descriptor, also after a failed connect.
class Connection {
public:
    bool open(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure errno is left as the system call set it, and main prints it.
        return connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }

    bool send(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            // A stream socket may take only part of the text, so the loop goes on from what was
            // accepted. MSG_NOSIGNAL turns a connection closed by the server into an error return
            // instead of a SIGPIPE that would end the probe.
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }

    // One whole reply: the header block and the body its Content-Length announces. Empty on
    // time-out or a closed connection.
    std::string readReply() {
        // One deadline covers the whole reply, so a server that trickles bytes cannot extend it
        // with each read.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyDeadlineMs);
        for (;;) {
            // Buffered bytes are examined before the clock and the socket, since an earlier read
            // may already have brought this reply in.
            const size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The head is cut at end + 2 so that its last header keeps its CRLF; the total
                // adds the 4 bytes of the blank-line mark and the body. For "RTSP/1.0 200 OK",
                // "CSeq: 6" and no body, end is 24 and the total 28.
                const size_t total = end + 4 + contentLength(pending_.substr(0, end + 2));
                if (pending_.size() >= total) {
                    std::string reply = pending_.substr(0, total);
                    // Bytes past this reply stay in the buffer for the next call.
                    pending_.erase(0, total);
                    return reply;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd ready{fd_, POLLIN, 0};
            // A time-out and a poll error both end the wait with an empty reply.
            if (poll(&ready, 1, int(left.count())) <= 0) return {};
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            pending_.append(buffer, size_t(n));
        }
    }

private:
    static size_t contentLength(const std::string& head) {
        // The leading CRLF ties the match to the start of a header line. It and "Content-Length: "
        // make up the 18 characters skipped before the number; a reply without the header has no
        // body.
        const size_t at = head.find("\r\nContent-Length: ");
        return at == std::string::npos ? 0 : size_t(std::strtoul(head.c_str() + at + 18, nullptr, 10));
    }

    int fd_ = -1;
    std::string pending_;
};

// The reply with its "Date: ..." line taken out; false when there is none right after the status
// line or the CSeq line, where the server always puts it.
bool withoutDate(const std::string& reply, std::string& rest) {
    size_t line = reply.find("\r\n") + 2;
    // The CSeq line is stepped over only when present, so the Date line may come first or second.
    if (reply.compare(line, 6, "CSeq: ") == 0) line = reply.find("\r\n", line) + 2;
    if (reply.compare(line, 6, "Date: ") != 0) return false;
    const size_t next = reply.find("\r\n", line);
    // 35 is the 6 characters of "Date: " plus the 29 of an HTTP date ending in GMT. The form is
    // checked but not the time itself.
    if (next == std::string::npos || next - line != 35 || reply.compare(next - 4, 4, " GMT") != 0)
        return false;
    // Text before the Date line and after its CRLF is joined, leaving what the server would have
    // sent without it.
    rest = reply.substr(0, line) + reply.substr(next + 2);
    return true;
}

int failures = 0;

// Sends the request and compares the reply; the reply (without Date) is left in reply.
void expectReply(Connection& connection, const char* name, const std::string& request,
                 const std::string& expected, std::string* reply = nullptr) {
    std::string got;
    std::string text;
    if (!connection.send(request)) {
        text = "(the request could not be sent)";
    } else {
        text = connection.readReply();
        // The bracketed texts stand in for a reply in the report. They contain no Date line, so
        // they end up as a mismatch.
        if (text.empty()) text = "(no reply within the deadline)";
    }
    const bool dated = withoutDate(text, got);
    if (reply != nullptr) *reply = got;
    // Both are required: a reply that is otherwise right but has no Date line also fails.
    if (dated && got == expected) {
        std::printf("  %s: as expected\n", name);
        return;
    }
    ++failures;
    std::printf(
        "  %s: WRONG REPLY\n    request:\n    %s\n    expected (and a Date line):\n    %s\n    got:\n    "
        "%s\n",
        name, visible(request).c_str(), visible(expected).c_str(), visible(text).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // A missing argument, a surplus one and text without digits all give 0, which the range test
    // below turns into the usage message.
    const long port = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (port <= 0 || port > 65535) {
        std::fputs("usage: rtsp_probe PORT\n", stderr);
        return 2;
    }
    Connection connection;
    if (!connection.open(uint16_t(port))) {
        std::printf("cannot connect to 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
        return 1;
    }
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/probe";
    expectReply(connection, "OPTIONS", "OPTIONS " + base + " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: " + kAllowed + "\r\n\r\n");
    // FETCH is not among the allowed methods, and the refusal must list those that are.
    expectReply(connection, "unknown method", "FETCH " + base + " RTSP/1.0\r\nCSeq: 2\r\n\r\n",
                "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 2\r\nAllow: " + kAllowed + "\r\n\r\n");
    // Sent before this probe has announced anything. The transport is an ordinary one, so the
    // session id is what the server has to object to.
    expectReply(connection, "SETUP of an unknown session",
                "SETUP " + base +
                    "/streamid=0 RTSP/1.0\r\nCSeq: 3\r\nSession: 0000ABCD\r\n"
                    "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
                "RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\n\r\n");

    // The session to set a track up in; its id is random, the rest of the reply is fixed.
    std::string announced;
    const std::string announce = "ANNOUNCE " + base +
                                 " RTSP/1.0\r\nCSeq: 4\r\nContent-Type: application/sdp\r\n"
                                 "Content-Length: " +
                                 std::to_string(std::strlen(kSdp)) + "\r\n\r\n" + kSdp;
    const std::string announcedHead = "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: ";
    const std::string announcedTail = ";timeout=40\r\n\r\n";
    // Not done through expectReply, because the random id rules out comparing the reply with one
    // fixed text.
    const bool sent = connection.send(announce);
    const std::string announceReply = sent ? connection.readReply() : std::string();
    // Fixed head, 8 characters, fixed tail. The size is tested first because compare throws when
    // its start lies past the end. The head is 35 characters long, so the first character that is
    // not an upper-case hex digit must be the semicolon at 43.
    const bool opened =
        withoutDate(announceReply, announced) &&
        announced.size() == announcedHead.size() + 8 + announcedTail.size() &&
        announced.compare(0, announcedHead.size(), announcedHead) == 0 &&
        announced.compare(announcedHead.size() + 8, std::string::npos, announcedTail) == 0 &&
        announced.find_first_not_of("0123456789ABCDEF", announcedHead.size()) == announcedHead.size() + 8;
    // The remaining requests need a session id, so there is no point in going on without one.
    if (!opened) {
        std::printf("  ANNOUNCE: WRONG REPLY\n    got:\n    %s\n", visible(announceReply).c_str());
        return 1;
    }
    const std::string session = announced.substr(announcedHead.size(), 8);
    std::printf("  ANNOUNCE: session %s\n", session.c_str());
    // A build without QUIC must refuse the transport rather than answer ports it cannot serve.
    expectReply(connection, "SETUP over RTP/AVP/QUIC",
                "SETUP " + base + "/streamid=0 RTSP/1.0\r\nCSeq: 5\r\nSession: " + session +
                    "\r\nTransport: RTP/AVP/QUIC;unicast;client_port=5000-5001\r\n\r\n",
                "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 5\r\n\r\n");
    // A 200 here also shows that the refused SETUP left the session in place.
    expectReply(connection, "TEARDOWN",
                "TEARDOWN " + base + " RTSP/1.0\r\nCSeq: 6\r\nSession: " + session + "\r\n\r\n",
                "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n");
    return failures == 0 ? 0 : 1;
}
