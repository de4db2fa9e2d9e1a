/*
 * Builds ADTS frames byte by byte and checks both levels of the parser against them:
 * parseAdtsHeader on a single frame, then AdtsReader on whole streams. The good frames come from
 * adtsFrame, and the bad ones are made by patching one field of a good frame or joining frames
 * that do not belong together, so each refusal has one cause. A reader is parsed first, then
 * stepped with nextFrame until it returns false, and can be rewound.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../../tools/korvid-publish/AdtsReader.hh"

namespace {

using publish::AdtsHeader;
using publish::AdtsParse;
using Bytes = std::vector<uint8_t>;

// An ADTS frame: MPEG-4, layer 0, the given profile, sampling index and channels, no CRC unless
// asked, buffer fullness 0x7FF, one raw data block.
Bytes adtsFrame(uint8_t profile, uint8_t samplingIndex, uint8_t channels, const Bytes& accessUnit,
                bool withCrc = false) {
    // The CRC adds two bytes to the header, and the frame length field counts header and payload
    // together.
    const size_t headerLength = withCrc ? 9 : 7;
    const size_t frameLength = headerLength + accessUnit.size();
    // The 13-bit length is spread over three bytes: two bits at the end of byte 3, eight in byte
    // 4, three at the top of byte 5. For 378 that is 0, 47 and 2, since 47 * 8 + 2 = 378. The low
    // two bits of the last byte hold the number of raw data blocks minus one.
    Bytes frame = {0xFF,
                   uint8_t(withCrc ? 0xF0 : 0xF1),
                   uint8_t(profile << 6 | samplingIndex << 2 | channels >> 2),
                   uint8_t((channels & 3) << 6 | (frameLength >> 11)),
                   uint8_t(frameLength >> 3),
                   uint8_t((frameLength & 7) << 5 | 0x1F),
                   0xFC};
    if (withCrc) {
        frame.push_back(0xAB);  // the CRC, which nothing checks
        frame.push_back(0xCD);
    }
    frame.insert(frame.end(), accessUnit.begin(), accessUnit.end());
    return frame;
}

TEST(PublishAdtsHeaderTest, ReadsTheFieldsAndDerivesTheAudioSpecificConfig) {
    // With the 7-byte header this makes the frame length 378.
    const Bytes au(371, 0x21);
    const Bytes frame = adtsFrame(1, 4, 2, au);  // AAC LC, 44.1 kHz, stereo
    AdtsHeader header;
    ASSERT_EQ(publish::parseAdtsHeader(frame.data(), frame.size(), header), AdtsParse::Frame);
    EXPECT_EQ(header.profile, 1);
    EXPECT_EQ(header.samplingIndex, 4);
    EXPECT_EQ(header.channelConfig, 2);
    EXPECT_FALSE(header.hasCrc);
    EXPECT_EQ(header.frameLength, 378);
    EXPECT_EQ(header.headerLength(), 7u);
    EXPECT_EQ(publish::adtsSamplingRate(header.samplingIndex), 44100u);
    // The config packs five bits of object type (profile + 1), four of sampling index and four of
    // channels, then three zeros: 00010 0100 0010 000 is 0x1210.
    EXPECT_EQ(publish::audioSpecificConfig(header), 0x1210);

    const Bytes mono48k = adtsFrame(1, 3, 1, au, true);
    ASSERT_EQ(publish::parseAdtsHeader(mono48k.data(), mono48k.size(), header), AdtsParse::Frame);
    EXPECT_TRUE(header.hasCrc);
    EXPECT_EQ(header.headerLength(), 9u);
    EXPECT_EQ(publish::audioSpecificConfig(header), 0x1188);  // object type 2, index 3, one channel
}

TEST(PublishAdtsHeaderTest, RefusesWhatIsNotAFrameAndNoticesCutFrames) {
    const Bytes frame = adtsFrame(1, 4, 2, Bytes(100, 0x21));
    AdtsHeader header;
    // The prefixes run from no bytes to one byte short of the frame, so a complete header with an
    // incomplete payload must also count as truncated.
    for (size_t size = 0; size < frame.size(); ++size) {
        const Bytes prefix(frame.begin(), frame.begin() + long(size));
        EXPECT_EQ(publish::parseAdtsHeader(prefix.data(), prefix.size(), header), AdtsParse::Truncated)
            << size;
    }
    Bytes noSync = frame;
    // Clears the last of the twelve sync bits.
    noSync[1] = 0xE1;
    EXPECT_EQ(publish::parseAdtsHeader(noSync.data(), noSync.size(), header), AdtsParse::Invalid);
    Bytes layer1 = frame;
    layer1[1] |= 0x02;
    EXPECT_EQ(publish::parseAdtsHeader(layer1.data(), layer1.size(), header), AdtsParse::Invalid);
    Bytes reservedRate = frame;
    // The mask clears just the four index bits; 13 is the first index without a sampling rate.
    reservedRate[2] = uint8_t((reservedRate[2] & 0xC3) | 13 << 2);
    EXPECT_EQ(publish::parseAdtsHeader(reservedRate.data(), reservedRate.size(), header), AdtsParse::Invalid);
    const Bytes shorterThanHeader = adtsFrame(1, 4, 2, {}, false);
    Bytes lengthFive = shorterThanHeader;
    // Makes the length 0 * 8 + 5 = 5, less than the 7-byte header itself. All the bytes are there,
    // so the answer must be Invalid, not Truncated.
    lengthFive[4] = 0;
    lengthFive[5] = uint8_t(5 << 5 | 0x1F);
    EXPECT_EQ(publish::parseAdtsHeader(lengthFive.data(), lengthFive.size(), header), AdtsParse::Invalid);
}

TEST(PublishAdtsReaderTest, HandsOutEachAccessUnitAndDropsACutLastFrame) {
    Bytes stream = adtsFrame(1, 4, 2, {1, 2, 3});
    const Bytes second = adtsFrame(1, 4, 2, {4, 5}, true);
    stream.insert(stream.end(), second.begin(), second.end());
    const Bytes cut = adtsFrame(1, 4, 2, Bytes(50, 6));
    // Twenty bytes hold the header and 13 of the 50 payload bytes.
    stream.insert(stream.end(), cut.begin(), cut.begin() + 20);

    publish::AdtsReader reader;
    std::string error;
    ASSERT_TRUE(reader.parse(stream, error)) << error;
    EXPECT_EQ(reader.sampleRate(), 44100u);
    EXPECT_EQ(reader.channels(), 2u);
    EXPECT_EQ(reader.config(), 0x1210);
    std::vector<publish::MediaUnit> units;
    // The same vector is passed each time and must hold one unit afterwards, so nextFrame replaces
    // its contents. The second frame has a CRC: skipping 7 bytes instead of 9 would put 0xAB, 0xCD
    // in front of the payload.
    for (const Bytes& expected : {Bytes{1, 2, 3}, Bytes{4, 5}}) {
        ASSERT_TRUE(reader.nextFrame(units));
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(Bytes(units[0].data, units[0].data + units[0].size), expected);
    }
    EXPECT_FALSE(reader.nextFrame(units));
    reader.rewind();
    ASSERT_TRUE(reader.nextFrame(units));
    EXPECT_EQ(units[0].size, 3u);
}

TEST(PublishAdtsReaderTest, RefusesStreamsItCannotAnnounce) {
    const Bytes stereo = adtsFrame(1, 4, 2, {1});
    struct Case {
        const char* name;
        Bytes stream;
    };
    Bytes rateChange = stereo;
    // Index 3 instead of 4 would need the config 0x1190, while the first frame gives 0x1210, and a
    // reader has a single config.
    const Bytes at48k = adtsFrame(1, 3, 2, {1});
    rateChange.insert(rateChange.end(), at48k.begin(), at48k.end());
    Bytes garbageBetween = stereo;
    // One stray byte is enough: parse must fail rather than search for the next sync word.
    garbageBetween.push_back(0x00);
    garbageBetween.insert(garbageBetween.end(), stereo.begin(), stereo.end());
    Bytes twoBlocks = stereo;
    // A block count field of 1 means two raw data blocks in the frame.
    twoBlocks[6] |= 0x01;
    // Channel configuration 0 leaves the layout to the payload, so the header gives no channel
    // count. The last row is 7 of a frame's 8 bytes: a cut tail is tolerated after a whole frame,
    // but here nothing whole remains.
    const Case cases[] = {
        {"RateChange", rateChange},
        {"GarbageBetweenFrames", garbageBetween},
        {"SeveralAccessUnitsPerFrame", twoBlocks},
        {"ChannelsFromProgramConfig", adtsFrame(1, 4, 0, {1})},
        {"NoCompleteFrame", Bytes(stereo.begin(), stereo.end() - 1)},
    };
    for (const Case& row : cases) {
        publish::AdtsReader reader;
        std::string error;
        EXPECT_FALSE(reader.parse(row.stream, error)) << row.name;
        EXPECT_FALSE(error.empty()) << row.name;
    }
}

}  // namespace
