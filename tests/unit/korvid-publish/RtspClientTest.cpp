/*
 * Runs the RTSP client against a small server on a loopback port that answers from a list of
 * canned replies in a thread of its own. The client either connects in one call or starts the
 * connect, waits for the socket to become writable and finishes it. After that, exchange sends a
 * request and fills in the response, or an error text when it fails. Each test creates the server
 * before the client, so the client is destroyed first and its closing socket releases a server
 * still waiting for bytes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "../../../tools/korvid-publish/RtspClient.hh"

namespace {

// Only an upper bound against a hanging test; a passing run does not wait it out.
constexpr int kTimeoutMs = 5000;

// One connection on loopback that answers each request (a head ending in a blank line) with the next
// canned reply, then closes.
class CannedServer {
public:
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns, even if accept has not been reached.
    explicit CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is still 0 here, which lets the system choose a free one; getsockname reads it
        // back for address().
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        address_ = address;
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        // The thread uses listener_ until serve returns, so it has to end before the socket is
        // closed.
        thread_.join();
        close(listener_);
    }

    const sockaddr_in& address() const { return address_; }

private:
    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        // The time limit lets the destructor's join return even when no client ever connects.
        if (poll(&waiting, 1, kTimeoutMs) != 1) return;
        const int connection = accept(listener_, nullptr, nullptr);
        // Kept across the requests, because one read may bring the end of one request together
        // with the start of the next.
        std::string received;
        for (const std::string& reply : replies_) {
            char buffer[4096];
            ssize_t got = 0;
            while (received.find("\r\n\r\n") == std::string::npos &&
                   (got = recv(connection, buffer, sizeof buffer, 0)) > 0)
                received.append(buffer, size_t(got));
            if (got < 0) break;
            // Only the head is removed. The body of an ANNOUNCE, such as "v=0\r\n", stays in front
            // of the next request, which does no harm as long as the body holds no blank line.
            received.erase(0, received.find("\r\n\r\n") + 4);
            // Without MSG_NOSIGNAL, writing to a client that has already closed would raise
            // SIGPIPE and end the whole test program.
            send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        close(connection);
    }

    std::vector<std::string> replies_;
    int listener_ = -1;
    sockaddr_in address_{};
    std::thread thread_;
};

TEST(PublishRtspClientTest, ExchangeAnswersTheReplyAndTellsARefusal) {
    CannedServer server({"RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 00C0FFEE;timeout=60\r\n\r\n",
                         "RTSP/1.0 454 Session Not Found\r\nCSeq: 2\r\n\r\n"});
    publish::RtspClient client;
    std::string error;
    ASSERT_TRUE(client.connect(server.address(), kTimeoutMs, -1, error)) << error;
    publish::RtspResponse response;
    ASSERT_TRUE(client.exchange("ANNOUNCE", "rtsp://127.0.0.1/a", "", "v=0\r\n", kTimeoutMs, response, error))
        << error;
    // The header value comes back whole, parameter included; splitting it is left to the caller.
    EXPECT_EQ(response.header("Session"), "00C0FFEE;timeout=60");

    // A refusal returns false like a transport failure, but the response is filled in all the
    // same. The status is what tells the two apart.
    EXPECT_FALSE(client.exchange("RECORD", "rtsp://127.0.0.1/a", "Session: 00C0FFEE\r\n", "", kTimeoutMs,
                                 response, error));
    EXPECT_EQ(response.status, 454);
    EXPECT_EQ(error, "RECORD refused: RTSP/1.0 454 Session Not Found");
}

TEST(PublishRtspClientTest, AReplyThatCameBeforeTheCloseIsStillTaken) {
    CannedServer server({"RTSP/1.0 503 Service Unavailable\r\nCSeq: 1\r\n\r\n"});
    publish::RtspClient client;
    std::string error;
    ASSERT_TRUE(client.connect(server.address(), kTimeoutMs, -1, error)) << error;
    publish::RtspResponse response;
    // The server closes right after its only reply, so the client may find the reply and the end
    // of the stream together. False is expected either way; only the status shows that the reply
    // was read first.
    EXPECT_FALSE(client.exchange("OPTIONS", "rtsp://127.0.0.1/", "", "", kTimeoutMs, response, error));
    EXPECT_EQ(response.status, 503) << error;
}

TEST(PublishRtspClientTest, ConnectsWithoutBlockingAndTakesALongReply) {
    const std::string body(20000, 'b');  // well beyond the client's first input buffer
    CannedServer server(
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body});
    publish::RtspClient client;
    std::string error;
    ASSERT_TRUE(client.startConnect(server.address(), error)) << error;
    // A connect in progress makes the socket writable once it is decided, for better or worse.
    // finishConnect then has to find out which.
    pollfd writable{client.fd(), POLLOUT, 0};
    ASSERT_EQ(poll(&writable, 1, kTimeoutMs), 1);
    ASSERT_TRUE(client.finishConnect(error)) << error;
    publish::RtspResponse response;
    ASSERT_TRUE(client.exchange("DESCRIBE", "rtsp://127.0.0.1/a", "", "", kTimeoutMs, response, error))
        << error;
    EXPECT_EQ(response.body, body);
}

TEST(PublishRtspClientTest, AConnectThatNobodyTakesFailsAtTheStartOrTheFinish) {
    sockaddr_in closedPort{};
    {
        // With no replies the server accepts one connection and closes it. The opener provides
        // that connection, so the destructor does not wait for the poll to time out. After the
        // block nothing listens on the port.
        CannedServer server({});
        closedPort = server.address();
        publish::RtspClient opener;
        std::string error;
        ASSERT_TRUE(opener.connect(server.address(), kTimeoutMs, -1, error)) << error;
    }
    publish::RtspClient client;
    std::string error;
    // On loopback the refusal may come at once or only after the wait, so both paths are accepted.
    // On the early path errno must still hold the reason when startConnect returns.
    if (!client.startConnect(closedPort, error)) {
        EXPECT_EQ(errno, ECONNREFUSED) << error;
        return;
    }
    pollfd writable{client.fd(), POLLOUT, 0};
    // poll reports an error condition even though only POLLOUT was asked for, so a refused connect
    // wakes it too.
    ASSERT_EQ(poll(&writable, 1, kTimeoutMs), 1);
    EXPECT_FALSE(client.finishConnect(error));
    // A failed finish must also give up the socket, so that the client does not look connected.
    EXPECT_FALSE(client.isOpen());
}

}  // namespace
