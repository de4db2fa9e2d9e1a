/*
 * Feeds media units to the packetizer, collects the packets it hands to its callback and puts the
 * units together again from them. A unit that fits travels whole, a larger one is split in the way
 * its payload format prescribes, and one that cannot be sent is refused. Sequence numbers run on
 * across calls on one packetizer, so the order of calls matters in tests that send several units.
 * The helpers check the fixed header, while each test checks the payload layout of its format.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../../tools/korvid-publish/RtpPacketizer.hh"

namespace {

using publish::MediaUnit;
using publish::PayloadFormat;
using publish::RtpPacketizer;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSsrc = 0x11223344;
constexpr uint32_t kTimestamp = 0xDEADBEEF;

std::vector<Bytes> packetize(RtpPacketizer& packetizer, const Bytes& unit, bool endOfFrame) {
    // Packets are copied inside the callback, so the tests do not depend on how long the
    // packetizer keeps a packet's memory valid.
    std::vector<Bytes> packets;
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(packetizer.packetize(
        MediaUnit{unit.data(), unit.size()}, kTimestamp, endOfFrame,
        [&](const uint8_t* packet, size_t size) { packets.emplace_back(packet, packet + size); }));
    return packets;
}

// A NAL unit of the given size with a non-repeating body, so that a misplaced piece shows.
Bytes nalUnit(const Bytes& header, size_t size) {
    // The factor 7 alone would repeat every 256 bytes; adding the index divided by 251 breaks that
    // period. Index 1 gives 7, while index 257 gives 1799 + 1 = 1800, which is 8 in one byte. A
    // header longer than the size is kept uncut.
    Bytes nal = header;
    while (nal.size() < size) nal.push_back(uint8_t(nal.size() * 7 + nal.size() / 251));
    return nal;
}

bool marker(const Bytes& packet) {
    return (packet[1] & 0x80) != 0;
}

// The fixed header every packet carries: version 2, payload type, consecutive sequence numbers
// from first, the frame's timestamp and the track's SSRC.
void expectHeaders(const std::vector<Bytes>& packets, uint8_t payloadType, uint16_t first) {
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        // Guards the fixed indexes below. A failed ASSERT leaves only this helper, and the calling
        // test goes on.
        ASSERT_GE(p.size(), publish::kRtpHeaderSize);
        EXPECT_LE(p.size(), publish::kMaxRtpPacketSize);
        // Version 2 with no padding, no extension and no contributing sources.
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1] & 0x7F, payloadType);
        // Both sides are cut to 16 bits so that the comparison follows the wrap: from 0xFFFE the
        // third packet is expected to carry 0.
        EXPECT_EQ(uint16_t(p[2] << 8 | p[3]), uint16_t(first + i));
        EXPECT_EQ(uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7], kTimestamp);
        EXPECT_EQ(uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11], kSsrc);
    }
}

TEST(PublishRtpHeaderTest, StoresTheFixedHeaderBigEndian) {
    uint8_t header[publish::kRtpHeaderSize];
    publish::storeRtpHeader(header, 97, true, 0xA1B2, 0xC1D2E3F4, 0x01020304);
    EXPECT_EQ(Bytes(header, header + sizeof header),
              (Bytes{0x80, 0x80 | 97, 0xA1, 0xB2, 0xC1, 0xD2, 0xE3, 0xF4, 0x01, 0x02, 0x03, 0x04}));
    // a payload type beyond 7 bits cannot set the marker
    publish::storeRtpHeader(header, 0xE0, false, 0, 0, 0);
    // 0xE0 has its top bit where the marker sits. Masked to 7 bits it leaves 0x60, so the marker
    // stays as the caller asked.
    EXPECT_EQ(header[1], 0x60);
}

// headerSize is the number of NAL header bytes, which also form the start of each fragment's
// payload. type is the NAL type that the FU header must repeat: 0x65 & 0x1F is 5 for H264, and
// 0x26 >> 1 is 19 for H265.
struct FragmentCase {
    const char* name;
    PayloadFormat format;
    Bytes nalHeader;
    size_t headerSize;
    uint8_t type;
};

class PublishFragmentationTest : public ::testing::TestWithParam<FragmentCase> {};

TEST_P(PublishFragmentationTest, LargeNalUnitReassemblesFromItsFragments) {
    const FragmentCase& row = GetParam();
    RtpPacketizer packetizer(row.format, 96, kSsrc, 0xFFFE);  // the sequence number wraps inside the unit
    const Bytes nal = nalUnit(row.nalHeader, 5000);
    const std::vector<Bytes> packets = packetize(packetizer, nal, true);
    ASSERT_EQ(packets.size(), 4u);
    expectHeaders(packets, 96, 0xFFFE);

    // In front of the data stand the RTP header, the payload header and one FU header byte: 12 + 1
    // + 1 = 14 for H264 and 12 + 2 + 1 = 15 for H265.
    const size_t prefix = publish::kRtpHeaderSize + row.headerSize + 1;
    // Fragments do not carry the original NAL header as data, since its fields are spread over the
    // payload and FU headers. The rebuilt unit has to start with a copy of it.
    Bytes rebuilt(nal.begin(), nal.begin() + long(row.headerSize));
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        const uint8_t* payload = p.data() + publish::kRtpHeaderSize;
        if (row.format == PayloadFormat::H264) {
            // For 0x65 this is 0x60 | 28 = 0x7C.
            EXPECT_EQ(payload[0], (nal[0] & 0xE0) | 28);  // FU-A keeps F and NRI
        } else {
            // The shift binds tighter than the or, so 49 << 1 = 0x62 fills the type bits. 0x26 has
            // neither of the kept bits set, so the byte is 0x62.
            EXPECT_EQ(payload[0], (nal[0] & 0x81) | 49 << 1);  // FU keeps F and the layer id
            EXPECT_EQ(payload[1], nal[1]);
        }
        const uint8_t fuHeader = payload[row.headerSize];
        // The start bit belongs to the first fragment only and the end bit to the last only, which
        // is how a receiver finds the limits of the unit.
        EXPECT_EQ((fuHeader & 0x80) != 0, i == 0);
        EXPECT_EQ((fuHeader & 0x40) != 0, i + 1 == packets.size());
        // The H264 type has 5 bits; the wider mask also checks that the reserved bit next to it is
        // zero.
        EXPECT_EQ(fuHeader & 0x3F, row.type);
        EXPECT_EQ(marker(p), i + 1 == packets.size());
        rebuilt.insert(rebuilt.end(), p.begin() + long(prefix), p.end());
    }
    EXPECT_EQ(rebuilt, nal);
    // Four packets from 0xFFFE use 0xFFFE, 0xFFFF, 0 and 1.
    EXPECT_EQ(packetizer.nextSequence(), 2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PublishFragmentationTest,
                         ::testing::Values(FragmentCase{"H264", PayloadFormat::H264, {0x65}, 1, 5},
                                           FragmentCase{"H265", PayloadFormat::H265, {0x26, 0x01}, 2, 19}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PublishRtpPacketizerTest, SmallerPacketLimitHoldsForEveryFormat) {
    constexpr size_t kLimit = publish::kMaxQuicRtpPacketSize;
    const struct {
        PayloadFormat format;
        Bytes unit;
    } units[] = {{PayloadFormat::H264, nalUnit({0x65}, 5000)},
                 {PayloadFormat::H265, nalUnit({0x26, 0x01}, 5000)},
                 {PayloadFormat::AacHbr, nalUnit({0x21}, 3000)}};
    for (const auto& row : units) {
        // The last argument replaces the default packet limit that the other tests work with. It
        // covers the whole packet, RTP header included.
        RtpPacketizer packetizer(row.format, 96, kSsrc, 0, kLimit);
        const std::vector<Bytes> packets = packetize(packetizer, row.unit, true);
        // Makes sure the unit really was split and that front() below has a packet to return.
        ASSERT_GE(packets.size(), 3u);
        for (const Bytes& packet : packets) EXPECT_LE(packet.size(), kLimit);
        EXPECT_EQ(packets.front().size(), kLimit) << "fragments fill the packets they are given";
    }
}

TEST(PublishRtpPacketizerTest, NalUnitThatFitsGoesWholeAndOnlyTheFrameEndHasTheMarker) {
    // Both units go through one packetizer, so they must take the sequence numbers 100 and 101 and
    // add up in its counters.
    RtpPacketizer packetizer(PayloadFormat::H264, 96, kSsrc, 100);
    const Bytes sps = {0x67, 0x42, 0xC0, 0x1E};
    // Exactly the payload limit, the largest unit that still goes without fragmentation.
    const Bytes largest = nalUnit({0x65}, publish::kMaxRtpPayloadSize);
    const std::vector<Bytes> first = packetize(packetizer, sps, false);
    const std::vector<Bytes> second = packetize(packetizer, largest, true);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    expectHeaders({first[0], second[0]}, 96, 100);
    EXPECT_EQ(Bytes(first[0].begin() + 12, first[0].end()), sps);
    EXPECT_FALSE(marker(first[0]));
    EXPECT_EQ(Bytes(second[0].begin() + 12, second[0].end()), largest);
    EXPECT_TRUE(marker(second[0]));
    EXPECT_EQ(packetizer.packetCount(), 2u);
    // Only payload bytes are counted, not the 12 header bytes of each packet. A sender report's
    // octet count is defined the same way.
    EXPECT_EQ(packetizer.payloadOctets(), sps.size() + largest.size());
}

TEST(PublishRtpPacketizerTest, AacAccessUnitCarriesItsAuHeader) {
    RtpPacketizer packetizer(PayloadFormat::AacHbr, 97, kSsrc, 7);
    const Bytes au = nalUnit({0x21}, 371);
    const std::vector<Bytes> packets = packetize(packetizer, au, true);
    ASSERT_EQ(packets.size(), 1u);
    expectHeaders(packets, 97, 7);
    // The access unit starts at byte 16: 12 bytes of RTP header, 2 of AU-headers-length and 2 of
    // AU header. The size sits above the 3 index bits, so 371 << 3 = 2968 = 0x0B98.
    const Bytes& p = packets[0];
    // AU-headers-length 16 bits; AU-size 371 in 13 bits, AU-Index 0 in 3 bits
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), (Bytes{0x00, 0x10, 0x0B, 0x98}));
    EXPECT_EQ(Bytes(p.begin() + 16, p.end()), au);
    EXPECT_TRUE(marker(p));
}

TEST(PublishRtpPacketizerTest, AacAccessUnitTooLargeForOnePacketIsFragmented) {
    RtpPacketizer packetizer(PayloadFormat::AacHbr, 97, kSsrc, 0);
    const Bytes au = nalUnit({0x21}, 3000);
    const std::vector<Bytes> packets = packetize(packetizer, au, true);
    ASSERT_EQ(packets.size(), 3u);
    expectHeaders(packets, 97, 0);
    Bytes rebuilt;
    // 3000 << 3 is 24000 = 0x5DC0. The two bytes come out of the same shift: 3000 >> 5 = 0x5D, and
    // the low byte of 3000 << 3 is 0xC0.
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        // every fragment names the size of the whole access unit
        EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16),
                  (Bytes{0x00, 0x10, uint8_t(3000 >> 5), uint8_t(3000 << 3)}));
        // In a fragmented access unit the marker tells the receiver that the last piece has come,
        // since the AU header is the same in each.
        EXPECT_EQ(marker(p), i + 1 == packets.size());
        rebuilt.insert(rebuilt.end(), p.begin() + 16, p.end());
    }
    EXPECT_EQ(rebuilt, au);
}

TEST(PublishRtpPacketizerTest, RefusesWhatCannotBeSent) {
    RtpPacketizer aac(PayloadFormat::AacHbr, 97, kSsrc, 0);
    // AU-size has 13 bits and so reaches 8191; 8192 is the first size that does not fit, even in
    // fragments.
    const Bytes tooLarge(8192, 1);
    int calls = 0;
    const auto count = [&](const uint8_t*, size_t) { ++calls; };
    EXPECT_FALSE(aac.packetize(MediaUnit{tooLarge.data(), tooLarge.size()}, 0, true, count));
    RtpPacketizer video(PayloadFormat::H264, 96, kSsrc, 0);
    // The pointer is valid here, so the size of zero alone must cause the refusal.
    EXPECT_FALSE(video.packetize(MediaUnit{tooLarge.data(), 0}, 0, true, count));
    EXPECT_EQ(calls, 0);
    // A refused unit uses up no sequence number; otherwise the receiver would take the gap for a
    // lost packet.
    EXPECT_EQ(aac.nextSequence(), 0);
}

}  // namespace
