/*
 * Checks that RTP packets carrying AAC access units come back out as the right frames. Each table
 * row gives the header field widths, the payloads to send and the frames expected; one
 * parameterized test wraps the payloads in RTP packets, runs them through a new source and
 * compares the bytes. The helpers at the top build 16-bit headers, so they suit only the rows with
 * widths 13, 3 and 3. A separate test covers what the factory accepts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "RTPTestSupport.hh"
#include "media/MPEG4GenericRTPSource.hh"

namespace {

using rtptest::Bytes;
using rtptest::concat;
using rtptest::filler;
using rtptest::rtpPacket;

// AAC-hbr: sizelength 13, indexlength 3, indexdeltalength 3, so each AU header is 16 bits:
// the AU size in the top 13 bits, the index (delta) 0 in the low 3.
Bytes auHeader(unsigned auSize) {
    // A size of 100 gives 0x03 0x20: 100 >> 5 is 3, and the low five bits, 4, shifted past the
    // index give 32. Sizes above 8191 do not fit in 13 bits.
    return {uint8_t(auSize >> 5), uint8_t((auSize & 0x1F) << 3)};
}

// AU-headers-length in bits, then the headers.
Bytes auHeaderSection(std::initializer_list<unsigned> auSizes) {
    // Only the low byte of the length is filled in, so a section holds at most 15 headers (240
    // bits); a 16th would wrap it to 0.
    Bytes section = {0x00, uint8_t(16 * auSizes.size())};
    for (unsigned size : auSizes) rtptest::append(section, auHeader(size));
    return section;
}

struct Case {
    std::string name;
    unsigned sizeLength, indexLength, indexDeltaLength;
    std::vector<Bytes> payloads;  // the last one carries the marker bit
    std::vector<Bytes> frames;
    // Indexes into payloads that are left unsent, as if lost; the others keep their sequence
    // numbers.
    std::vector<size_t> skipped = {};
    bool fragmented = false;  // the first two payloads are the two fragments of one AU
};

std::vector<Case> cases() {
    Bytes a = filler(100, 1), b = filler(7, 50), c = filler(300, 9);
    Bytes big = filler(2000, 3);
    // Cuts 2000 bytes into 1200 and 800. The headers of both fragments give the full 2000, more
    // than either packet holds.
    Bytes firstHalf(big.begin(), big.begin() + 1200), secondHalf(big.begin() + 1200, big.end());
    // In the overrun rows, sizes 100 and 400 stand over 100 + 300 bytes, so only the first unit is
    // delivered, and a section length of 0x0040 bits asks for 8 bytes where 2 follow. Both rows
    // end with a good packet to show that the source carries on.
    return {
        {"OneAccessUnit", 13, 3, 3, {concat({auHeaderSection({100}), a})}, {a}},
        {"ThreeAccessUnitsInOnePacket",
         13,
         3,
         3,
         {concat({auHeaderSection({100, 7, 300}), a, b, c})},
         {a, b, c}},
        {"AccessUnitFragmentedOverTwoPackets",
         13,
         3,
         3,
         {concat({auHeaderSection({2000}), firstHalf}), concat({auHeaderSection({2000}), secondHalf})},
         {big},
         {},
         true},
        {"FragmentWithItsStartLostIsDropped",
         13,
         3,
         3,
         {concat({auHeaderSection({2000}), firstHalf}), concat({auHeaderSection({2000}), secondHalf}),
          concat({auHeaderSection({7}), b})},
         {b},
         {0},
         true},
        {"FragmentWithItsEndLostIsDropped",
         13,
         3,
         3,
         {concat({auHeaderSection({2000}), firstHalf}), concat({auHeaderSection({2000}), secondHalf}),
          concat({auHeaderSection({7}), b})},
         {b},
         {1},
         true},
        {"SizeLengthZeroDeliversEachPayloadWhole", 0, 0, 0, {a, b}, {a, b}},
        {"AccessUnitPastThePayloadDropsTheRest",
         13,
         3,
         3,
         {concat({auHeaderSection({100, 400}), a, c}), concat({auHeaderSection({7}), b})},
         {a, b}},
        {"HeaderSectionPastThePayloadIsDropped",
         13,
         3,
         3,
         {Bytes{0x00, 0x40, 0x0C, 0x80}, concat({auHeaderSection({7}), b})},
         {b}},
        // sizelength 6, indexlength 2, indexdeltalength 2: 8-bit headers, a 16-bit section.
        {"NarrowHeadersSpanBytes", 6, 2, 2, {concat({{0x00, 0x10, 7 << 2, 7 << 2}, b, b})}, {b, b}},
    };
}

class MPEG4GenericRTPSourceTest : public ::testing::TestWithParam<Case> {
protected:
    rtptest::MediaEnvironment environment_;
};

TEST_P(MPEG4GenericRTPSourceTest, Depacketizes) {
    const Case& c = GetParam();
    std::unique_ptr<MPEG4GenericRTPSource, rtptest::MediumCloser> source(
        MPEG4GenericRTPSource::createNew(environment_.env(), nullptr, 97, 48000, "audio", "AAC-hbr",
                                         c.sizeLength, c.indexLength, c.indexDeltaLength));
    ASSERT_NE(source, nullptr);
    // When payload 1 is skipped the sequence jumps from 40 to 42; with a zero threshold the source
    // does not hold 42 back to wait for 41.
    source->setPacketReorderingThresholdTime(0);
    std::vector<Bytes> packets;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
        if (std::find(c.skipped.begin(), c.skipped.end(), i) != c.skipped.end()) continue;
        bool isFragment = c.fragmented && i < 2;
        // Both fragments share timestamp 0 and only the second has the marker, as they form one
        // access unit. A whole packet i gets 1024 * i and its own marker.
        uint32_t timestamp = isFragment ? 0 : 1024 * uint32_t(i);
        bool marker = !isFragment || i == 1;
        packets.push_back(rtpPacket({uint16_t(40 + i), timestamp, marker, 97}, c.payloads[i]));
    }
    EXPECT_EQ(rtptest::bytesOf(rtptest::depacketize(environment_.env(), *source, packets)), c.frames);
}

INSTANTIATE_TEST_SUITE_P(Payloads, MPEG4GenericRTPSourceTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A width of 33 makes createNew() return null, while a null mode is accepted and reads back as an
// empty string.
TEST(MPEG4GenericRTPSourceCreationTest, RefusesFieldsWiderThan32Bits) {
    rtptest::MediaEnvironment environment;
    EXPECT_EQ(
        MPEG4GenericRTPSource::createNew(environment.env(), nullptr, 97, 48000, "audio", "AAC-hbr", 33, 3, 3),
        nullptr);
    std::unique_ptr<MPEG4GenericRTPSource, rtptest::MediumCloser> source(
        MPEG4GenericRTPSource::createNew(environment.env(), nullptr, 97, 44100, "audio", nullptr, 13, 3, 3));
    ASSERT_NE(source, nullptr);
    EXPECT_STREQ(source->mediumName(), "audio");
    EXPECT_STREQ(source->mode(), "");
    EXPECT_EQ(source->timestampFrequency(), 44100u);
}

}  // namespace
