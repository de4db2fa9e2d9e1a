// The publisher's RTSP connection (RFC 2326): requests with increasing CSeq numbers, their replies
// in the order the server sends them, and the interleaved "$" frames that share the connection
// once tracks travel over it. Sends block (with a time-out); reads happen when poll() says so.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "RtspMessage.hh"

namespace publish {

class RtspClient {
public:
    class FrameListener {
    public:
        virtual void onInterleavedFrame(uint8_t channel, const uint8_t* packet, size_t size) = 0;

    protected:
        ~FrameListener() = default;
    };

    // A reply together with the request it answers; replies are matched to requests by order,
    // since some error replies carry no CSeq.
    struct Reply {
        RtspResponse response;
        uint32_t cseq = 0;
        std::string method;
    };

    RtspClient() = default;
    ~RtspClient();
    RtspClient(const RtspClient&) = delete;
    RtspClient& operator=(const RtspClient&) = delete;

    // Connects within timeoutMs; interruptFd (or -1) cuts the wait short when it becomes readable.
    bool connect(const sockaddr_in& server, int timeoutMs, int interruptFd, std::string& error);
    // For many connections on one poller: startConnect, then finishConnect once fd() is writable.
    // startConnect's false leaves errno telling why.
    bool startConnect(const sockaddr_in& server, std::string& error);
    bool finishConnect(std::string& error);
    // Replies that came before the close can still be taken, until the next connect.
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const sockaddr_in& serverAddress() const { return server_; }
    const sockaddr_in& localAddress() const { return local_; }
    void setFrameListener(FrameListener* listener) { listener_ = listener; }

    // Sends one request; extraHeaders are complete lines. cseq receives its number. False, with
    // the connection closed, when the send fails.
    bool sendRequest(std::string_view method, std::string_view url, std::string_view extraHeaders,
                     std::string_view body, uint32_t& cseq, std::string& error);
    // Reads what the socket holds now and splits it into replies and frames (frames go to the
    // listener at once). False, with the connection closed, when it was lost or cannot be followed.
    bool readAvailable(std::string& error);
    // The oldest reply not taken yet.
    bool takeReply(Reply& out);
    // Waits up to timeoutMs for the next reply, reading frames meanwhile; interruptFd (or -1)
    // ends the wait when it becomes readable.
    bool awaitReply(Reply& out, int timeoutMs, int interruptFd, std::string& error);
    // One request and its reply, for a client that has no other request outstanding. False
    // unless the reply is a success; response holds whatever reply came.
    bool exchange(std::string_view method, std::string_view url, std::string_view extraHeaders,
                  std::string_view body, int timeoutMs, RtspResponse& response, std::string& error);

    bool sendInterleaved(uint8_t channel, const uint8_t* packet, size_t size, std::string& error);

private:
    // Replies are small: the input starts small and grows only for a long reply or frame, so that
    // a load generator can hold thousands of clients.
    static constexpr size_t kInitialInputCapacity = 4096;
    static constexpr size_t kInputCapacity = 131072;

    bool fail(const std::string& message, std::string& error);
    void openedOn(int fd, const sockaddr_in& server);
    // Room after the buffered bytes; false when the input is full at its capacity.
    bool makeRoom();

    int fd_ = -1;
    sockaddr_in server_{};
    sockaddr_in local_{};
    uint32_t nextCseq_ = 1;
    std::deque<Reply> pendingRequests_;  // sent, not yet answered: cseq and method
    std::deque<Reply> replies_;
    FrameListener* listener_ = nullptr;
    std::vector<uint8_t> input_;
    size_t inputStart_ = 0;
    size_t inputEnd_ = 0;
    std::vector<uint8_t> frame_;  // sized at the first interleaved send
};

}  // namespace publish
