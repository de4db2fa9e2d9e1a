// The clock pings that RECORD starts on the first track's RTCP, on their real schedule, and the
// publisher's echoes that give the host its clock offset.
#include <gtest/gtest.h>

#include <optional>

#include "core/TimeOfDay.hh"
#include "integration/PublisherFixture.hh"
#include "integration/ServerFixture.hh"

namespace korvid::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ping {
    uint32_t sequence;
    Clock::time_point arrival;
};

// The next clock ping on the endpoint, checked byte for byte apart from SSRC and sequence.
std::optional<Ping> nextPing(UdpEndpoint& rtcp) {
    const std::optional<Bytes> datagram = rtcp.receive(5s);
    if (!datagram) return std::nullopt;
    const Clock::time_point arrival = Clock::now();
    // Version 2 with subtype 1, APP, 3 words after the first, then SSRC, four zero name bytes.
    EXPECT_EQ(datagram->size(), 16u);
    if (datagram->size() != 16) return std::nullopt;
    EXPECT_EQ(Bytes(datagram->begin(), datagram->begin() + 4), (Bytes{0x81, 204, 0, 3}));
    EXPECT_EQ(Bytes(datagram->begin() + 8, datagram->begin() + 12), (Bytes{0, 0, 0, 0}));
    const std::optional<uint32_t> sequence = pingSequenceOf(*datagram);
    if (!sequence) return std::nullopt;
    return Ping{*sequence, arrival};
}

int64_t localMicros() {
    return int64_t(timeOfDay().totalMicroseconds());
}

// A publisher whose clock is behindMicros behind ours.
Bytes echoFrom(uint32_t sequence, int64_t behindMicros) {
    return clockEcho(kVideoSsrc, sequence, uint64_t(localMicros() - behindMicros));
}

int64_t millisecondsBetween(Clock::time_point earlier, Clock::time_point later) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count();
}

bool near(int64_t value, int64_t expected, int64_t tolerance) {
    return value >= expected - tolerance && value <= expected + tolerance;
}

TEST(ClockPing, FollowsItsScheduleAndTheEchoesGiveTheOffset) {
    constexpr int64_t kOffsetTolerance = 200000;
    PublishCallback callback;
    ServerFixture fixture(40, &callback);
    Publication publication(fixture.port(), Road::Udp);
    ASSERT_TRUE(publication.start());
    const Clock::time_point recorded = Clock::now();
    UdpEndpoint& rtcp = *publication.video().rtcp;
    const uint16_t serverRtcp = publication.video().server.second;

    const std::optional<Ping> first = nextPing(rtcp);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 1u);
    EXPECT_LT(millisecondsBetween(recorded, first->arrival), 300);
    ASSERT_TRUE(rtcp.sendTo(serverRtcp, echoFrom(1, 5000000)));
    ASSERT_TRUE(callback.waitUntil([&] { return callback.offsets().size() == 1; }));
    EXPECT_TRUE(near(callback.offsets()[0], 5000000, kOffsetTolerance)) << callback.offsets()[0];

    const std::optional<Ping> second = nextPing(rtcp);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sequence, 2u);
    EXPECT_TRUE(near(millisecondsBetween(first->arrival, second->arrival), 1000, 300));
    // An echo of an older ping does not count; one with a wrong length neither.
    ASSERT_TRUE(rtcp.sendTo(serverRtcp, echoFrom(1, 9000000)));
    Bytes cut = echoFrom(2, 9000000);
    cut.resize(20);
    cut[3] = 4;  // the length field matches the shorter packet
    ASSERT_TRUE(rtcp.sendTo(serverRtcp, cut));
    ASSERT_TRUE(rtcp.sendTo(serverRtcp, echoFrom(2, 3000000)));
    ASSERT_TRUE(callback.waitUntil([&] { return callback.offsets().size() >= 2; }));
    ASSERT_EQ(callback.offsets().size(), 2u);
    EXPECT_TRUE(near(callback.offsets()[1], 3000000, kOffsetTolerance)) << callback.offsets()[1];

    // The ping sent once two echoes are in schedules the next one 2 s later.
    const std::optional<Ping> third = nextPing(rtcp);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->sequence, 3u);
    EXPECT_TRUE(near(millisecondsBetween(second->arrival, third->arrival), 1000, 300));
    const std::optional<Ping> fourth = nextPing(rtcp);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->sequence, 4u);
    EXPECT_TRUE(near(millisecondsBetween(third->arrival, fourth->arrival), 2000, 300));
}

}  // namespace
}  // namespace korvid::test
