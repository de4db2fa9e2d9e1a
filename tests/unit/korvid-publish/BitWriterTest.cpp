// The bit writer's Exp-Golomb codes at the ends of their range, and the escaping of payloads into
// NAL units: the pattern's own pictures rarely hold the zero runs that need it.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "../../../tools/korvid-publish/BitWriter.hh"

namespace {

using publish::BitWriter;
using Bytes = std::vector<uint8_t>;

// The bits written, as '0' and '1', with the last byte padded by zeros.
std::string bitString(const Bytes& bytes) {
    std::string bits;
    for (const uint8_t byte : bytes) {
        // The highest bit comes first, the order in which a bit stream is read: 0x28 gives
        // 00101000.
        for (int i = 7; i >= 0; --i) bits += (byte >> i) & 1 ? '1' : '0';
    }
    return bits;
}

// The value is 64 bits wide so that one field holds both 0xFFFFFFFE and the negative values; the
// test narrows it to the type the writer takes.
struct GolombCase {
    const char* name;
    bool isSigned;
    int64_t value;
    const char* code;
};

std::ostream& operator<<(std::ostream& os, const GolombCase& row) {
    return os << row.name;
}

// An unsigned code is value + 1 in binary, preceded by one zero fewer than it has digits: 7
// becomes 1000 with three zeros in front. The largest value gives 32 ones after 31 zeros, 63 bits
// in all. Signed values are first mapped to unsigned ones, v > 0 to 2v - 1 and the others to -2v,
// so -2 is written as 4, which is 00101.
const GolombCase kGolombCases[] = {
    {"UnsignedZero", false, 0, "1"},
    {"UnsignedOne", false, 1, "010"},
    {"UnsignedSeven", false, 7, "0001000"},
    {"UnsignedLargest", false, 0xFFFFFFFE,
     "0000000000000000000000000000000"
     "11111111111111111111111111111111"},
    {"SignedZero", true, 0, "1"},
    {"SignedOne", true, 1, "010"},
    {"SignedMinusOne", true, -1, "011"},
    {"SignedMinusTwo", true, -2, "00101"},
};

class GolombTest : public testing::TestWithParam<GolombCase> {};

TEST_P(GolombTest, WritesTheCodeOfTheValue) {
    const GolombCase& row = GetParam();
    Bytes out;
    BitWriter bits(out);
    if (row.isSigned) {
        bits.signedGolomb(int32_t(row.value));
    } else {
        bits.unsignedGolomb(uint32_t(row.value));
    }
    bits.alignWithZeros();
    const std::string code = row.code;
    const std::string written = bitString(out);
    EXPECT_EQ(written.substr(0, code.size()), code);
    // The length is rounded up to whole bytes, 63 bits to 64 and 3 to 8, so a surplus padding byte
    // fails here.
    EXPECT_EQ(written.size(), (code.size() + 7) / 8 * 8);
    EXPECT_EQ(written.find('1', code.size()), std::string::npos) << written;
}

INSTANTIATE_TEST_SUITE_P(Codes, GolombTest, testing::ValuesIn(kGolombCases),
                         [](const testing::TestParamInfo<GolombCase>& info) {
                             return std::string(info.param.name);
                         });

struct EscapeCase {
    const char* name;
    Bytes rbsp;
    Bytes nal;
};

std::ostream& operator<<(std::ostream& os, const EscapeCase& row) {
    return os << row.name;
}

// After two zero bytes, a 3 goes in before a next byte of 0 to 3. The inserted 3 ends the run, so
// five zeros become 0, 0, 3, 0, 0, 3, 0. A payload ending in zero gets a closing 3, even after a
// single zero, because a NAL unit must not end in a zero byte.
const EscapeCase kEscapeCases[] = {
    {"StartCode", {0x80, 0, 0, 1, 0x80}, {0x80, 0, 0, 3, 1, 0x80}},
    {"ThreeZeros", {0x80, 0, 0, 0, 0x80}, {0x80, 0, 0, 3, 0, 0x80}},
    {"EscapeByteItself", {0x80, 0, 0, 3, 0x80}, {0x80, 0, 0, 3, 3, 0x80}},
    {"FourAfterZerosStays", {0x80, 0, 0, 4, 0x80}, {0x80, 0, 0, 4, 0x80}},
    {"CountRestartsAfterEscape", {0x80, 0, 0, 0, 0, 0, 0x80}, {0x80, 0, 0, 3, 0, 0, 3, 0, 0x80}},
    {"NonZeroBreaksRun", {0, 0x80, 0, 1}, {0, 0x80, 0, 1}},
    {"TrailingZero", {0x80, 0}, {0x80, 0, 3}},
};

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, LeavesNoStartCodeInside) {
    // The output already holds a NAL header byte, which shows that appendEscaped adds to the
    // vector and leaves what is there alone.
    Bytes nal = {0x65};
    publish::appendEscaped(GetParam().rbsp, nal);
    Bytes expected = {0x65};
    expected.insert(expected.end(), GetParam().nal.begin(), GetParam().nal.end());
    EXPECT_EQ(nal, expected);
}

INSTANTIATE_TEST_SUITE_P(Payloads, EscapeTest, testing::ValuesIn(kEscapeCases),
                         [](const testing::TestParamInfo<EscapeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
