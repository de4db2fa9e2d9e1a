/*
 * Checks the path from a raw H.264 or H.265 byte stream to what a publisher needs: splitAnnexB
 * cuts the stream into NAL units, accessUnitStarts groups them into pictures, and
 * leadingParameterSets picks out the parameter sets. Each step is tested alone with hand-made NAL
 * units of a few bytes, just enough for the header and first slice bit. Units are pointers into
 * the caller's bytes, so the vectors behind them must outlive each call and comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "../../../tools/korvid-publish/H26xReader.hh"

namespace {

using publish::MediaUnit;
using publish::VideoCodec;
using Bytes = std::vector<uint8_t>;

// A MediaUnit is a pointer and a size, so the bytes are copied out to compare contents rather than
// addresses.
std::vector<Bytes> unitBytes(const std::vector<MediaUnit>& units) {
    std::vector<Bytes> out;
    for (const MediaUnit& unit : units) out.emplace_back(unit.data, unit.data + unit.size);
    return out;
}

// ---- Annex-B splitting ----

struct SplitCase {
    const char* name;
    Bytes stream;
    // The expected units, in stream order, without start codes.
    std::vector<Bytes> nalUnits;
};

std::ostream& operator<<(std::ostream& os, const SplitCase& row) {
    return os << row.name;
}

// The search is for 0, 0, 1; a zero before that counts as a trailing zero of the previous unit,
// which handles four-byte start codes too. In TrailingZerosDropped the five zeros split into three
// dropped and two of the start code. The sequence 0, 0, 3, 1 is no start code, and its 3 must stay
// since the units are passed on still escaped. Without a start code there are no units at all.
const SplitCase kSplitCases[] = {
    {"ThreeByteStartCodes", {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE}, {{0x67, 0x42}, {0x68, 0xCE}}},
    {"FourByteStartCodes", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}, {{0x67, 0x42}, {0x68, 0xCE}}},
    {"MixedStartCodes",
     {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41, 0x9A},
     {{0x09, 0xF0}, {0x65, 0x88}, {0x41, 0x9A}}},
    {"TrailingZerosDropped",
     {0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 0, 1, 0x68, 0xCE, 0, 0},
     {{0x67, 0x42}, {0x68, 0xCE}}},
    {"EmulationPreventionKept", {0, 0, 1, 0x65, 0, 0, 3, 1, 0x80}, {{0x65, 0, 0, 3, 1, 0x80}}},
    {"BytesBeforeFirstStartCodeSkipped", {0x12, 0x34, 0, 0, 1, 0x65, 0x88}, {{0x65, 0x88}}},
    {"EmptyUnitsBetweenStartCodesSkipped", {0, 0, 1, 0, 0, 1, 0x65, 0x88, 0, 0, 1}, {{0x65, 0x88}}},
    {"NoStartCode", {0x65, 0x88, 0x01}, {}},
    {"Empty", {}, {}},
};

class PublishAnnexBSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PublishAnnexBSplitTest, YieldsTheNalUnitsWithoutStartCodesOrTrailingZeros) {
    const SplitCase& row = GetParam();
    EXPECT_EQ(unitBytes(publish::splitAnnexB(row.stream.data(), row.stream.size())), row.nalUnits);
}

INSTANTIATE_TEST_SUITE_P(Streams, PublishAnnexBSplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Access units and parameter sets ----

struct GroupCase {
    const char* name;
    VideoCodec codec;
    std::vector<Bytes> nalUnits;
    // Indices into nalUnits of the unit that opens each picture, which may be a parameter set,
    // delimiter or SEI rather than a slice.
    std::vector<size_t> starts;
};

std::ostream& operator<<(std::ostream& os, const GroupCase& row) {
    return os << row.name;
}

// In H.264 the slice header follows one header byte and starts with first_mb_in_slice, whose code
// for 0 is a single 1 bit. So 0x88 and 0x9A open a picture, while 0x40 and 0x20 continue one. Once
// a delimiter has opened a picture, the first slice after it must not open another: the third row
// gives 0 and 3, not 5.
const GroupCase kGroupCases[] = {
    // SPS, PPS, IDR, then two single-slice P pictures
    {"H264OneSlicePerPicture",
     VideoCodec::H264,
     {{0x67, 0x42}, {0x68, 0xCE}, {0x65, 0x88}, {0x41, 0x9A}, {0x41, 0x9A}},
     {0, 3, 4}},
    // the second slice of each picture has first_mb_in_slice != 0 (first bit 0)
    {"H264SecondSliceStaysInItsPicture",
     VideoCodec::H264,
     {{0x65, 0x88}, {0x65, 0x40}, {0x41, 0x9A}, {0x41, 0x20}},
     {0, 2}},
    // an access unit delimiter and SEI open the next picture; end of sequence closes the current one
    {"H264DelimiterAndSeiOpenPicture",
     VideoCodec::H264,
     {{0x09, 0xF0}, {0x65, 0x88}, {0x0A}, {0x09, 0xF0}, {0x06, 0x05}, {0x41, 0x9A}},
     {0, 3}},
    // VPS, SPS, PPS, IDR_W_RADL, TRAIL_R; first_slice_segment_in_pic_flag is the top bit of byte 2
    {"H265FirstSliceSegmentFlag",
     VideoCodec::H265,
     {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}, {0x26, 0x01, 0xAF}, {0x26, 0x01, 0x20}, {0x02, 0x01, 0xD0}},
     {0, 5}},
    // a suffix SEI (type 40) belongs to the picture before it
    {"H265SuffixSeiStays", VideoCodec::H265, {{0x02, 0x01, 0xD0}, {0x50, 0x01}, {0x02, 0x01, 0xD0}}, {0, 2}},
};

class PublishAccessUnitTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PublishAccessUnitTest, StartsAPictureAtItsFirstNalUnit) {
    const GroupCase& row = GetParam();
    std::vector<MediaUnit> units;
    // The units point into the test parameter, which outlives the test body.
    for (const Bytes& nal : row.nalUnits) units.push_back({nal.data(), nal.size()});
    EXPECT_EQ(publish::accessUnitStarts(row.codec, units), row.starts);
}

INSTANTIATE_TEST_SUITE_P(Streams, PublishAccessUnitTest, ::testing::ValuesIn(kGroupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PublishParameterSetsTest, TakesTheFirstOfEachKindBeforeTheFirstSlice) {
    // The second PPS, ending in 0xEE, must be ignored, as must the delimiter in front.
    const std::vector<Bytes> h264 = {{0x09, 0xF0}, {0x67, 0x42}, {0x68, 0xCE}, {0x68, 0xEE}, {0x65, 0x88}};
    std::vector<MediaUnit> units;
    for (const Bytes& nal : h264) units.push_back({nal.data(), nal.size()});
    EXPECT_EQ(unitBytes(publish::leadingParameterSets(VideoCodec::H264, units)),
              (std::vector<Bytes>{{0x67, 0x42}, {0x68, 0xCE}}));

    // a PPS only after the first slice does not count
    const std::vector<Bytes> late = {{0x67, 0x42}, {0x65, 0x88}, {0x68, 0xCE}};
    units.clear();
    for (const Bytes& nal : late) units.push_back({nal.data(), nal.size()});
    // The SPS was found in time, but an incomplete set yields nothing rather than a part.
    EXPECT_TRUE(publish::leadingParameterSets(VideoCodec::H264, units).empty());

    // H.265 in SDP order although the stream has the SPS first
    const std::vector<Bytes> h265 = {{0x42, 0x01}, {0x40, 0x01}, {0x44, 0x01}, {0x26, 0x01, 0x80}};
    units.clear();
    for (const Bytes& nal : h265) units.push_back({nal.data(), nal.size()});
    // The type is bits 1 to 6 of the first byte: 0x40, 0x42 and 0x44 are 32, 33 and 34, the VPS,
    // SPS and PPS.
    EXPECT_EQ(unitBytes(publish::leadingParameterSets(VideoCodec::H265, units)),
              (std::vector<Bytes>{{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}}));
}

}  // namespace
