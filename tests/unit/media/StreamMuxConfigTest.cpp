/*
 * Runs hex-encoded stream configs through parseStreamMuxConfigHex and checks either the decoded
 * fields or the refusal. Two tables drive two parameterized tests: a row holds a name, the hex
 * text and, for configs that must parse, the expected values. The text is literal hex or bit
 * fields packed by hexOfBits, which keeps fields that straddle byte boundaries readable in the
 * source. A last test checks the lookup from index to frequency by itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/StreamMuxConfig.hh"

namespace {

// The hex text of a config written as bits ('0' and '1'; anything else separates fields), padded
// with zeros to a whole byte.
std::string hexOfBits(const std::string& text) {
    std::vector<uint8_t> bytes;
    unsigned count = 0;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        // Bits fill a byte from the top, and a zero byte is opened at each eighth bit, which is
        // where the padding comes from: "1010 0001 1" gives 0xA1, 0x80 and so the text "a180".
        // Text without any bits gives an empty string.
        if (count % 8 == 0) bytes.push_back(0);
        if (c == '1') bytes.back() |= uint8_t(0x80 >> (count % 8));
        ++count;
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : bytes) {
        // High digit first, in lower case; upper-case input is covered by a literal row of its
        // own.
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// audioMuxVersion 0, allStreamsSameTimeFraming 1, numSubFrames 0, numProgram 0, numLayer 0.
const std::string kHeader = "0 1 000000 0000 000 ";

// One config that must parse, with the values expected from it. The rows are positional
// initializers, so a new field must go in the same place in each row.
struct ReadCase {
    const char* name;
    std::string hex;
    unsigned objectType, extensionObjectType, index;
    // In Hz. The extension frequency is 0 when the config signals no SBR, also when the sync
    // extension is present but its SBR flag is 0.
    uint32_t frequency, extensionFrequency;
    unsigned channels, samplesPerFrame;
    // The raw byte, and 0 when the text ends before this field, as in the 32-bit GStreamer rows.
    uint8_t fullness;
    // Counted in bytes although the config carries a length in bits: 16 bits are expected as 2,
    // and the escaped 256 bits as 32.
    uint32_t otherDataBytes;
    bool crc;
    uint8_t checksum;
};

// "40002320": 0 1 000000 0000 000 | 00010 (AAC LC) 0011 (48 kHz) 0010 (stereo) 0 0 0 (GA) | 0, the
// first bit of frameLengthType; the rest is left out. "40002420" is the same at 0100 (44.1 kHz).
const ReadCase kReadCases[] = {
    {"GStreamer48kStereo", "40002320", 2, 0, 3, 48000, 0, 2, 1024, 0, 0, false, 0},
    {"GStreamer44kStereo", "40002420", 2, 0, 4, 44100, 0, 2, 1024, 0, 0, false, 0},
    // GStreamer copies ffmpeg's AudioSpecificConfig 1208 56e500 (44.1 kHz mono AAC LC, then the
    // sync extension 0x2B7 with object type 5 and no SBR).
    {"GStreamerWithSyncExtension", "40002410adca00", 2, 0, 4, 44100, 0, 1, 1024, 0, 0, false, 0},
    {"SbrBySyncExtension",
     hexOfBits(kHeader + "00010 0110 0010 000 | 01010110111 00101 1 0011 | 000 11111111 0 0"), 2, 5, 6, 24000,
     48000, 2, 1024, 0xFF, 0, false, 0},
    {"PsBySyncExtension",
     hexOfBits(kHeader + "00010 0110 0001 000 | 01010110111 00101 1 0011 10101001000 1 | 000 11111111 0 0"),
     2, 5, 6, 24000, 48000, 1, 1024, 0xFF, 0, false, 0},
    // The whole form: frameLengthType 000, latmBufferFullness 0xFF, no other data, no CRC.
    {"Whole48kStereo", "400023203fc0", 2, 0, 3, 48000, 0, 2, 1024, 0xFF, 0, false, 0},
    {"UpperCaseHex", "400023203FC0", 2, 0, 3, 48000, 0, 2, 1024, 0xFF, 0, false, 0},
    {"ExplicitSbr", hexOfBits(kHeader + "00101 0110 0010 0011 00010 000 | 000 11111111 0 0"), 2, 5, 6, 24000,
     48000, 2, 1024, 0xFF, 0, false, 0},
    // 960-sample frames, 32 kHz mono; 16 bits of other data, CRC 0xAB.
    {"OtherDataAndCrc", hexOfBits(kHeader + "00010 0101 0001 100 | 000 00000001 1 0 00010000 1 10101011"), 2,
     0, 5, 32000, 0, 1, 960, 1, 2, true, 0xAB},
    // An escaped other-data length: 0x01, 0x00 is 256 bits.
    {"EscapedOtherDataLength",
     hexOfBits(kHeader + "00010 0011 0010 000 | 000 11111111 1 1 00000001 0 00000000 0"), 2, 0, 3, 48000, 0,
     2, 1024, 0xFF, 32, false, 0},
    {"ExplicitFrequency", hexOfBits(kHeader + "00010 1111 000000010111011100000000 0001 000 | 000"), 2, 0, 15,
     96000, 0, 1, 1024, 0, 0, false, 0},
    // ER AAC LC, epConfig 0.
    {"ErrorResilientLc", hexOfBits(kHeader + "10001 0011 0010 000 00 | 000"), 17, 0, 3, 48000, 0, 2, 1024, 0,
     0, false, 0},
};

// Adds nothing to the base; a distinct type is needed to bind the tests to their table.
class StreamMuxConfigReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(StreamMuxConfigReadTest, ReadsTheFields) {
    const ReadCase& c = GetParam();
    StreamMuxConfig config;
    // An assertion, not an expectation: after a failed parse the fields mean nothing, and
    // comparing them would only add noise. The hex text is printed because the bit rows don't show
    // it in the source.
    ASSERT_TRUE(parseStreamMuxConfigHex(c.hex, config)) << c.hex;
    EXPECT_EQ(config.audioObjectType, c.objectType);
    EXPECT_EQ(config.extensionAudioObjectType, c.extensionObjectType);
    EXPECT_EQ(config.samplingFrequencyIndex, c.index);
    EXPECT_EQ(config.samplingFrequency, c.frequency);
    EXPECT_EQ(config.extensionSamplingFrequency, c.extensionFrequency);
    EXPECT_EQ(config.channelConfiguration, c.channels);
    // Derived by a method, not read from a field: the bit after the channel configuration selects
    // 960 samples when set and 1024 when clear.
    EXPECT_EQ(config.samplesPerFrame(), c.samplesPerFrame);
    EXPECT_EQ(config.latmBufferFullness, c.fullness);
    EXPECT_EQ(config.otherDataBytes(), c.otherDataBytes);
    EXPECT_EQ(config.crcCheckPresent, c.crc);
    EXPECT_EQ(config.crcCheckSum, c.checksum);
}

// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Configs, StreamMuxConfigReadTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// One text that must not parse. No values are expected, since a refusal is judged by the return
// value alone.
struct RefusedCase {
    const char* name;
    std::string hex;
};

// Several rows change one field of the accepted "40002320": 41002320 sets numSubFrames to 1, which
// means two, and 40002d20 sets the sampling index to 13. "400023" has 24 bits, used up by 15 of
// header, 5 of object type and 4 of index, so the channel field is missing. The last row has 12 +
// 118 = 130 digits, which is 65 bytes.
const RefusedCase kRefusedCases[] = {
    {"Empty", ""},
    {"OddDigitCount", "4000232"},
    {"NotHex", "4000232g"},
    {"AudioMuxVersion1", "c0002320"},
    {"StreamsWithDifferentTimeFraming", "00002320"},
    {"TwoSubFrames", "41002320"},
    {"TwoPrograms", "40102320"},
    {"TwoLayers", "40022320"},
    {"EndsInsideTheAudioSpecificConfig", "400023"},
    {"ChannelsByProgramConfigElement", "40002300"},
    {"CelpObjectType", "40008320"},
    {"EscapedObjectType", hexOfBits(kHeader + "11111 000001 0011 0010 000")},
    {"ReservedSamplingIndex", "40002d20"},
    {"FrameLengthType1", "400023207fc0"},
    {"OtherDataLengthLeftOut", hexOfBits(kHeader + "00010 0011 0010 000 | 000 11111111 1 1")},
    {"ChecksumLeftOut", hexOfBits(kHeader + "00010 0011 0010 000 | 000 11111111 0 1 1111")},
    {"ErrorProtectionConfig", hexOfBits(kHeader + "10001 0011 0010 000 10 | 000")},
    {"UnknownSyncExtensionType", hexOfBits(kHeader + "00010 0011 0010 000 | 01010110111 10110 0")},
    {"LongerThan64Bytes", "400023203fc0" + std::string(118, '0')},
};

class StreamMuxConfigRefusalTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(StreamMuxConfigRefusalTest, IsRefused) {
    StreamMuxConfig config;
    // What a refused parse leaves in config is not checked, so callers can't lean on this test for
    // its contents.
    EXPECT_FALSE(parseStreamMuxConfigHex(GetParam().hex, config)) << GetParam().hex;
}

INSTANTIATE_TEST_SUITE_P(Configs, StreamMuxConfigRefusalTest, testing::ValuesIn(kRefusedCases),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Covers both ends of the table, 0 and 12, and values beyond it. 0 is the answer for an index
// without a frequency.
TEST(StreamMuxConfigTest, SamplingFrequencyIndexes) {
    EXPECT_EQ(samplingFrequencyOfIndex(0), 96000u);
    EXPECT_EQ(samplingFrequencyOfIndex(4), 44100u);
    EXPECT_EQ(samplingFrequencyOfIndex(12), 7350u);
    EXPECT_EQ(samplingFrequencyOfIndex(13), 0u);
    // Index 15 is no table entry: it announces a 24-bit frequency written out in the config, as in
    // the ExplicitFrequency row.
    EXPECT_EQ(samplingFrequencyOfIndex(15), 0u);
}

}  // namespace
