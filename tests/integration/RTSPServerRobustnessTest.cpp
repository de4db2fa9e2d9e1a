// Hostile and careless clients: garbage, binary bytes, huge lengths, and many connections that never
// finish a request. The server must stay up and keep answering everyone else.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "integration/RtspTestClient.hh"
#include "integration/ServerFixture.hh"

namespace korvid::test {
namespace {

using namespace std::string_literals;

// The distribution yields int because the standard defines none for char types. Each call advances
// the caller's generator, so the order of the calls decides which bytes a payload gets.
std::string randomBytes(std::mt19937& generator, size_t count) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = char(byte(generator));
    return bytes;
}

TEST(RTSPServerRobustness, SurvivesGarbageAndKeepsServingOthers) {
    ServerFixture fixture;
    std::mt19937 generator(20180228);  // fixed seed: the same bytes on every run
    std::vector<std::string> payloads;
    for (size_t size : {1u, 3u, 100u, 4000u, 19999u, 20000u, 65536u})
        payloads.push_back(randomBytes(generator, size));
    for (size_t size : {10u, 500u, 5000u}) payloads.push_back(randomBytes(generator, size) + "\r\n\r\n");
    payloads.push_back(std::string(300, '\0') + "\r\n\r\n");
    // Two blocks that each end in a blank line go out in a single send, so the server can find a
    // second one behind the first.
    payloads.push_back(std::string(300, '\xFF') + "\r\n\r\n" + std::string(300, '\xFE') + "\r\n\r\n");
    // The s suffix keeps the whole literal: converted from a plain C string it would stop at the
    // NUL right after "CSeq: ".
    payloads.push_back("OPTIONS * RTSP/1.0\r\nCSeq: \0\xFF\xFE\r\n\r\n"s);
    payloads.push_back("GET / HTTP/1.1\r\nx-sessioncookie: \xFF\r\n\r\n" + randomBytes(generator, 3000));
    payloads.push_back("POST / HTTP/1.1\r\nx-sessioncookie: none\r\n\r\n" + randomBytes(generator, 3000));
    payloads.push_back("SETUP rtsp://h/a/b RTSP/1.0\r\nCSeq: 1\r\nSession: " + std::string(5000, 'A') +
                       "\r\n\r\n");

    for (const std::string& payload : payloads) {
        RtspTestClient attacker(fixture.port());
        ASSERT_TRUE(attacker.connected());
        attacker.send(payload);  // the server may already have closed: that is fine
        // The first client stays open until the end of the iteration, so this answer is given
        // while the garbage connection may still be held by the server.
        RtspTestClient bystander(fixture.port());
        EXPECT_TRUE(bystander.answersOptions(1)) << "after a payload of " << payload.size() << " bytes";
    }
}

TEST(RTSPServerRobustness, BinaryBytesInARequestGetABadRequestAndTheConnectionStaysOpen) {
    ServerFixture fixture;
    // Without the s suffix the first case would be an empty string instead of eight bytes.
    const std::string cases[] = {
        "\0\0\0\0\r\n\r\n"s,
        "\xFF\xFE\xFF\xFE\r\n\r\n"s,
    };
    for (const std::string& request : cases) {
        RtspTestClient client(fixture.port());
        ASSERT_TRUE(client.send(request));
        const std::optional<Response> response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusLine(), "RTSP/1.0 400 Bad Request");
        // The request got one 400 and no more: a second one would be the next response read here,
        // and its status line would fail this check.
        EXPECT_TRUE(client.answersOptions(2));
    }
}

// Returns void because the ASSERT macros need that. Only the soft limit is raised, and no further
// than the hard one: with 2656 wanted and a hard limit of 1024 it sets 1024, then the last check
// fails the test.
void raiseOpenFileLimit(rlim_t wanted) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, wanted) << "the hard limit of open files is too low for this test";
}

TEST(RTSPServerRobustness, ManyIdleAndHalfOpenConnectionsDoNotStarveAnActiveClient) {
    constexpr size_t kIdle = 600;
    constexpr size_t kHalfOpen = 600;
    // 1200 connections take two descriptors each, so 2400, and 256 are left for everything else:
    // 2656.
    raiseOpenFileLimit(2 * (kIdle + kHalfOpen) + 256);  // both ends live in this process
    ServerFixture fixture;
    RtspTestClient active(fixture.port());
    int cseq = 1;
    ASSERT_TRUE(active.answersOptions(cseq++));

    std::vector<std::unique_ptr<RtspTestClient>> idle;
    std::vector<std::unique_ptr<RtspTestClient>> halfOpen;
    for (size_t i = 0; i < kIdle + kHalfOpen; ++i) {
        auto client = std::make_unique<RtspTestClient>(fixture.port());
        ASSERT_TRUE(client->connected()) << i;
        if (i % 2 == 0) {
            idle.push_back(std::move(client));
        } else {
            // The last header has no line end, so the request stays incomplete until the test
            // sends the rest.
            ASSERT_TRUE(client->send("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: slow"));
            halfOpen.push_back(std::move(client));
        }
        // The listen backlog is 20: a faster burst would leave connections to SYN-ACK retransmission.
        if (i % 10 == 9) {
            // At i = 9 ten clients have been made and the active one comes on top, which gives 11.
            const size_t expected = i + 2;
            ASSERT_TRUE(
                fixture.waitUntil([&] { return fixture.server().numClientConnections() == expected; }));
        }
        if (i % 100 == 0) {
            ASSERT_TRUE(active.answersOptions(cseq++)) << "after " << i << " connections";
        }
    }
    for (int round = 0; round < 200; ++round) ASSERT_TRUE(active.answersOptions(cseq++));

    // A half-open request still completes when its end arrives.
    ASSERT_TRUE(halfOpen.front()->send("\r\n\r\n"));
    const std::optional<Response> late = halfOpen.front()->readResponse();
    ASSERT_TRUE(late);
    // The 7 was sent in the first part, so getting it back shows that the server kept that part
    // and joined the end to it.
    EXPECT_EQ(late->header("CSeq"), "7");

    // Destroying the clients closes their sockets, but the server learns of it on its own thread,
    // so the count is waited for. The one connection that remains is the active client's.
    idle.clear();
    halfOpen.clear();
    EXPECT_TRUE(fixture.waitUntil([&] { return fixture.server().numClientConnections() == 1; }));
    EXPECT_TRUE(active.answersOptions(cseq++));
}

}  // namespace
}  // namespace korvid::test
