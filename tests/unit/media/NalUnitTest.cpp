/*
 * Checks the bit-level helpers of NalUnit for H.264 and H.265: reading the type from a header
 * byte, splitting a fragmentation unit's header, rebuilding the header of a fragmented unit, and
 * walking the size-prefixed units of an aggregation packet. The tables pair input bytes with the
 * expected fields. The sized-unit tests read from heap blocks of the exact payload size and also
 * check where the reader stands once a unit is refused.
 */
#include "media/NalUnit.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lets GoogleTest print a failing row by name instead of dumping its bytes; the second template
// parameter drops the overload for types without a name member.
template <typename Case, typename = decltype(Case::name)>
std::ostream& operator<<(std::ostream& os, const Case& row) {
    return os << row.name;
}

// ---- Header fields ----

struct TypeCase {
    const char* name;
    uint8_t header;
    uint8_t type;
};

const TypeCase kH264Types[] = {
    {"Sps", 0x67, 7},
    {"IdrSlice", 0x65, 5},
    {"NonReferenceSlice", 0x01, 1},
    {"FuA", 0x7C, NalUnit::kH264FuA},
    {"StapA", 0x18, NalUnit::kH264StapA},
    {"ForbiddenBitIgnored", 0x80, 0},
    {"AllBitsSet", 0xFF, 31},
};

class H264NalType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(H264NalType, IsTheLowFiveBits) {
    EXPECT_EQ(NalUnit::h264Type(GetParam().header), GetParam().type);
}

// Row names become part of the test names, so within a table they must be unique and hold nothing
// but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(NalUnit, H264NalType, ::testing::ValuesIn(kH264Types),
                         [](const auto& info) { return std::string(info.param.name); });

// H.265: the type sits between F and the top bit of LayerId.
const TypeCase kH265Types[] = {
    {"Vps", 0x40, 32},
    {"Sps", 0x42, 33},
    {"Pps", 0x44, 34},
    {"IdrWRadl", 0x26, 19},
    {"TrailR", 0x02, 1},
    {"AggregationPacket", 0x60, NalUnit::kH265AggregationPacket},
    {"FragmentationUnit", 0x62, NalUnit::kH265FragmentationUnit},
    {"ForbiddenBitAndLayerIdIgnored", 0x81, 0},
    {"AllBitsSet", 0xFF, 63},
};

// The type is (header >> 1) & 0x3F: 0x42 gives 0x21, which is 33, while 0x81 gives 0x40 before the
// mask and 0 after it.
class H265NalType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(H265NalType, IsTheSixBitsAfterF) {
    EXPECT_EQ(NalUnit::h265Type(GetParam().header), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(NalUnit, H265NalType, ::testing::ValuesIn(kH265Types),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Fragmentation units ----

struct FuHeaderCase {
    const char* name;
    uint8_t fuHeader;
    bool start;
    bool end;
    uint8_t type;
};

// S is 0x80, E is 0x40 and the type is the low five bits: 0xC7 has both flags and type 7. 0x25
// also sets 0x20, which must not turn type 5 into 37.
const FuHeaderCase kH264FuHeaders[] = {
    {"Start", 0x85, true, false, 5},
    {"Middle", 0x05, false, false, 5},
    {"End", 0x41, false, true, 1},
    {"StartAndEnd", 0xC7, true, true, 7},
    {"ReservedBitStaysOutOfTheType", 0x25, false, false, 5},
    {"LargestType", 0x1F, false, false, 31},
};

// 0x20 belongs to the type here, so 0xE0 is S, E and type 32; a five-bit mask would give 0.
const FuHeaderCase kH265FuHeaders[] = {
    {"Start", 0x93, true, false, 19},       {"Middle", 0x01, false, false, 1},
    {"End", 0x53, false, true, 19},         {"StartAndEnd", 0xE0, true, true, 32},
    {"SixBitType", 0x3F, false, false, 63},
};

class H264FuHeader : public ::testing::TestWithParam<FuHeaderCase> {};
class H265FuHeader : public ::testing::TestWithParam<FuHeaderCase> {};

TEST_P(H264FuHeader, SplitsIntoItsFields) {
    const FuHeaderCase& c = GetParam();
    NalUnit::FragmentHeader header = NalUnit::h264FragmentHeader(c.fuHeader);
    EXPECT_EQ(header.start, c.start);
    EXPECT_EQ(header.end, c.end);
    EXPECT_EQ(header.type, c.type);
}

TEST_P(H265FuHeader, SplitsIntoItsFields) {
    const FuHeaderCase& c = GetParam();
    NalUnit::FragmentHeader header = NalUnit::h265FragmentHeader(c.fuHeader);
    EXPECT_EQ(header.start, c.start);
    EXPECT_EQ(header.end, c.end);
    EXPECT_EQ(header.type, c.type);
}

INSTANTIATE_TEST_SUITE_P(NalUnit, H264FuHeader, ::testing::ValuesIn(kH264FuHeaders),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(NalUnit, H265FuHeader, ::testing::ValuesIn(kH265FuHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

// The restored header is (fuIndicator & 0xE0) | (fuType & 0x1F): 0x7C and 5 give 0x60 | 0x05 =
// 0x65, with the indicator's own type gone.
struct H264RestoreCase {
    const char* name;
    uint8_t fuIndicator;
    uint8_t fuType;
    uint8_t header;
};

const H264RestoreCase kH264Restores[] = {
    {"IdrWithHighestNri", 0x7C, 5, 0x65},
    {"SliceWithNriOne", 0x3C, 1, 0x21},
    {"NonReferenceKeepsNriZero", 0x1C, 1, 0x01},
    {"ForbiddenBitCarriedOver", 0xFC, 5, 0xE5},
    // The whole FU header passed in: S and E stay out of F and NRI.
    {"StartAndEndBitsMasked", 0x5C, 0xC5, 0x45},
};

class H264RestoredHeader : public ::testing::TestWithParam<H264RestoreCase> {};

TEST_P(H264RestoredHeader, TakesFAndNriFromTheIndicator) {
    const H264RestoreCase& c = GetParam();
    EXPECT_EQ(NalUnit::h264HeaderOfFragmented(c.fuIndicator, c.fuType), c.header);
}

INSTANTIATE_TEST_SUITE_P(NalUnit, H264RestoredHeader, ::testing::ValuesIn(kH264Restores),
                         [](const auto& info) { return std::string(info.param.name); });

// The first byte is (payloadHeader[0] & 0x81) | ((fuType & 0x3F) << 1), the second is carried
// over. 0xE3 with type 1 gives 0x81 | 0x02 = 0x83; a fuType of 0xD3 is masked to 19 and shifted to
// 0x26.
struct H265RestoreCase {
    const char* name;
    uint8_t payloadHeader[2];
    uint8_t fuType;
    uint8_t header[2];
};

const H265RestoreCase kH265Restores[] = {
    {"IdrOfLayerZero", {0x62, 0x01}, 19, {0x26, 0x01}},
    {"VpsKeepsTemporalId", {0x62, 0x03}, 32, {0x40, 0x03}},
    // F and the top bit of LayerId in the first byte, the rest of LayerId and TID in the second.
    {"ForbiddenBitAndLayerIdCarriedOver", {0xE3, 0xF9}, 1, {0x83, 0xF9}},
    {"StartAndEndBitsMasked", {0x62, 0x01}, 0xD3, {0x26, 0x01}},
};

class H265RestoredHeader : public ::testing::TestWithParam<H265RestoreCase> {};

TEST_P(H265RestoredHeader, TakesFLayerIdAndTidFromThePayloadHeader) {
    const H265RestoreCase& c = GetParam();
    // Filled with a value that no row expects, so that a byte left unwritten fails the comparison.
    uint8_t header[2] = {0xAA, 0xAA};
    NalUnit::h265HeaderOfFragmented(c.payloadHeader, c.fuType, header);
    EXPECT_EQ(header[0], c.header[0]);
    EXPECT_EQ(header[1], c.header[1]);
    EXPECT_EQ(NalUnit::h265Type(header[0]), c.fuType & 0x3F);
}

INSTANTIATE_TEST_SUITE_P(NalUnit, H265RestoredHeader, ::testing::ValuesIn(kH265Restores),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Sized units of aggregation packets ----

// An exactly-sized heap copy, so that AddressSanitizer reports a read past the payload.
class ExactBytes {
public:
    explicit ExactBytes(const Bytes& bytes) : size_(bytes.size()), data_(new uint8_t[bytes.size()]) {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    const uint8_t* data() const { return data_.get(); }
    // The reader and the units read through it point into data_, so this object must outlive both.
    ByteReader reader() const { return ByteReader(data_.get(), size_); }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

struct SizedUnitsCase {
    const char* name;
    Bytes payload;
    std::vector<Bytes> units;  // read before the first refusal
    size_t leftOver;           // bytes the reader still holds then
};

// Sizes are two bytes, high byte first, and don't count themselves. A refused unit keeps its size
// field unread too: in UnitPastThePayload the size 3 has two bytes behind it, so 2 + 2 = 4 are
// left. LargestSizeOneShort leaves all its 2 + 65534 bytes, hence 0xFFFF + 1.
std::vector<SizedUnitsCase> sizedUnitsCases() {
    Bytes longest(0xFFFF, 0x5A);
    Bytes longestUnit = {0xFF, 0xFF};
    longestUnit.insert(longestUnit.end(), longest.begin(), longest.end());
    return {
        {"OneUnit", {0x00, 0x03, 0x65, 0x01, 0x02}, {{0x65, 0x01, 0x02}}, 0},
        {"TwoUnits", {0x00, 0x01, 0x67, 0x00, 0x02, 0x68, 0xCE}, {{0x67}, {0x68, 0xCE}}, 0},
        {"EmptyUnit", {0x00, 0x00, 0x00, 0x01, 0x41}, {{}, {0x41}}, 0},
        {"Empty", {}, {}, 0},
        {"HalfASize", {0x00, 0x01, 0x67, 0x00}, {{0x67}}, 1},
        {"UnitPastThePayload", {0x00, 0x01, 0x67, 0x00, 0x03, 0x68, 0xCE}, {{0x67}}, 4},
        {"LargestSize", longestUnit, {longest}, 0},
        {"LargestSizeOneShort", Bytes(longestUnit.begin(), longestUnit.end() - 1), {}, 0xFFFF + 1},
    };
}

class SizedUnits : public ::testing::TestWithParam<SizedUnitsCase> {};

TEST_P(SizedUnits, AreReadUntilOneDoesNotFit) {
    const SizedUnitsCase& c = GetParam();
    ExactBytes bytes(c.payload);
    ByteReader payload = bytes.reader();
    // An empty unit counts as read and adds an empty entry, so a size of zero must not end the
    // loop.
    std::vector<Bytes> units;
    const uint8_t* unit = nullptr;
    uint16_t size = 0;
    while (NalUnit::readSizedUnit(payload, unit, size)) units.emplace_back(unit, unit + size);
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(payload.remaining(), c.leftOver);
}

INSTANTIATE_TEST_SUITE_P(NalUnit, SizedUnits, ::testing::ValuesIn(sizedUnitsCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Cuts the payload at each length from 0 to 11, so the end falls inside size fields, inside units
// and between them. A prefix of 9 bytes holds the units ending at 4 and 6; the third needs 11, so
// the offset stays at 6.
TEST(NalUnit, EveryPrefixYieldsTheWholeSizedUnitsAndLeavesTheRest) {
    const Bytes payload = {0x00, 0x02, 0x67, 0x42, 0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x84};
    const size_t unitEnds[] = {4, 6, 11};  // where each of the three units ends
    for (size_t size = 0; size <= payload.size(); ++size) {
        ExactBytes bytes(Bytes(payload.begin(), payload.begin() + size));
        ByteReader reader = bytes.reader();
        size_t whole = 0;
        const uint8_t* unit = nullptr;
        uint16_t unitSize = 0;
        while (NalUnit::readSizedUnit(reader, unit, unitSize)) {
            // Stops a surplus unit before it can index past the end of unitEnds.
            ASSERT_LT(whole, 3u);
            // Comparing end pointers shows that units point into the payload itself and not into a
            // copy.
            EXPECT_EQ(unit + unitSize, bytes.data() + unitEnds[whole]) << "prefix of " << size;
            ++whole;
        }
        size_t expectedWhole = 0;
        while (expectedWhole < 3 && unitEnds[expectedWhole] <= size) ++expectedWhole;
        EXPECT_EQ(whole, expectedWhole) << "prefix of " << size;
        // A refused unit leaves the reader where it stood.
        EXPECT_EQ(reader.offset(), whole == 0 ? 0 : unitEnds[whole - 1]) << "prefix of " << size;
    }
}

}  // namespace
