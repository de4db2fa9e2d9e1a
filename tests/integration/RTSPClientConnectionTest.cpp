// Request collection and dispatch of the RTSP server's client connections, over loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "integration/RtspTestClient.hh"
#include "integration/ServerFixture.hh"

namespace korvid::test {
namespace {

// Runs a real RTSP server for each test, talks to it through plain TCP clients and compares what
// comes back, byte for byte where the reply is fixed. A parameterised test sends one request per
// case and then a second on the same connection, to show what state the first one left. The other
// tests cover what a single exchange can't: pipelining, split writes, the request buffer's limit,
// bodies that arrive late, and requests tunnelled through an HTTP GET and POST pair. Server state
// is read through the fixture's onLoop or waitUntil.
const std::string kAllowed =
    "OPTIONS, ANNOUNCE, SETUP, TEARDOWN, RECORD, GET_PARAMETER, SET_PARAMETER, MEASURE_BANDWIDTH";

// A request that needs no stream or session. The number comes back in the reply's CSeq line, which
// is how the tests tell which request was answered.
std::string options(int cseq) {
    return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

// The test for empty is needed because find_first_not_of finds nothing in an empty text either,
// which would count as all digits.
bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "Date: Tue, Dec 22 2026 18:55:02 GMT" right after the status line, or after the CSeq line.
bool dateLineFollowsStatus(const std::string& headerBlock) {
    size_t line = headerBlock.find("\r\n") + 2;
    // A reply that repeats the request's CSeq puts it ahead of the Date; in replies without one,
    // such as the HTTP answers, the Date comes first.
    if (headerBlock.compare(line, 6, "CSeq: ") == 0) line = headerBlock.find("\r\n", line) + 2;
    const std::string date = headerBlock.substr(line, headerBlock.find("\r\n", line) - line);
    // The length test must come first: substr throws for a start beyond the end, so the fixed
    // offsets need all 35 characters. In the example above "22" is at 15, "2026" at 18, "18" at
    // 23, "55" at 26, "02" at 29 and " GMT" at 31. The names of day and month go unchecked.
    return date.size() == 35 && date.compare(0, 6, "Date: ") == 0 && date.compare(9, 2, ", ") == 0 &&
           isDigits(date.substr(15, 2)) && isDigits(date.substr(18, 4)) && isDigits(date.substr(23, 2)) &&
           date[25] == ':' && isDigits(date.substr(26, 2)) && date[28] == ':' &&
           isDigits(date.substr(29, 2)) && date.compare(31, 4, " GMT") == 0;
}

// One request, sent exactly as written, and the reply it must draw. GoogleTest builds the test's
// name from name, so it has to be unique and free of spaces and punctuation.
struct ExactReplyCase {
    const char* name;
    std::string request;
    std::string expected;      // the whole response without its Date line
    int trailingLineEnds = 0;  // empty lines the reply text ends with after its header block
};

class ExactReplyTest : public testing::TestWithParam<ExactReplyCase> {};

TEST_P(ExactReplyTest, AnswersWithTheExactText) {
    ServerFixture fixture;
    RtspTestClient client(fixture.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(GetParam().request));
    const std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->withoutDate(), GetParam().expected);
    // Every reply carries a Date line in the same place, and the connection stays usable.
    EXPECT_TRUE(dateLineFollowsStatus(response->headerBlock)) << response->headerBlock;
    ASSERT_TRUE(client.send(options(99)));
    const std::optional<Response> next = client.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->header("CSeq"), "99");
    // Empty lines behind the first reply can't be seen while reading it, as its header block is
    // already complete; they turn up ahead of the next status line. The HTTP 405 cases expect one,
    // the others none.
    EXPECT_EQ(next->leadingLineEnds, GetParam().trailingLineEnds);
}

// Method names are case-sensitive: "options" gets the 405 of an unknown method. A 400 Bad Request
// leaves out the CSeq even when the request had one, whereas 400 SDP Invalid and 454 repeat it. Of
// the two huge Content-Length values, 18446744073709551615 is 2^64-1 and still fits 64 bits while
// the longer one doesn't; both must be refused, not waited for. One CR LF ahead of a request is
// skipped, but two with nothing else count as a bad request.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, ExactReplyTest,
    testing::Values(
        ExactReplyCase{"Options", "OPTIONS rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                       "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: " + kAllowed + "\r\n\r\n"},
        ExactReplyCase{"LowerCaseMethod", "options rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 2\r\n\r\n",
                       "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 2\r\nAllow: " + kAllowed + "\r\n\r\n"},
        ExactReplyCase{"UnknownMethod", "FETCH rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\n\r\n",
                       "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 3\r\nAllow: " + kAllowed + "\r\n\r\n"},
        ExactReplyCase{"ServerGetParameter", "GET_PARAMETER * RTSP/1.0\r\nCSeq: 4\r\n\r\n",
                       "RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: 10\r\n\r\n2018.02.28"},
        ExactReplyCase{"ServerSetParameter", "SET_PARAMETER * RTSP/1.0\r\nCSeq: 5\r\n\r\n",
                       "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n"},
        ExactReplyCase{"OtherMethodOnStar", "PLAY * RTSP/1.0\r\nCSeq: 6\r\n\r\n",
                       "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 6\r\nAllow: " + kAllowed + "\r\n\r\n"},
        ExactReplyCase{"NoCSeq", "OPTIONS * RTSP/1.0\r\n\r\n",
                       "RTSP/1.0 400 Bad Request\r\nAllow: " + kAllowed + "\r\n\r\n"},
        ExactReplyCase{"RecordWithoutSession", "RECORD rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 7\r\n\r\n",
                       "RTSP/1.0 454 Session Not Found\r\nCSeq: 7\r\n\r\n"},
        ExactReplyCase{"TeardownWithoutSession",
                       "TEARDOWN rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 8\r\n\r\n",
                       "RTSP/1.0 454 Session Not Found\r\nCSeq: 8\r\n\r\n"},
        ExactReplyCase{"OptionsWithUnknownSession",
                       "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\nSession: 12345678\r\n\r\n",
                       "RTSP/1.0 454 Session Not Found\r\nCSeq: 9\r\n\r\n"},
        ExactReplyCase{
            "SetupWithUnknownSession",
            "SETUP rtsp://127.0.0.1/live/cam/track1 RTSP/1.0\r\nCSeq: 10\r\nSession: 0000ABCD\r\n\r\n",
            "RTSP/1.0 454 Session Not Found\r\nCSeq: 10\r\n\r\n"},
        ExactReplyCase{"AnnounceWithoutBody",
                       "ANNOUNCE rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 11\r\n\r\n",
                       "RTSP/1.0 400 SDP Invalid\r\nCSeq: 11\r\n\r\n"},
        ExactReplyCase{"AnnounceWithEmptyBody",
                       "ANNOUNCE rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 12\r\nContent-Length: 0\r\n\r\n",
                       "RTSP/1.0 400 SDP Invalid\r\nCSeq: 12\r\n\r\n"},
        ExactReplyCase{"Register", "REGISTER rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 13\r\n\r\n",
                       "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 13\r\nAllow: " + kAllowed + "\r\n\r\n"},
        ExactReplyCase{
            "Deregister",
            "DEREGISTER rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 14\r\nTransport: reuse_connection=1; "
            "preferred_delivery_protocol=interleaved; proxy_l_suffix=x\r\n\r\n",
            "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 14\r\nAllow: " + kAllowed + "\r\n\r\n"},
        ExactReplyCase{"LeadingLineEndIsNotAnEnd", "\r\nOPTIONS * RTSP/1.0\r\nCSeq: 15\r\n\r\n",
                       "RTSP/1.0 200 OK\r\nCSeq: 15\r\nPublic: " + kAllowed + "\r\n\r\n"},
        ExactReplyCase{"OnlyLineEnds", "\r\n\r\n",
                       "RTSP/1.0 400 Bad Request\r\nAllow: " + kAllowed + "\r\n\r\n"},
        ExactReplyCase{"ContentLengthBeyondTheAddressSpace",
                       "OPTIONS * RTSP/1.0\r\nCSeq: 16\r\nContent-Length: 18446744073709551615\r\n\r\n",
                       "RTSP/1.0 400 Bad Request\r\nAllow: " + kAllowed + "\r\n\r\n"},
        ExactReplyCase{"ContentLengthBeyond64Bits",
                       "OPTIONS * RTSP/1.0\r\nCSeq: 17\r\nContent-Length: 99999999999999999999999\r\n\r\n",
                       "RTSP/1.0 400 Bad Request\r\nAllow: " + kAllowed + "\r\n\r\n"},
        ExactReplyCase{
            "HttpOptions", "OPTIONS /live HTTP/1.1\r\nHost: x\r\n\r\n",
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, "
            "OPTIONS\r\nAccess-Control-Allow-Headers: x-sessioncookie, Pragma, Cache-Control\r\n"
            "Access-Control-Max-Age: 1728000\r\n\r\n"},
        ExactReplyCase{"HttpGetWithoutCookie", "GET /live/cam HTTP/1.1\r\n\r\n",
                       "HTTP/1.1 405 Method Not Allowed\r\n\r\n", 1},
        ExactReplyCase{"HttpTunnelWithoutCookie",
                       "GET /live/cam HTTP/1.1\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
                       "HTTP/1.1 405 Method Not Allowed\r\n\r\n", 1},
        ExactReplyCase{"HttpOtherMethod", "PUT /live/cam HTTP/1.1\r\nx-sessioncookie: abc\r\n\r\n",
                       "HTTP/1.1 405 Method Not Allowed\r\n\r\n", 1}),
    [](const testing::TestParamInfo<ExactReplyCase>& info) { return std::string(info.param.name); });

// All three requests go out in one send, so the server can find the later ones behind the first in
// a single read. If it dropped the rest of its buffer after an answer, the later reads would get
// no response.
TEST(RTSPClientConnection, AnswersPipelinedRequestsInOrder) {
    ServerFixture fixture;
    RtspTestClient client(fixture.port());
    ASSERT_TRUE(client.send(options(1) + "GET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n" + options(3)));
    for (const char* cseq : {"1", "2", "3"}) {
        const std::optional<Response> response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->header("CSeq"), cseq);
    }
    size_t connections = 0;
    fixture.onLoop([&] { connections = fixture.server().numClientConnections(); });
    EXPECT_EQ(connections, 1u);
}

TEST(RTSPClientConnection, AnswersARequestWrittenByteByByteOnce) {
    ServerFixture fixture;
    RtspTestClient client(fixture.port());
    const std::string request =
        "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: test\r\n\r\n";
    // One send per byte lets the final CR LF CR LF arrive spread over several reads, so the server
    // has to keep partial text and recognise the end of the header across read borders.
    for (char byte : request) ASSERT_TRUE(client.send(std::string(1, byte)));
    const std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("CSeq"), "1");
    EXPECT_TRUE(client.answersOptions(2));  // and nothing else was answered in between
}

// Stretches one header until the request is exactly totalSize bytes long. Head and tail take 36
// and 4 bytes, so 19999 means 19959 letters of padding. Below 40 the unsigned subtraction would
// wrap.
std::string paddedOptions(size_t totalSize) {
    const std::string head = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    return head + std::string(totalSize - head.size() - tail.size(), 'a') + tail;
}

TEST(RTSPClientConnection, ServesTheLargestRequestTheBufferHolds) {
    ServerFixture fixture;
    RtspTestClient client(fixture.port());
    ASSERT_TRUE(client.send(paddedOptions(19999)));
    const std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine(), "RTSP/1.0 200 OK");
}

TEST(RTSPClientConnection, ClosesWithoutReplyOnARequestThatFillsTheBuffer) {
    ServerFixture fixture;
    // 20000 is one byte more than the size served above, and is refused although the request is
    // complete; 30000 covers input that runs on past the limit. The server closes the connection,
    // so each size needs a new client.
    for (size_t size : {size_t(20000), size_t(30000)}) {
        RtspTestClient client(fixture.port());
        ASSERT_TRUE(client.send(paddedOptions(size)));
        std::string received;
        EXPECT_TRUE(client.waitForClose(received)) << size;
        EXPECT_EQ(received, "") << size;
    }
    RtspTestClient other(fixture.port());
    EXPECT_TRUE(other.answersOptions(1));
}

TEST(RTSPClientConnection, DescribeAnswersAnSdpWithoutMediaAndKeepsNoStream) {
    ServerFixture fixture;
    RtspTestClient client(fixture.port());
    ASSERT_TRUE(client.send("DESCRIBE rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
    const std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine(), "RTSP/1.0 200 OK");
    EXPECT_EQ(response->header("Content-Type"), "application/sdp");
    const std::string base = response->header("Content-Base").value_or("");
    EXPECT_EQ(base.rfind("rtsp://", 0), 0u) << base;
    // The host part is the server's choice, so only the scheme and this ending are compared. The
    // min below keeps the offset at 0 for a base shorter than tail, where the subtraction would
    // wrap and substr throw.
    const std::string tail = ":" + std::to_string(fixture.port()) + "/live/cam/";
    EXPECT_EQ(base.substr(base.size() - std::min(base.size(), tail.size())), tail);
    EXPECT_EQ(response->body.rfind("v=0\r\n", 0), 0u);
    EXPECT_NE(response->body.find("s=live/cam\r\n"), std::string::npos);
    EXPECT_EQ(response->body.find("m="), std::string::npos);
    // Starts at 1 so that the expected 0 can come only from the server.
    size_t streams = 1;
    fixture.onLoop([&] { streams = fixture.server().numStreams(); });
    EXPECT_EQ(streams, 0u);
}

// A server whose ANNOUNCE handler echoes the body it was given, to show when and with what the
// dispatcher calls it.
class AnnounceEchoServer : public Rtsp::CustomRTSPServer {
public:
    // Has the form of a factory because the test hands the function itself to ServerFixture. A
    // negative socket gives nullptr instead of a server.
    static RTSPServer* createNew(UsageEnvironment& env) {
        uint16_t port = 0;
        const int sock = setUpListeningSocket(env, port);
        return sock < 0 ? nullptr : new AnnounceEchoServer(env, sock, port);
    }

private:
    class EchoConnection : public CustomRTSPClientConnection {
    public:
        EchoConnection(AnnounceEchoServer& server, int sock, const SocketAddress& address)
            : CustomRTSPClientConnection(server, sock, address, nullptr) {}

    protected:
        // Answers in place of the usual SDP handling, so the test sees the dispatcher's arguments
        // alone. The URL parts "live" and "cam" come back as "live/cam". strlen and %s both stop
        // at the first null byte, which keeps Content-Length and echoed text in step.
        void handleAnnounce(const char* urlPreSuffix, const char* urlSuffix, const char* sdp) override {
            formatResponse("RTSP/1.0 200 OK\r\nCSeq: %s\r\nX-Stream: %s/%s\r\nContent-Length: %zu\r\n\r\n%s",
                           currentCSeq(), urlPreSuffix, urlSuffix, std::strlen(sdp), sdp);
        }
    };

    AnnounceEchoServer(UsageEnvironment& env, int sock, uint16_t port)
        : CustomRTSPServer(env, sock, port, nullptr, 40, DescriptorBudget::forProcess()) {}
    ClientConnection* createConnection(int sock, const SocketAddress& address) override {
        return new EchoConnection(*this, sock, address);
    }
};

TEST(RTSPClientConnection, HandsAnAnnounceItsWholeBodyOnlyOnceItHasArrived) {
    ServerFixture fixture(AnnounceEchoServer::createNew);
    RtspTestClient client(fixture.port());
    // The body looks like a request of its own: it must be taken as body, not answered.
    const std::string body = "OPTIONS * RTSP/1.0\r\nCSeq: 50\r\n\r\nv=0\r\n";
    ASSERT_TRUE(
        client.send("ANNOUNCE rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 1\r\nContent-Type: "
                    "application/sdp\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n"));
    // Gives the server the chance to act on the header alone; a handler called this early would
    // echo a shorter body and fail the comparison below.
    fixture.settle();
    ASSERT_TRUE(client.send(body.substr(0, 10)));
    fixture.settle();
    // The first 10 of 37 body bytes went ahead; the other 27 share a write with the next request.
    // The server must cut at the announced length, or it damages the body or the request behind
    // it.
    ASSERT_TRUE(client.send(body.substr(10) + options(2)));
    const std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("CSeq"), "1");
    EXPECT_EQ(response->header("X-Stream"), "live/cam");
    EXPECT_EQ(response->body, body);
    const std::optional<Response> next = client.readResponse();
    ASSERT_TRUE(next);
    // A CSeq of 50 here would mean that the body had been run as a request.
    EXPECT_EQ(next->header("CSeq"), "2");
}

// Three bytes become four characters of six bits each: "OPT" gives "T1BU". One byte left over
// gives two characters and "==", two give three characters and "=".
std::string base64(std::string_view bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Going through uint8_t keeps a negative char from spreading its sign bits over the group.
        uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= uint8_t(bytes[i + 2]);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return out;
}

TEST(RTSPClientConnection, TunnelsRequestsThroughAnHttpGetAndPost) {
    ServerFixture fixture;
    RtspTestClient getSide(fixture.port());
    ASSERT_TRUE(
        getSide.send("GET /live/cam HTTP/1.1\r\nx-sessioncookie: c00k1e\r\nAccept: "
                     "application/x-rtsp-tunnelled\r\n\r\n"));
    // Waiting for this answer also fixes the order. Two connections have none between them, and a
    // POST handled before the GET would find no tunnel to join.
    const std::optional<Response> accepted = getSide.readResponse();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->withoutDate(),
              "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nContent-Type: "
              "application/x-rtsp-tunnelled\r\n\r\n");

    RtspTestClient postSide(fixture.port());
    const std::string first = base64(options(1));
    const std::string second = base64("GET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    // The first request rides along with the POST; the second arrives split off a four-character
    // boundary and with line breaks in it.
    ASSERT_TRUE(
        postSide.send("POST /live/cam HTTP/1.1\r\nx-sessioncookie: c00k1e\r\nContent-Type: "
                      "application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n" +
                      first));
    fixture.settle();
    // Five characters are one whole group of four and the first of the next, which the server has
    // to keep until more arrives.
    ASSERT_TRUE(postSide.send(second.substr(0, 5)));
    fixture.settle();
    // The 52 characters are cut into 5, 20 and 27, with CR LF and then a space and a tab in
    // between. Counting those as data would shift every later group.
    ASSERT_TRUE(postSide.send("\r\n" + second.substr(5, 20) + " \t" + second.substr(25)));

    // Replies arrive on the GET connection though the requests went in on the POST. The 32767
    // bytes announced there are never sent in full, so answers mustn't wait for them.
    const std::optional<Response> reply1 = getSide.readResponse();
    const std::optional<Response> reply2 = getSide.readResponse();
    ASSERT_TRUE(reply1 && reply2);
    EXPECT_EQ(reply1->statusLine(), "RTSP/1.0 200 OK");
    EXPECT_EQ(reply1->header("CSeq"), "1");
    EXPECT_EQ(reply1->header("Public"), kAllowed);
    EXPECT_EQ(reply2->header("CSeq"), "2");
    EXPECT_EQ(reply2->body, "2018.02.28");
    // The two TCP connections now form one RTSP connection.
    size_t connections = 0;
    fixture.onLoop([&] { connections = fixture.server().numClientConnections(); });
    EXPECT_EQ(connections, 1u);

    // A second POST with the same cookie finds no tunnel to join.
    RtspTestClient intruder(fixture.port());
    ASSERT_TRUE(intruder.send("POST /live/cam HTTP/1.1\r\nx-sessioncookie: c00k1e\r\n\r\n"));
    const std::optional<Response> refused = intruder.readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusLine(), "HTTP/1.1 405 Method Not Allowed");
    std::string rest;
    // A refused POST loses its connection, whereas the HTTP 405 answers to GET and PUT above leave
    // theirs usable.
    EXPECT_TRUE(intruder.waitForClose(rest));

    // Two padded encodings in one write: the padding of the first does not end the second.
    ASSERT_TRUE(postSide.send(base64(options(3)) + base64(options(4))));
    for (const char* cseq : {"3", "4"}) {
        const std::optional<Response> reply = getSide.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header("CSeq"), cseq);
    }
}

TEST(RTSPClientConnection, ClosesAPostWithoutAMatchingGet) {
    ServerFixture fixture;
    RtspTestClient client(fixture.port());
    ASSERT_TRUE(client.send("POST /live HTTP/1.1\r\nx-sessioncookie: nobody\r\n\r\n" + base64(options(1))));
    const std::optional<Response> refused = client.readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusLine(), "HTTP/1.1 405 Method Not Allowed");
    std::string rest;
    EXPECT_TRUE(client.waitForClose(rest));
    // An RTSP status line after the 405 would mean that the encoded OPTIONS had been run all the
    // same.
    EXPECT_EQ(rest.find("RTSP/1.0"), std::string::npos);
}

TEST(RTSPClientConnection, ForgetsTheCookieOfAClosedGetConnection) {
    ServerFixture fixture;
    {
        RtspTestClient getSide(fixture.port());
        ASSERT_TRUE(getSide.send("GET /live HTTP/1.1\r\nx-sessioncookie: gone\r\n\r\n"));
        ASSERT_TRUE(getSide.readResponse());
    }
    // Once the server has seen the GET side close, its cookie is gone.
    ASSERT_TRUE(fixture.waitUntil([&] { return fixture.server().numClientConnections() == 0; }));
    // Without the wait above, this POST could reach the server before it noticed the close, and
    // still find the cookie.
    RtspTestClient postSide(fixture.port());
    ASSERT_TRUE(postSide.send("POST /live HTTP/1.1\r\nx-sessioncookie: gone\r\n\r\n"));
    const std::optional<Response> refused = postSide.readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusLine(), "HTTP/1.1 405 Method Not Allowed");
}

}  // namespace
}  // namespace korvid::test
