#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "RTPTestSupport.hh"
#include "media/RTPReceptionStats.hh"
#include "media/RTPReceptionStatsDB.hh"

namespace {

using rtptest::micros;

constexpr unsigned k90kHz = 90000;
const TimeOfDay kStart{1700000000, 250000};

TimeOfDay after(TimeOfDay base, int64_t microseconds) {
    int64_t total = micros(base) + microseconds;
    return TimeOfDay{total / 1000000, total % 1000000};
}

struct Noted {
    TimeOfDay presentationTime{0, 0};
    bool synced = false;
};

Noted note(RTPReceptionStats& stats, uint16_t seq, uint32_t timestamp, TimeOfDay arrival) {
    Noted result;
    stats.noteIncomingPacket(seq, timestamp, k90kHz, true, result.presentationTime, result.synced, 1000,
                             arrival);
    return result;
}

TEST(RTPReceptionStatsTest, ExtendedSequenceNumbersCountWrapCycles) {
    RTPReceptionStats stats(1);
    // 65534, 65535, 0 (wrap), 65533 (late, no effect), 2 (one lost), 1 (late).
    const uint16_t arrivals[] = {65534, 65535, 0, 65533, 2, 1};
    for (uint16_t seq : arrivals) note(stats, seq, 0, kStart);
    EXPECT_EQ(stats.baseExtSeqNumReceived(), 65534u);
    EXPECT_EQ(stats.highestExtSeqNumReceived(), 0x10000u + 2);
    EXPECT_EQ(stats.numPacketsReceivedSinceLastReset(), 6u);
    EXPECT_EQ(stats.totalNumPacketsReceived(), 6u);
    EXPECT_EQ(stats.totalNumBytesReceived(), 6000u);
    // Before any reset the interval starts just before the first packet: 5 expected so far.
    EXPECT_EQ(stats.highestExtSeqNumReceived() - stats.lastResetExtSeqNumReceived(), 5u);

    stats.reset();
    EXPECT_EQ(stats.numPacketsReceivedSinceLastReset(), 0u);
    EXPECT_EQ(stats.lastResetExtSeqNumReceived(), 0x10000u + 2);
    note(stats, 5, 0, kStart);
    EXPECT_EQ(stats.highestExtSeqNumReceived() - stats.lastResetExtSeqNumReceived(), 3u);
    EXPECT_EQ(stats.numPacketsReceivedSinceLastReset(), 1u);
}

TEST(RTPReceptionStatsTest, JitterFollowsTheTransitTimeVariation) {
    // Sent every 20 ms (1800 ticks); arrivals on time give no jitter.
    RTPReceptionStats steady(1);
    for (int i = 0; i < 50; ++i) note(steady, uint16_t(i), uint32_t(1800 * i), after(kStart, 20000 * i));
    EXPECT_EQ(steady.jitter(), 0u);

    // Every other packet 10 ms (900 ticks) late: |D| is 900 each time after the first, so the
    // estimate J += (|D| - J) / 16 approaches 900 from below.
    RTPReceptionStats bumpy(2);
    double expected = 0;
    for (int i = 0; i < 200; ++i) {
        int64_t late = i % 2 == 1 ? 10000 : 0;
        note(bumpy, uint16_t(i), uint32_t(1800 * i), after(kStart, 20000 * i + late));
        if (i > 0) expected += (900 - expected) / 16;
    }
    EXPECT_NEAR(bumpy.jitter(), expected, 1.0);
    EXPECT_GT(bumpy.jitter(), 890u);
}

TEST(RTPReceptionStatsTest, PresentationTimeFollowsTheArrivalClockUntilASenderReport) {
    RTPReceptionStats stats(1);
    Noted first = note(stats, 1, 1000, kStart);
    EXPECT_EQ(micros(first.presentationTime), micros(kStart));
    EXPECT_FALSE(first.synced);

    // Late arrival does not move the time: it comes from the timestamp, 1 s = 90000 ticks on.
    Noted second = note(stats, 2, 91000, after(kStart, 1300000));
    EXPECT_EQ(micros(second.presentationTime), micros(kStart) + 1000000);
    // A timestamp behind the base (signed difference across the 32-bit wrap): -0.5 s.
    RTPReceptionStats wrapping(2);
    note(wrapping, 1, 10, kStart);
    EXPECT_EQ(micros(note(wrapping, 2, uint32_t(10 - 45000), kStart).presentationTime),
              micros(kStart) - 500000);

    // Sender report: NTP 3913056000.5 s (Unix 1704067200.5) is RTP timestamp 181000.
    const uint32_t ntpSeconds = 3913056000u;
    stats.noteIncomingSR(ntpSeconds, 0x80000000u, 181000, after(kStart, 1500000));
    EXPECT_TRUE(stats.hasReceivedSR());
    EXPECT_EQ(stats.lastReceivedSR_NTPmsw(), ntpSeconds);
    EXPECT_EQ(stats.lastReceivedSR_NTPlsw(), 0x80000000u);
    EXPECT_EQ(micros(stats.lastReceivedSR_time()), micros(kStart) + 1500000);

    // 9000 ticks (0.1 s) after the report's timestamp.
    Noted synced = note(stats, 3, 190000, after(kStart, 1600000));
    EXPECT_TRUE(synced.synced);
    EXPECT_EQ(micros(synced.presentationTime), int64_t(1704067200) * 1000000 + 600000);
}

TEST(RTPReceptionStatsTest, PacketsOfOneAccessUnitShareTheirTime) {
    RTPReceptionStats stats(1);
    Noted first = note(stats, 1, 5000, kStart);
    // A sender report between two packets of the same access unit does not split it.
    stats.noteIncomingSR(3913056000u, 0, 0, kStart);
    Noted second = note(stats, 2, 5000, after(kStart, 4000));
    EXPECT_EQ(micros(second.presentationTime), micros(first.presentationTime));
    EXPECT_FALSE(second.synced);
}

TEST(RTPReceptionStatsTest, LongStreamsKeepExactTimes) {
    // 30 hours of 25 frames per second (3600 ticks each) cross the 32-bit timestamp wrap and
    // the rebasing of the time base; every frame must still land exactly on its time.
    RTPReceptionStats stats(1);
    const int64_t frames = 30LL * 3600 * 25;
    const int64_t step = frames / 997;
    for (int64_t i = 0; i < frames; i += step) {
        uint32_t timestamp = uint32_t(uint64_t(i) * 3600);
        Noted noted = note(stats, uint16_t(i), timestamp, after(kStart, i * 40000));
        ASSERT_EQ(micros(noted.presentationTime), micros(kStart) + i * 40000) << "frame " << i;
    }
}

TEST(RTPReceptionStatsDBTest, KeepsAFixedNumberOfSenders) {
    RTPReceptionStatsDB db;
    for (uint32_t ssrc = 1; ssrc <= RTPReceptionStatsDB::kMaxSources; ++ssrc)
        ASSERT_NE(db.lookupOrAdd(ssrc), nullptr);
    EXPECT_EQ(db.lookupOrAdd(999), nullptr);
    EXPECT_EQ(db.lookupOrAdd(3), db.lookup(3));
    EXPECT_EQ(db.lookup(999), nullptr);
    EXPECT_EQ(db.size(), RTPReceptionStatsDB::kMaxSources);

    TimeOfDay time{0, 0};
    bool synced = false;
    db.lookup(2)->noteIncomingPacket(1, 0, k90kHz, true, time, synced, 100);
    db.lookup(5)->noteIncomingPacket(1, 0, k90kHz, true, time, synced, 100);
    EXPECT_EQ(db.numActiveSourcesSinceLastReset(), 2u);
    db.reset();
    EXPECT_EQ(db.numActiveSourcesSinceLastReset(), 0u);
}

}  // namespace
