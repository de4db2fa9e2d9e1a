// The clock pings that RECORD starts on the first track's RTCP, to the microsecond of their schedule
// on virtual time, and the publisher's echoes that give the host its clock offset.
#include <gtest/gtest.h>

#include <optional>

#include "integration/PublisherFixture.hh"
#include "integration/ServerFixture.hh"

namespace korvid::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kSecond = 1000000;

// The publication's video RTCP as the pings reach it, with the virtual time since the latest ping.
class PingWatch {
public:
    PingWatch(ServerFixture& fixture, Publication& publication)
        : fixture_(fixture), publication_(publication) {}

    void advance(uint64_t micros) {
        fixture_.advance(micros);
        sinceLastPing_ += micros;
    }

    // Ping `sequence` arrives exactly `delay` after the one before (after RECORD for the first), and
    // not a microsecond earlier.
    void expectPingAfter(uint64_t delay, uint32_t sequence) {
        ASSERT_LT(sinceLastPing_, delay);
        fixture_.advance(delay - sinceLastPing_ - 1);
        EXPECT_FALSE(rtcp().receive(0ms)) << "ping " << sequence << " came early";
        fixture_.advance(1);
        sinceLastPing_ = 0;
        lastPingSent_ = localMicros();
        const std::optional<Bytes> datagram = rtcp().receive(1s);
        ASSERT_TRUE(datagram) << "no ping " << sequence;
        // Version 2 with subtype 1, APP, 3 words after the first, then SSRC, four zero name bytes.
        ASSERT_EQ(datagram->size(), 16u);
        EXPECT_EQ(Bytes(datagram->begin(), datagram->begin() + 4), (Bytes{0x81, 204, 0, 3}));
        EXPECT_EQ(Bytes(datagram->begin() + 8, datagram->begin() + 12), (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(pingSequenceOf(*datagram), sequence);
    }

    // Nothing arrives however long the clock runs.
    void expectNoMorePings() {
        fixture_.advance(10 * kSecond);
        EXPECT_FALSE(rtcp().receive(0ms));
    }

    // An echo of `sequence` from a publisher whose clock reads publisherMinusLocal more than ours
    // did at the midpoint of the round trip so far.
    bool echo(uint32_t sequence, int64_t publisherMinusLocal) {
        const int64_t midpoint = lastPingSent_ + int64_t(sinceLastPing_ / 2);
        return send(clockEcho(kVideoSsrc, sequence, uint64_t(midpoint + publisherMinusLocal)));
    }
    bool send(const Bytes& datagram) { return rtcp().sendTo(publication_.video().server.second, datagram); }

private:
    UdpEndpoint& rtcp() { return *publication_.video().rtcp; }
    int64_t localMicros() const { return int64_t(fixture_.clock().timeOfDay().totalMicroseconds()); }

    ServerFixture& fixture_;
    Publication& publication_;
    uint64_t sinceLastPing_ = 0;
    int64_t lastPingSent_ = 0;
};

class ClockPing : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(publication_.start()); }

    // The offsets reported so far, once there are count of them.
    std::vector<int64_t> offsetsOnceThereAre(size_t count) {
        EXPECT_TRUE(callback_.waitUntil([&] { return callback_.offsets().size() >= count; }));
        return callback_.offsets();
    }

    PublishCallback callback_;
    ServerFixture fixture_{40, &callback_, TimeSource::Virtual};
    Publication publication_{fixture_.port(), Road::Udp};
    PingWatch pings_{fixture_, publication_};
};

TEST_F(ClockPing, FollowsItsScheduleAndTheEchoesGiveTheOffset) {
    pings_.expectPingAfter(1000, 1);
    // The publisher answers 200 ms later; the offset is taken at the midpoint of the round trip.
    pings_.advance(200000);
    ASSERT_TRUE(pings_.echo(1, -5000000));
    EXPECT_EQ(offsetsOnceThereAre(1), (std::vector<int64_t>{5000000}));

    pings_.expectPingAfter(kSecond, 2);
    // An echo of an older ping does not count; one with a wrong length neither.
    ASSERT_TRUE(pings_.echo(1, -9000000));
    Bytes cut = clockEcho(kVideoSsrc, 2, 0);
    cut.resize(20);
    cut[3] = 4;  // the length field matches the shorter packet
    ASSERT_TRUE(pings_.send(cut));
    ASSERT_TRUE(pings_.echo(2, -3000000));
    EXPECT_EQ(offsetsOnceThereAre(2), (std::vector<int64_t>{5000000, 3000000}));

    // The ping sent once two echoes are in schedules the next one 2 s later.
    pings_.expectPingAfter(kSecond, 3);
    ASSERT_TRUE(pings_.echo(3, 1000000));
    pings_.expectPingAfter(2 * kSecond, 4);
    ASSERT_TRUE(pings_.echo(4, 0));
    EXPECT_EQ(offsetsOnceThereAre(4), (std::vector<int64_t>{5000000, 3000000, -1000000, 0}));
    // The ping already due after the fourth echo still goes out, and it is the last.
    pings_.expectPingAfter(2 * kSecond, 5);
    pings_.expectNoMorePings();
}

TEST_F(ClockPing, UnansweredPingsEndAfterTwentyOne) {
    pings_.expectPingAfter(1000, 1);
    for (uint32_t sequence = 2; sequence <= 21; ++sequence) pings_.expectPingAfter(kSecond, sequence);
    pings_.expectNoMorePings();
    EXPECT_TRUE(callback_.offsets().empty());
}

}  // namespace
}  // namespace korvid::test
