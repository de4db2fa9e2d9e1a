#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/Base64.hh"

namespace {

// Byte strings may hold NUL.
template <size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

struct DecodeCase {
    const char* input;
    std::string expected;
};

class Base64DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, Decodes) {
    const DecodeCase& c = GetParam();
    size_t length = std::strlen(c.input);
    std::string out(length / 4 * 3, '\x55');
    size_t written = base64DecodeInto(c.input, length, reinterpret_cast<uint8_t*>(&out[0]));
    EXPECT_EQ(out.substr(0, written), c.expected);

    // In place gives the same bytes.
    std::string buffer(c.input);
    size_t inPlace = base64DecodeInto(buffer.data(), length, reinterpret_cast<uint8_t*>(buffer.data()));
    EXPECT_EQ(buffer.substr(0, inPlace), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64DecodeTest,
    ::testing::Values(DecodeCase{"", ""}, DecodeCase{"TQ==", "M"}, DecodeCase{"TWE=", "Ma"},
                      DecodeCase{"TWFu", "Man"}, DecodeCase{"TWFueQ==", "Many"},
                      DecodeCase{"+/+/", "\xFB\xFF\xBF"},
                      // An H.264 sequence parameter set as SDP carries it.
                      DecodeCase{
                          "Z0IAKeKQFAe2AtwEBAaQeJEV",
                          bytes("\x67\x42\x00\x29\xE2\x90\x14\x07\xB6\x02\xDC\x04\x04\x06\x90\x78\x91\x15")},
                      // "=" ends the data, even mid-group or followed by more.
                      DecodeCase{"TQ==TWFu", "M"}, DecodeCase{"T===", ""}, DecodeCase{"=AAA", ""},
                      // Only whole groups decode.
                      DecodeCase{"TWFuTQ", "Man"}, DecodeCase{"TWF", ""},
                      // Characters outside the alphabet count as zero bits.
                      DecodeCase{"T!==", "L"}, DecodeCase{"AA A", bytes("\x00\x00\x00")}));

}  // namespace
