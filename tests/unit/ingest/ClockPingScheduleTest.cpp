#include "ingest/ClockPingSchedule.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

using Rtsp::ClockPingSchedule;

constexpr int64_t kSecond = 1000000;
constexpr int64_t kStart = 1767225600LL * kSecond;  // even, so that midpoints are exact
constexpr uint8_t kEcho = 2;

// The application data of an echo, exactly size bytes (12 in a well-formed one).
std::vector<uint8_t> echoData(uint32_t sequence, uint64_t publisherMicros, size_t size = 12) {
    uint8_t full[12];
    for (int i = 0; i < 4; ++i) full[i] = uint8_t(sequence >> (8 * i));
    for (int i = 0; i < 8; ++i) full[4 + i] = uint8_t(publisherMicros >> (8 * i));
    std::vector<uint8_t> data(size, 0xEE);
    std::copy(full, full + std::min(size, sizeof full), data.begin());
    return data;
}

std::optional<int64_t> offsetOf(ClockPingSchedule& schedule, uint8_t subtype,
                                const std::vector<uint8_t>& data, int64_t arrivalMicros) {
    return schedule.offsetFromEcho(subtype, data.data(), unsigned(data.size()), arrivalMicros);
}

std::vector<int64_t> repeated(int64_t delay, size_t times) {
    return std::vector<int64_t>(times, delay);
}

std::vector<int64_t> joined(std::vector<int64_t> first, const std::vector<int64_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// One echo for each ping from firstPing to lastPing (counted from 1), none before.
std::vector<int> oneEchoEach(size_t firstPing, size_t lastPing) {
    std::vector<int> echoes(lastPing, 1);
    std::fill(echoes.begin(), echoes.begin() + long(firstPing - 1), 0);
    return echoes;
}

// Runs a whole series: each ping goes out when the one before said, and echoesPerPing[i] echoes
// of ping i + 1 arrive before the next. Answers the delay after each ping up to the one that ends it.
std::vector<int64_t> delaysOfSeries(const std::vector<int>& echoesPerPing) {
    ClockPingSchedule schedule;
    std::vector<int64_t> delays;
    int64_t now = kStart;
    for (uint32_t expected = 1; expected <= 100; ++expected) {
        EXPECT_EQ(schedule.notePingSent(now), expected);
        const std::optional<int64_t> delay = schedule.delayAfterPing();
        const int echoes = expected <= echoesPerPing.size() ? echoesPerPing[expected - 1] : 0;
        // Every copy of the latest ping's echo counts and is measured.
        for (int i = 0; i < echoes; ++i)
            EXPECT_TRUE(offsetOf(schedule, kEcho, echoData(expected, 0), now + 1000));
        if (!delay) break;
        delays.push_back(*delay);
        now += *delay;
    }
    return delays;
}

struct SeriesCase {
    const char* name;
    std::vector<int> echoesPerPing;
    std::vector<int64_t> delays;  // after each ping; the series ends with the ping after the last
};

TEST(ClockPingScheduleTest, DelaysFollowTheEchoesAndTheSeriesEnds) {
    const SeriesCase cases[] = {
        {"no echoes: 21 pings a second apart", {}, repeated(kSecond, 20)},
        {"every ping answered: 2 s after two echoes, one ping after the fourth",
         {1, 1, 1, 1, 1},
         {kSecond, kSecond, 2 * kSecond, 2 * kSecond}},
        {"two echoes, then silence: 2 s apart up to the 21st",
         {1, 1},
         joined({kSecond, kSecond}, repeated(2 * kSecond, 18))},
        {"two copies of the first echo settle the interval at once",
         {2},
         joined({kSecond}, repeated(2 * kSecond, 19))},
        {"four copies of the first echo: one more ping", {4}, {kSecond}},
        {"echoes from the 18th ping on: 2 s once two are in, still 21 pings", oneEchoEach(18, 21),
         joined(repeated(kSecond, 19), {2 * kSecond})},
    };
    for (const SeriesCase& c : cases) EXPECT_EQ(delaysOfSeries(c.echoesPerPing), c.delays) << c.name;
}

TEST(ClockPingScheduleTest, OnlyAWellFormedEchoOfTheLatestPingCounts) {
    ClockPingSchedule schedule;
    schedule.notePingSent(kStart);
    schedule.notePingSent(kStart + kSecond);
    // Four of any of these would end the series if they counted.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(offsetOf(schedule, kEcho, echoData(1, 0), kStart + kSecond)) << "late echo of ping 1";
        EXPECT_FALSE(offsetOf(schedule, kEcho, echoData(3, 0), kStart + kSecond)) << "echo of an unsent ping";
        EXPECT_FALSE(offsetOf(schedule, 1, echoData(2, 0), kStart + kSecond)) << "a ping, not an echo";
        EXPECT_FALSE(offsetOf(schedule, kEcho, echoData(2, 0, 11), kStart + kSecond)) << "one byte short";
        EXPECT_FALSE(offsetOf(schedule, kEcho, echoData(2, 0, 13), kStart + kSecond)) << "one byte long";
    }
    EXPECT_EQ(schedule.delayAfterPing(), kSecond);
}

struct OffsetCase {
    const char* name;
    int64_t arrivalAfterSend;
    int64_t publisherMicrosAfterSend;  // the publisher's clock in the echo, less our send time
    int64_t offset;
};

TEST(ClockPingScheduleTest, OffsetIsOurClockAtTheMidpointOfTheRoundTripLessThePublishers) {
    const OffsetCase cases[] = {
        {"no round trip, publisher 5 s behind", 0, -5 * kSecond, 5 * kSecond},
        {"200 ms round trip, publisher stamped at the midpoint", 200000, 100000 - 5 * kSecond, 5 * kSecond},
        {"publisher 3 s ahead", 200000, 100000 + 3 * kSecond, -3 * kSecond},
        {"clocks agree", 200000, 100000, 0},
        {"odd round trip: the midpoint rounds down", 3, 0, 1},
        {"publisher stamped on arrival, 1 s round trip", kSecond, kSecond, -kSecond / 2},
    };
    for (const OffsetCase& c : cases) {
        ClockPingSchedule schedule;
        const int64_t sent = kStart + 7 * kSecond;
        const uint32_t sequence = schedule.notePingSent(sent);
        EXPECT_EQ(offsetOf(schedule, kEcho, echoData(sequence, uint64_t(sent + c.publisherMicrosAfterSend)),
                           sent + c.arrivalAfterSend),
                  c.offset)
            << c.name;
    }
}

}  // namespace
