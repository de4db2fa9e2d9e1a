/*
 * Packs H.264 NAL units into RTP payloads, runs them through H264VideoRTPSource and compares the
 * resulting frames with the original units. A table covers single units, aggregation packets,
 * fragments, losses and malformed payloads. The timing tests look at presentation times and at
 * units larger than the consumer's buffer. Small helpers build the payloads, and a loss is made by
 * leaving a packet out while its sequence number stays used up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "RTPTestSupport.hh"
#include "media/H264VideoRTPSource.hh"

namespace {

using rtptest::Bytes;
using rtptest::concat;
using rtptest::filler;
using rtptest::rtpPacket;

// The low five bits of the first byte are the type and the upper three are F and NRI: 0x67 is NRI
// 3 with type 7.
const Bytes kSps = {0x67, 0x42, 0x00, 0x1F, 0xE9};  // type 7
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};        // type 8
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};  // type 5
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x04};      // type 1

// Unit sizes are 16-bit big-endian.
Bytes sized(const Bytes& unit) {
    // The five bytes of kSps get the prefix 00 05.
    return concat({{uint8_t(unit.size() >> 8), uint8_t(unit.size())}, unit});
}

// FU indicator F/NRI of the unit with type 28 (FU-A) or 29 (FU-B), then S/E/type.
Bytes fuHeaders(uint8_t unitHeader, uint8_t fuType, bool start, bool end) {
    // For unit header 0x65, FU-A and a start fragment: 0x60 | 28 = 0x7C, then 0x80 | 5 = 0x85.
    // Between them the two bytes carry all of the unit's header, so the receiver can rebuild 0x65.
    return {uint8_t((unitHeader & 0xE0) | fuType),
            uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | (unitHeader & 0x1F))};
}

// The range counts from the start of the unit, header included. A first fragment therefore begins
// at 1, because the header byte travels inside the two FU bytes; starting at 0 would duplicate it.
Bytes fuA(const Bytes& unit, size_t from, size_t to, bool start, bool end) {
    return concat({fuHeaders(unit[0], 28, start, end), Bytes(unit.begin() + from, unit.begin() + to)});
}

struct Case {
    std::string name;
    std::vector<Bytes> payloads;  // one packet each, consecutive sequence numbers from 100
    std::vector<Bytes> frames;
    // The default lets rows without losses leave this out.
    std::vector<uint16_t> skippedSeq = {};  // sequence offsets that are never sent
};

std::vector<Case> cases() {
    // 3001 bytes with the header, hence the 3001 that ends the last fragments. In the loss rows
    // kSlice follows the broken unit to show that the source picks up again. Where a loss hits the
    // last fragment, kSlice is the first packet after the gap and must survive it.
    Bytes big = concat({{0x65}, filler(3000)});
    return {
        {"SingleUnitsPassThrough", {kSps, kSlice}, {kSps, kSlice}},
        {"StapAYieldsEachUnit",
         {concat({{0x78}, sized(kSps), sized(kPps), sized(kIdr)})},  // NRI 3, type 24
         {kSps, kPps, kIdr}},
        {"StapBSkipsItsDon",
         // type 25, DON
         {concat({{0x79, 0x12, 0x34}, sized(kSps), sized(kIdr)})},
         {kSps, kIdr}},
        {"Mtap16YieldsEachUnit",
         // type 26, DONB; each unit: size, DOND, 16-bit TS offset, NAL unit
         {concat({{0x7A, 0x00, 0x01},
                  sized(concat({{0x00, 0x00, 0x00}, kSps})),
                  sized(concat({{0x01, 0x0B, 0xB8}, kIdr}))})},
         {kSps, kIdr}},
        {"Mtap24YieldsEachUnit",
         {concat({{0x7B, 0x00, 0x01}, sized(concat({{0x00, 0x00, 0x00, 0x00}, kPps}))})},  // 24-bit TS offset
         {kPps}},
        {"FuAJoinsFragmentsAndRestoresTheHeader",
         {fuA(big, 1, 1000, true, false), fuA(big, 1000, 2000, false, false),
          fuA(big, 2000, 3001, false, true)},
         {big}},
        {"FuBSkipsItsDon",
         {concat(
              {fuHeaders(0x65, 29, true, false), {0x00, 0x07}, Bytes(big.begin() + 1, big.begin() + 1500)}),
          fuA(big, 1500, 3001, false, true)},
         {big}},
        {"FuLostMiddleDropsTheUnit",
         {fuA(big, 1, 1000, true, false), fuA(big, 1000, 2000, false, false),
          fuA(big, 2000, 3001, false, true), kSlice},
         {kSlice},
         {1}},
        {"FuLostStartDropsTheRest",
         {fuA(big, 1, 1000, true, false), fuA(big, 1000, 2000, false, false),
          fuA(big, 2000, 3001, false, true), kSlice},
         {kSlice},
         {0}},
        {"FuLostEndDropsTheUnitButNotTheNext",
         {fuA(big, 1, 1000, true, false), fuA(big, 1000, 3001, false, true), kSlice},
         {kSlice},
         {1}},
        {"FuWithoutEndBeforeANewUnitIsDropped", {fuA(big, 1, 1000, true, false), kSlice}, {kSlice}},
        {"StapAUnitPastThePayloadDropsTheRest",
         {concat({{0x78}, sized(kSps), {0x00, 0x40}, kPps}), kSlice},  // second size 64 > 4 bytes left
         {kSps, kSlice}},
        {"StapAEmptyUnitsAreSkipped", {concat({{0x78}, {0x00, 0x00}, sized(kPps)})}, {kPps}},
        {"StapATruncatedHeaderIsDropped", {Bytes{0x78, 0x00}, kSlice}, {kSlice}},
        {"FuTooShortIsDropped", {Bytes{0x7C}, kSlice}, {kSlice}},
        {"MeaninglessTypesAreDropped",
         {Bytes{0x00, 0x01}, Bytes{0x1E, 0x01}, Bytes{0x1F, 0x01}, kSlice},
         {kSlice}},
    };
}

class H264VideoRTPSourceTest : public ::testing::TestWithParam<Case> {
protected:
    rtptest::MediaEnvironment environment_;
};

TEST_P(H264VideoRTPSourceTest, Depacketizes) {
    // The row lives in the parameter generator for the whole run, so a reference is enough.
    const Case& c = GetParam();
    std::unique_ptr<H264VideoRTPSource, rtptest::MediumCloser> source(
        H264VideoRTPSource::createNew(environment_.env(), nullptr, 96));
    // Lost packets are given up at once: these cases are about what comes after them.
    source->setPacketReorderingThresholdTime(0);
    std::vector<Bytes> packets;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
        // The packet is left out but i still advances, so skipping 1 out of four sends 100, 102
        // and 103 and the source sees a gap.
        bool skipped = std::find(c.skippedSeq.begin(), c.skippedSeq.end(), i) != c.skippedSeq.end();
        // All packets share one timestamp, so the units have to be told apart by their headers and
        // not by a change of time.
        if (!skipped) packets.push_back(rtpPacket({uint16_t(100 + i), 9000}, c.payloads[i]));
    }
    // Comparing the whole list also catches extra frames, such as a partial unit handed on after a
    // loss.
    EXPECT_EQ(rtptest::bytesOf(rtptest::depacketize(environment_.env(), *source, packets)), c.frames);
}

// The row names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(PacketKinds, H264VideoRTPSourceTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The environment is declared first and so destroyed last, after the source that was created in
// it.
class H264TimingTest : public ::testing::Test {
protected:
    rtptest::MediaEnvironment environment_;
    std::unique_ptr<H264VideoRTPSource, rtptest::MediumCloser> source_{
        H264VideoRTPSource::createNew(environment_.env(), nullptr, 96)};
};

TEST_F(H264TimingTest, StapAUnitsShareThePresentationTime) {
    auto frames =
        rtptest::depacketize(environment_.env(), *source_,
                             {rtpPacket({1, 1000}, concat({{0x78}, sized(kSps), sized(kPps), sized(kIdr)})),
                              rtpPacket({2, 4000}, kSlice)});
    ASSERT_EQ(frames.size(), 4u);
    // Frames 0 to 2 come from the aggregation packet, so 1 and 2 are compared with 0; frame 3 is
    // the slice from the second packet.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(rtptest::micros(frames[i].presentationTime), rtptest::micros(frames[0].presentationTime));
    }
    // 3000 ticks of the 90 kHz clock later.
    EXPECT_EQ(rtptest::micros(frames[3].presentationTime) - rtptest::micros(frames[0].presentationTime),
              33333);
}

TEST_F(H264TimingTest, MtapUnitsAreMovedByTheirTimestampOffset) {
    auto frames = rtptest::depacketize(
        environment_.env(), *source_,
        {rtpPacket({1, 1000}, concat({{0x7A, 0x00, 0x01},
                                      sized(concat({{0x00, 0x00, 0x00}, kSps})),
                                      sized(concat({{0x01, 0x0B, 0xB8}, kIdr}))}))});  // offset 3000 ticks
    ASSERT_EQ(frames.size(), 2u);
    // Both units come from one packet with one RTP timestamp, so the difference can come only from
    // the offsets: 0x0BB8 = 3000 ticks, or 33333 microseconds at 90 kHz.
    EXPECT_EQ(rtptest::micros(frames[1].presentationTime) - rtptest::micros(frames[0].presentationTime),
              33333);
}

TEST_F(H264TimingTest, UnitLargerThanTheBufferIsCutAndTheRestCounted) {
    // A 2 000 001-byte unit in 1400-byte fragments, into the sink's 1 000 000-byte buffer.
    Bytes unit = concat({{0x65}, filler(2000000)});
    std::vector<Bytes> packets;
    uint16_t seq = 1;
    // Starts past the header byte. The 2 000 000 bytes after it make 1429 fragments, the last one
    // with 800 bytes, so seq stays well within 16 bits.
    for (size_t from = 1; from < unit.size(); from += 1400, ++seq) {
        size_t to = std::min(unit.size(), from + 1400);
        packets.push_back(rtpPacket({seq, 5000}, fuA(unit, from, to, from == 1, to == unit.size())));
    }
    // After the loop seq is the first unused number, so the slice follows without a gap.
    packets.push_back(rtpPacket({seq, 8000}, kSlice));
    auto frames = rtptest::depacketize(environment_.env(), *source_, packets, 1000000);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, Bytes(unit.begin(), unit.begin() + 1000000));
    // 2 000 001 - 1 000 000 bytes. The restored header byte counts as part of the unit.
    EXPECT_EQ(frames[0].truncated, 1000001u);
    EXPECT_EQ(frames[1].bytes, kSlice);
    // The count belongs to one frame and must not carry over from the cut unit before it.
    EXPECT_EQ(frames[1].truncated, 0u);
}

TEST_F(H264TimingTest, UnitsWholeInAPacketAreCutToTheBufferToo) {
    // Handed on where they lie in the packet, single units and aggregated ones still keep to the
    // consumer's buffer and count the rest.
    const std::vector<Bytes> packets = {rtpPacket({1, 5000}, kIdr),
                                        rtpPacket({2, 8000}, concat({{0x18}, sized(kSps), sized(kSlice)}))};
    // With room for 3 bytes, the five-byte units lose 2 each and the four-byte slice loses 1. The
    // cut in one aggregated unit must not shift where the next one starts.
    auto frames = rtptest::depacketize(environment_.env(), *source_, packets, 3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bytes, Bytes(kIdr.begin(), kIdr.begin() + 3));
    EXPECT_EQ(frames[0].truncated, 2u);
    EXPECT_EQ(frames[1].bytes, Bytes(kSps.begin(), kSps.begin() + 3));
    EXPECT_EQ(frames[1].truncated, 2u);
    EXPECT_EQ(frames[2].bytes, Bytes(kSlice.begin(), kSlice.begin() + 3));
    EXPECT_EQ(frames[2].truncated, 1u);
}

}  // namespace
