// MEASURE_BANDWIDTH: the one measure server of the RTSP server, its address, and the "readData"
// lines it writes to standard output for what a client pushes to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/HostTestSupport.hh"
#include "integration/RtspTestClient.hh"
#include "integration/ServerFixture.hh"

namespace korvid::test {
namespace {

using namespace std::chrono_literals;

// Sends standard output to a temporary file while it lives.
class StdoutCapture {
public:
    StdoutCapture() : file_(std::tmpfile()) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~StdoutCapture() {
        restore();
        std::fclose(file_);
    }

    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::string text() const {
        std::string text;
        char buffer[4096];
        ssize_t count;
        for (off_t offset = 0; (count = ::pread(::fileno(file_), buffer, sizeof buffer, offset)) > 0;
             offset += count) {
            text.append(buffer, size_t(count));
        }
        return text;
    }
    // True once text contains needle before the deadline.
    bool waitFor(const std::string& needle, std::chrono::milliseconds deadline) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (text().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

std::string measureAddress(uint16_t rtspPort) {
    RtspTestClient client(rtspPort);
    if (!client.send("MEASURE_BANDWIDTH rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 7\r\n\r\n")) return "";
    const std::optional<Response> response = client.readResponse();
    if (!response || response->statusLine() != "RTSP/1.0 200 OK" || response->header("CSeq") != "7")
        return "";
    return response->header("MeasureAddress").value_or("");
}

// Connects to 127.0.0.1:port, writes size bytes and closes.
bool push(uint16_t port, size_t size) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool sent = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::vector<char> data(size, 'x');
    for (size_t offset = 0; sent && offset < size;) {
        const ssize_t count = ::send(sock, data.data() + offset, size - offset, MSG_NOSIGNAL);
        sent = count > 0;
        if (sent) offset += size_t(count);
    }
    ::close(sock);
    return sent;
}

TEST(MeasureBandwidth, AnswersOneAddressAndReadsEverythingPushedToIt) {
    constexpr size_t kPushed = 1 << 20;
    ServerFixture fixture;
    // Before the first request, which starts the measure server.
    const uint16_t expectedMeasurePort = firstFreePort(uint16_t(fixture.port() + 1));
    ASSERT_NE(expectedMeasurePort, 0);
    const std::string address = measureAddress(fixture.port());
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(address, parts, std::regex("([0-9]+\\.){3}[0-9]+:([0-9]+)"))) << address;
    // Without an address of its own (a loopback-only namespace) the host answers the one the client
    // reached it on, never 0.0.0.0, which no client can reach.
    EXPECT_NE(address.rfind("0.0.0.0:", 0), 0u) << address;
    // The RTSP listener holds its own port, the first one tried, so the measure server takes the
    // first free one after it: the next one unless a client's closed connection lingers there.
    const uint16_t measurePort = uint16_t(std::stoul(parts[2]));
    EXPECT_EQ(measurePort, expectedMeasurePort);
    EXPECT_EQ(measureAddress(fixture.port()), address) << "a second request, on another connection";

    StdoutCapture capture;
    const bool pushed = push(measurePort, kPushed);
    const bool ended = capture.waitFor("readData -1\n", 5s);
    capture.restore();
    ASSERT_TRUE(pushed);
    ASSERT_TRUE(ended) << capture.text();

    std::istringstream lines(capture.text());
    std::string word;
    long value = 0;
    size_t total = 0;
    std::vector<long> values;
    while (lines >> word >> value) {
        EXPECT_EQ(word, "readData");
        values.push_back(value);
        if (value > 0) total += size_t(value);
    }
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), -1);
    EXPECT_EQ(std::count(values.begin(), values.end(), -1), 1);
    EXPECT_EQ(total, kPushed);
}

}  // namespace
}  // namespace korvid::test
