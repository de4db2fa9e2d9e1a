// The silent AAC access units keep the size asked for, which gives the generated audio the bitrate
// of a real encoder's; fill elements carry at most 269 bytes each, so large sizes take several.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "../../../tools/korvid-publish/AacSilence.hh"

namespace {

struct SizeCase {
    const char* name;
    unsigned channels;
    size_t size;
    size_t smallest;
    size_t largest;
};

std::ostream& operator<<(std::ostream& os, const SizeCase& row) {
    return os << row.name;
}

const SizeCase kSizeCases[] = {
    {"SilenceAloneWhenAskedForLess", 2, 1, 7, 7}, {"ShortFillCount", 2, 20, 19, 20},
    {"EscapedFillCount", 2, 340, 339, 340},       {"TwoFillElements", 2, 600, 599, 600},
    {"ManyFillElements", 2, 2000, 1999, 2000},    {"Mono", 1, 340, 339, 340},
};

class AacSilenceSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(AacSilenceSizeTest, ComesWithinAByteOfTheSizeAskedFor) {
    const SizeCase& row = GetParam();
    std::vector<uint8_t> unit = {0xFF};
    publish::writeSilentAccessUnit(row.channels, row.size, unit);
    EXPECT_GE(unit.size(), row.smallest);
    EXPECT_LE(unit.size(), row.largest);
    // The first element's id: a single channel element for mono, a channel pair for stereo.
    EXPECT_EQ(unit[0] >> 5, row.channels == 1 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AacSilenceSizeTest, testing::ValuesIn(kSizeCases),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
