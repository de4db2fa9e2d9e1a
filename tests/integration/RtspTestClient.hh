// A blocking TCP client on loopback for the server tests. Every wait has a deadline, so a server that
// never answers fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::test {

// One RTSP or HTTP response: the header block (through CR LF CR LF) and the Content-Length body.
struct Response {
    std::string headerBlock;
    std::string body;
    // Empty lines (CR LF) that came before the status line and were skipped.
    int leadingLineEnds = 0;

    std::string statusLine() const;
    // Value of the first header of that name (case-insensitive), without leading blanks; nullopt if absent.
    std::optional<std::string> header(std::string_view name) const;
    // The whole response with its "Date:" line removed, for comparing with an exact expected text.
    std::string withoutDate() const;
};

// One "$" frame of a track carried in the RTSP connection.
struct InterleavedFrame {
    uint8_t channel = 0;
    std::string payload;
};

class RtspTestClient {
public:
    static constexpr std::chrono::milliseconds kDeadline{5000};

    // Connects to 127.0.0.1:port; connected() tells whether that worked.
    explicit RtspTestClient(uint16_t port, std::chrono::milliseconds deadline = kDeadline);
    ~RtspTestClient();
    RtspTestClient(const RtspTestClient&) = delete;
    RtspTestClient& operator=(const RtspTestClient&) = delete;

    // The port of an "rtsp://host:port/" URL; 554 when it names none.
    static uint16_t portOf(std::string_view url);

    bool connected() const { return socket_ >= 0; }
    // Writes all bytes (one write call per send, Nagle off); false when the connection failed.
    bool send(std::string_view bytes);
    // nullopt when the connection closed, failed or the deadline passed first. Interleaved frames that
    // come first are kept for readInterleavedFrame.
    std::optional<Response> readResponse(std::chrono::milliseconds deadline = kDeadline);
    // The next "$" frame on channel; responses and other channels' frames that come first are kept.
    std::optional<InterleavedFrame> readInterleavedFrame(uint8_t channel,
                                                         std::chrono::milliseconds deadline = kDeadline);
    // Sends an OPTIONS with that CSeq and reads its answer: a way to show that nothing else is queued.
    bool answersOptions(int cseq, std::chrono::milliseconds deadline = kDeadline);
    // True when the peer closes the connection before the deadline; received holds what came first.
    bool waitForClose(std::string& received, std::chrono::milliseconds deadline = kDeadline);

private:
    // Reads more bytes into pending_; false on close, error or deadline.
    bool readMore(std::chrono::steady_clock::time_point until);
    // Moves the complete responses and frames at the front of pending_ into their queues.
    void parsePending();
    // A complete response at the front of pending_ into responses_; false while it is incomplete.
    bool takeResponse();

    int socket_ = -1;
    std::string pending_;
    int leadingLineEnds_ = 0;
    std::deque<Response> responses_;
    std::deque<InterleavedFrame> frames_;
};

}  // namespace korvid::test
