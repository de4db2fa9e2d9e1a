/*
 * Feeds hand-built RTP packets to RTPPacketHeader::parse and checks both its verdict and the
 * fields it fills in. Packets are put together with concat and fixedHeader, then reach the parser
 * through parseExact. Two parameterised suites check where the payload lies and how the fixed
 * fields are read, while the plain tests cover the longest extension and cut a packet at each
 * length.
 */
#include "media/RTPPacketHeader.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The 12 fixed bytes; every multi-byte field has its top bit set, so that a sign extension shows.
Bytes fixedHeader(uint8_t first, uint8_t second = 0x60) {
    // The default second byte, 0x60, means marker clear and payload type 96. The last byte, 0x04,
    // is also what stands in the place of a pad count when the padding bit is set and nothing
    // follows the header.
    return {first, second, 0xFE, 0xDC, 0x89, 0xAB, 0xCD, 0xEF, 0xF1, 0xE2, 0xD3, 0x04};
}

// Parses an exactly-sized heap copy, so that AddressSanitizer reports any read past the packet.
bool parseExact(const Bytes& packet, RTPPacketHeader& header) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[packet.size()]);
    std::copy(packet.begin(), packet.end(), copy.get());
    return RTPPacketHeader::parse(copy.get(), unsigned(packet.size()), header);
}

const Bytes kCsrc = {0x0A, 0x0B, 0x0C, 0x0D};

struct LayoutCase {
    const char* name;
    Bytes packet;
    bool valid;
    // Bytes before the payload: 12, plus 4 per CSRC, plus 4 and another 4 per word for an
    // extension. This and payloadSize are not compared when valid is false.
    unsigned payloadOffset;
    unsigned payloadSize;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const LayoutCase& c) {
    return os << c.name;
}

std::vector<LayoutCase> layoutCases() {
    Bytes fifteenCsrcs;
    for (int i = 0; i < 15; ++i) fifteenCsrcs.insert(fifteenCsrcs.end(), kCsrc.begin(), kCsrc.end());
    Bytes fourteenAndAHalfCsrcs(fifteenCsrcs.begin(), fifteenCsrcs.end() - 2);
    // The first byte steers each row: 0x80 is version 2, 0x20 the padding bit, 0x10 the extension
    // bit and the low four bits the CSRC count. In CsrcsThenExtension, 0x92 means two CSRCs and an
    // extension, here of one word, so the payload starts at 12 + 8 + 4 + 4 = 28. In
    // PaddingAfterTheExtension, 3 bytes follow offset 20 and a pad count of 2 leaves 1.
    return {
        {"FixedHeaderOnly", fixedHeader(0x80), true, 12, 0},
        {"Payload", concat({fixedHeader(0x80), {1, 2, 3}}), true, 12, 3},
        {"OneCsrc", concat({fixedHeader(0x81), kCsrc, {1}}), true, 16, 1},
        {"FifteenCsrcs", concat({fixedHeader(0x8F), fifteenCsrcs, {1, 2}}), true, 72, 2},
        {"CsrcListCutShort", concat({fixedHeader(0x8F), fourteenAndAHalfCsrcs}), false, 0, 0},
        {"EmptyExtension", concat({fixedHeader(0x90), {0xBE, 0xDE, 0x00, 0x00}, {1}}), true, 16, 1},
        {"ExtensionWords", concat({fixedHeader(0x90), {0xBE, 0xDE, 0x00, 0x02}, Bytes(8, 0xEE), {1}}), true,
         24, 1},
        {"ExtensionWordsCutShort", concat({fixedHeader(0x90), {0xBE, 0xDE, 0x00, 0x02}, Bytes(7, 0xEE)}),
         false, 0, 0},
        {"ExtensionHeaderCutShort", concat({fixedHeader(0x90), {0xBE, 0xDE, 0x00}}), false, 0, 0},
        {"ExtensionMissing", fixedHeader(0x90), false, 0, 0},
        {"CsrcsThenExtension",
         concat({fixedHeader(0x92), kCsrc, kCsrc, {0x10, 0x00, 0x00, 0x01}, Bytes(4, 0xEE), {1, 2, 3}}), true,
         28, 3},
        // The pad count counts itself.
        {"PaddingOfOne", concat({fixedHeader(0xA0), {7, 8, 1}}), true, 12, 2},
        {"PaddingFillsAllAfterTheHeaders", concat({fixedHeader(0xA0), {0, 0, 3}}), true, 12, 0},
        {"PaddingReachesIntoTheHeaders", concat({fixedHeader(0xA0), {0, 0, 4}}), false, 0, 0},
        {"PaddingCountOfZero", concat({fixedHeader(0xA0), {7, 0}}), false, 0, 0},
        // The last byte is then the SSRC's (4) or a CSRC's: no room for any padding.
        {"PaddingBitWithNothingAfterTheFixedHeader", fixedHeader(0xA0), false, 0, 0},
        {"PaddingCountInsideTheCsrcList", concat({fixedHeader(0xA1), {0, 0, 0, 1}}), false, 0, 0},
        {"PaddingAfterTheExtension",
         concat({fixedHeader(0xB0), {0xBE, 0xDE, 0x00, 0x01}, {1, 2, 3, 4}, {9, 0, 2}}), true, 20, 1},
        {"PaddingReachesIntoTheExtension",
         concat({fixedHeader(0xB0), {0xBE, 0xDE, 0x00, 0x01}, {1, 2, 3, 4}, {9, 0, 4}}), false, 0, 0},
        {"VersionZero", concat({fixedHeader(0x00), {1}}), false, 0, 0},
        {"VersionOne", concat({fixedHeader(0x40), {1}}), false, 0, 0},
        {"VersionThree", concat({fixedHeader(0xC0), {1}}), false, 0, 0},
        {"ShorterThanTheFixedHeader", Bytes{0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},
        {"Empty", Bytes{}, false, 0, 0},
    };
}

class RTPPacketHeaderLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RTPPacketHeaderLayout, LocatesThePayload) {
    const LayoutCase& c = GetParam();
    RTPPacketHeader header;
    ASSERT_EQ(parseExact(c.packet, header), c.valid);
    if (!c.valid) return;
    EXPECT_EQ(header.payloadOffset, c.payloadOffset);
    EXPECT_EQ(header.payloadSize, c.payloadSize);
}

// Case names become part of the test names, so they must be unique within the table and free of
// blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(RTPPacketHeader, RTPPacketHeaderLayout, ::testing::ValuesIn(layoutCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One value of the second header byte, split into its top bit (marker) and low seven bits (payload
// type): 0xFF gives true and 127.
struct FieldCase {
    const char* name;
    uint8_t second;
    bool marker;
    uint8_t payloadType;
};

std::ostream& operator<<(std::ostream& os, const FieldCase& c) {
    return os << c.name;
}

const FieldCase kFieldCases[] = {
    {"MarkerAndLargestPayloadType", 0xFF, true, 127},
    {"NeitherMarkerNorPayloadType", 0x00, false, 0},
    {"MarkerStaysOutOfThePayloadType", 0x80, true, 0},
    {"PayloadTypeWithoutMarker", 0x60, false, 96},
};

class RTPPacketHeaderFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(RTPPacketHeaderFields, ReadsEveryField) {
    const FieldCase& c = GetParam();
    // CSRCs, an extension and padding move the payload, never the fixed fields.
    Bytes packet = concat({fixedHeader(0xB1, c.second), kCsrc, {0xBE, 0xDE, 0x00, 0x00}, {5, 1}});
    RTPPacketHeader header;
    ASSERT_TRUE(parseExact(packet, header));
    EXPECT_EQ(header.marker, c.marker);
    EXPECT_EQ(header.payloadType, c.payloadType);
    EXPECT_EQ(header.sequenceNumber, 0xFEDC);
    EXPECT_EQ(header.timestamp, 0x89ABCDEFu);
    EXPECT_EQ(header.ssrc, 0xF1E2D304u);
    // 12 fixed bytes, 4 for the CSRC and 4 for an extension header of zero words. Of the two bytes
    // left, the final 1 is a pad count that covers itself, so the 5 is the payload.
    EXPECT_EQ(header.payloadOffset, 20u);
    EXPECT_EQ(header.payloadSize, 1u);
}

INSTANTIATE_TEST_SUITE_P(RTPPacketHeader, RTPPacketHeaderFields, ::testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RTPPacketHeader, LongestExtensionIsSkippedWhole) {
    // The largest word count the 16-bit length can hold. It makes 262140 bytes, so the payload
    // offset of 262156 would expose arithmetic done in 16 bits.
    const size_t words = 0xFFFF;
    Bytes packet = concat({fixedHeader(0x90), {0xBE, 0xDE, 0xFF, 0xFF}, Bytes(4 * words, 0xEE), {0x41}});
    RTPPacketHeader header;
    ASSERT_TRUE(parseExact(packet, header));
    EXPECT_EQ(header.payloadOffset, 16 + 4 * words);
    EXPECT_EQ(header.payloadSize, 1u);

    packet.resize(packet.size() - 2);  // one byte short of the extension
    EXPECT_FALSE(parseExact(packet, header));
}

// Two CSRCs and a one-word extension: 28 bytes of headers.
const Bytes kHeaders = concat({fixedHeader(0x92), kCsrc, kCsrc, {0xBE, 0xDE, 0x00, 0x01}, {1, 2, 3, 4}});

TEST(RTPPacketHeader, EveryPrefixCutInsideTheHeadersIsRefused) {
    const Bytes packet = concat({kHeaders, {0x41, 0x42, 0x43}});
    for (size_t size = 0; size <= packet.size(); ++size) {
        // A fresh header per prefix, so that values from an earlier parse cannot pass for this
        // one's.
        RTPPacketHeader header;
        bool parsed = parseExact(Bytes(packet.begin(), packet.begin() + size), header);
        // Sizes 0 to 27. From 28 on the cut falls in the payload, which just gets shorter: 0 bytes
        // at 28, 3 at 31.
        if (size < kHeaders.size()) {
            EXPECT_FALSE(parsed) << "prefix of " << size;
            continue;
        }
        ASSERT_TRUE(parsed) << "prefix of " << size;
        EXPECT_EQ(header.payloadOffset, kHeaders.size());
        EXPECT_EQ(header.payloadSize, size - kHeaders.size()) << "prefix of " << size;
    }
}

// With the padding bit, a prefix ends in whichever byte it was cut at, read as the pad count.
TEST(RTPPacketHeader, EveryPrefixOfAPaddedPacketKeepsThePaddingInside) {
    Bytes packet = concat({kHeaders, {0x09, 0x00, 0x02, 0x01, 0x04}});
    packet[0] |= 0x20;
    struct Expected {
        bool valid;
        unsigned payloadSize;
    };
    // Prefixes of 28 to 33 bytes: no room for a count; 0x09 past the headers; a count of 0;
    // then counts that fit.
    const Expected expected[] = {{false, 0}, {false, 0}, {false, 0}, {true, 1}, {true, 3}, {true, 1}};
    for (size_t size = 0; size <= packet.size(); ++size) {
        RTPPacketHeader header;
        bool parsed = parseExact(Bytes(packet.begin(), packet.begin() + size), header);
        if (size < kHeaders.size()) {
            EXPECT_FALSE(parsed) << "prefix of " << size;
            continue;
        }
        // Index 0 stands for 28 bytes. At 31 the tail is 09 00 02, so 3 - 2 leaves 1; at 32 a
        // count of 1 leaves 3; at 33 a count of 4 leaves 1. A longer tail in the packet needs more
        // entries in the table.
        const Expected& e = expected[size - kHeaders.size()];
        ASSERT_EQ(parsed, e.valid) << "prefix of " << size;
        if (!parsed) continue;
        EXPECT_EQ(header.payloadOffset, kHeaders.size());
        EXPECT_EQ(header.payloadSize, e.payloadSize) << "prefix of " << size;
    }
}

}  // namespace
