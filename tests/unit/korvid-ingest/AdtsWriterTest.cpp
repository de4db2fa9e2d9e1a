#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../../../tools/korvid-ingest/AdtsWriter.hh"
#include "ScratchFile.hh"

namespace {

using Bytes = std::vector<uint8_t>;
using ingesttest::ScratchFile;

// One ADTS frame as read back, field by field.
struct AdtsFrame {
    unsigned samplingIndex;
    unsigned channelConfiguration;
    Bytes payload;
};

// Splits an ADTS stream at the frame lengths its headers announce; fails the test on a header
// that is not MPEG-4 AAC-LC without CRC, fullness 0x7FF, one raw data block.
std::vector<AdtsFrame> splitAdts(const Bytes& stream) {
    std::vector<AdtsFrame> frames;
    size_t offset = 0;
    while (offset < stream.size()) {
        const uint8_t* h = stream.data() + offset;
        EXPECT_GE(stream.size() - offset, 7u);
        if (stream.size() - offset < 7) break;
        EXPECT_EQ(h[0], 0xFF);
        EXPECT_EQ(h[1], 0xF1);
        EXPECT_EQ(h[2] >> 6, 1);  // AAC-LC
        const size_t frameLength = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | h[5] >> 5;
        EXPECT_EQ(((h[5] & 0x1F) << 6) | (h[6] >> 2), 0x7FF);
        EXPECT_EQ(h[6] & 3, 0);
        EXPECT_GE(frameLength, 7u);
        EXPECT_LE(frameLength, stream.size() - offset);
        if (frameLength < 7 || frameLength > stream.size() - offset) break;
        frames.push_back({unsigned(h[2] >> 2 & 0xF), unsigned((h[2] & 1) << 2 | h[3] >> 6),
                          Bytes(h + 7, h + frameLength)});
        offset += frameLength;
    }
    return frames;
}

// Millisecond timestamps of count access units at rate, truncated as the server truncates them.
std::vector<uint32_t> accessUnitTimes(uint32_t rate, size_t count, uint32_t startMs = 1000) {
    std::vector<uint32_t> times;
    for (size_t i = 0; i < count; ++i) times.push_back(startMs + uint32_t(std::floor(i * 1024000.0 / rate)));
    return times;
}

TEST(AdtsHeader, MatchesTheAdtsLayout) {
    struct Case {
        uint32_t rate;
        unsigned channels;
        size_t accessUnitSize;
        Bytes expected;
    };
    const Case cases[] = {
        // 44.1 kHz (index 4), stereo, frame length 378 = 0x17A
        {44100, 2, 371, {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC}},
        // 48 kHz (index 3), mono, frame length 4103 = 0x1007: the top two length bits in byte 3
        {48000, 1, 4096, {0xFF, 0xF1, 0x4C, 0x42, 0x00, 0xFF, 0xFC}},
        // the longest frame, 8191 bytes, all 13 length bits set
        {44100, 2, 8184, {0xFF, 0xF1, 0x50, 0x83, 0xFF, 0xFF, 0xFC}},
        // 8 kHz (index 11), channel configuration 7: its top bit lands in byte 2
        {8000, 7, 0, {0xFF, 0xF1, 0x6D, 0xC0, 0x00, 0xFF, 0xFC}},
    };
    for (const Case& c : cases) {
        uint8_t header[adts::kHeaderSize];
        ASSERT_TRUE(adts::buildHeader(c.rate, c.channels, c.accessUnitSize, header)) << c.rate;
        EXPECT_EQ(Bytes(header, header + sizeof header), c.expected) << c.rate << " Hz, " << c.channels;
    }
}

TEST(AdtsHeader, RefusesWhatAdtsCannotSay) {
    uint8_t header[adts::kHeaderSize];
    EXPECT_FALSE(adts::buildHeader(44100, 2, 8185, header));  // frame length beyond 13 bits
    EXPECT_FALSE(adts::buildHeader(44000, 2, 100, header));   // no index for the rate
    EXPECT_FALSE(adts::buildHeader(7350, 2, 100, header));    // index 12 is never written
    EXPECT_FALSE(adts::buildHeader(48000, 8, 100, header));   // channel configuration is 3 bits
}

TEST(AdtsSamplingRate, SnapsTheMeanSpacingToTheNearestRate) {
    struct Case {
        const char* name;
        std::vector<uint32_t> timestamps;
        uint32_t expected;
    };
    const auto uniform = [](uint32_t spacing) {
        std::vector<uint32_t> times;
        for (uint32_t i = 0; i < 8; ++i) times.push_back(5000 + i * spacing);
        return times;
    };
    // 1024 samples last 23.2 ms at 44.1 kHz and 21.3 ms at 48 kHz.
    const Case cases[] = {
        {"21 ms", uniform(21), 48000},
        {"22 ms", uniform(22), 48000},
        {"23 ms", uniform(23), 44100},
        {"24 ms", uniform(24), 44100},
        {"96 kHz", accessUnitTimes(96000, 8), 96000},
        {"88.2 kHz", accessUnitTimes(88200, 8), 88200},
        {"48 kHz", accessUnitTimes(48000, 8), 48000},
        {"44.1 kHz", accessUnitTimes(44100, 8), 44100},
        {"32 kHz", accessUnitTimes(32000, 8), 32000},
        {"24 kHz", accessUnitTimes(24000, 8), 24000},
        {"22.05 kHz", accessUnitTimes(22050, 8), 22050},
        {"16 kHz", accessUnitTimes(16000, 8), 16000},
        {"11.025 kHz", accessUnitTimes(11025, 8), 11025},
        {"8 kHz", accessUnitTimes(8000, 8), 8000},
        {"across the 2^32 wrap", accessUnitTimes(44100, 8, 0xFFFFFFA0u), 44100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(adts::samplingRateFromTimestamps(c.timestamps.data(), c.timestamps.size()), c.expected)
            << c.name;
    }
}

TEST(AdtsSamplingRate, LooksPastSharedTimestampsAndClockJumps) {
    struct Case {
        const char* name;
        std::vector<uint32_t> timestamps;
        uint32_t expected;
    };
    // Two units per packet, both stamped with the packet's time: 46 ms per pair at 44.1 kHz.
    const std::vector<uint32_t> pairs = {0, 0, 46, 46, 92, 92, 139, 139};
    std::vector<uint32_t> forwardJump = accessUnitTimes(48000, 8);
    for (size_t i = 4; i < 8; ++i) forwardJump[i] += 700;  // a newly measured clock offset
    std::vector<uint32_t> smallJump = accessUnitTimes(44100, 8);
    for (size_t i = 3; i < 8; ++i) smallJump[i] += 40;  // would pull a plain mean down to 32 kHz
    std::vector<uint32_t> backwardJump = accessUnitTimes(44100, 8, 10000);
    for (size_t i = 5; i < 8; ++i) backwardJump[i] -= 300;
    const Case cases[] = {
        {"pairs", pairs, 44100},
        {"forward jump", forwardJump, 48000},
        {"small jump", smallJump, 44100},
        {"backward jump", backwardJump, 44100},
        {"one timestamp for all", {700, 700, 700, 700, 700, 700, 700, 700}, 0},
        {"single unit", {700}, 0},
        {"none", {}, 0},
        {"only implausible steps", {0, 1000, 2000, 3000}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(adts::samplingRateFromTimestamps(c.timestamps.data(), c.timestamps.size()), c.expected)
            << c.name;
    }
}

TEST(AdtsChannels, FollowTheFirstSyntaxElement) {
    struct Case {
        Bytes accessUnit;
        int expected;
    };
    const Case cases[] = {
        {{0x00, 0x55}, 1},   // single channel element, instance tag 0
        {{0x1E, 0x55}, 1},   // single channel element, instance tag 15
        {{0x21, 0x10}, 2},   // channel pair element
        {{0x3E}, 2},         // channel pair element, instance tag 15
        {{0xA0, 0x00}, 0},   // program config element: the unit carries its layout
        {{0x60, 0x00}, -1},  // LFE channel element
        {{0x80, 0x00}, -1},  // data stream element
        {{0xC0, 0x00}, -1},  // fill element
        {{0xE0}, -1},        // end
        {{}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(adts::channelConfigurationOf(c.accessUnit.data(), c.accessUnit.size()), c.expected)
            << (c.accessUnit.empty() ? -1 : int(c.accessUnit[0]));
    }
}

// An access unit whose first byte names its first syntax element, then a marker byte.
Bytes accessUnit(uint8_t firstByte, uint8_t marker, size_t size = 40) {
    Bytes unit(size, 0x5A);
    unit[0] = firstByte;
    if (size > 1) unit[1] = marker;
    return unit;
}

TEST(AdtsWriter, HoldsUnitsUntilTheRateIsKnownThenWritesThemAllInOrder) {
    ScratchFile file;
    AdtsWriter writer(file.get());
    const std::vector<uint32_t> times = accessUnitTimes(44100, 10);
    for (size_t i = 0; i < 7; ++i) {
        const Bytes unit = accessUnit(0x21, uint8_t(i));
        ASSERT_TRUE(writer.write(unit.data(), unit.size(), times[i]));
    }
    EXPECT_FALSE(writer.formatKnown());
    EXPECT_TRUE(file.contents().empty());
    for (size_t i = 7; i < 10; ++i) {
        const Bytes unit = accessUnit(0x21, uint8_t(i), 40 + i);
        ASSERT_TRUE(writer.write(unit.data(), unit.size(), times[i]));
    }
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(writer.samplingRate(), 44100u);
    EXPECT_EQ(writer.channelConfiguration(), 2u);

    const std::vector<AdtsFrame> frames = splitAdts(file.contents());
    ASSERT_EQ(frames.size(), 10u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].samplingIndex, 4u);
        EXPECT_EQ(frames[i].channelConfiguration, 2u);
        EXPECT_EQ(frames[i].payload, accessUnit(0x21, uint8_t(i), i < 7 ? 40 : 40 + i)) << i;
    }
}

TEST(AdtsWriter, FinishWritesHeldUnitsWithTheBestFormatKnown) {
    struct Case {
        const char* name;
        std::vector<Bytes> units;
        std::vector<uint32_t> times;
        unsigned samplingIndex;
        unsigned channels;
    };
    const Case cases[] = {
        // three units at 48 kHz spacing: enough for a rate, though fewer than the eight awaited
        {"short mono",
         {accessUnit(0x00, 1), accessUnit(0x00, 2), accessUnit(0x00, 3)},
         {100, 121, 142},
         3,
         1},
        // no spacing at all: the fallback rate; the channels from the first unit that names them
        {"one timestamp", {accessUnit(0x80, 1), accessUnit(0x20, 2)}, {100, 100}, 3, 2},
        // no unit names its channels: stereo
        {"fill elements only", {accessUnit(0xC0, 1), accessUnit(0xC0, 2)}, {100, 123}, 4, 2},
    };
    for (const Case& c : cases) {
        ScratchFile file;
        AdtsWriter writer(file.get());
        for (size_t i = 0; i < c.units.size(); ++i) {
            ASSERT_TRUE(writer.write(c.units[i].data(), c.units[i].size(), c.times[i])) << c.name;
        }
        ASSERT_TRUE(writer.finish()) << c.name;
        const std::vector<AdtsFrame> frames = splitAdts(file.contents());
        ASSERT_EQ(frames.size(), c.units.size()) << c.name;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].samplingIndex, c.samplingIndex) << c.name;
            EXPECT_EQ(frames[i].channelConfiguration, c.channels) << c.name;
            EXPECT_EQ(frames[i].payload, c.units[i]) << c.name;
        }
    }
}

TEST(AdtsWriter, GivesUpWaitingForARateAfterTheLastHeldUnit) {
    ScratchFile file;
    AdtsWriter writer(file.get());
    const Bytes unit = accessUnit(0x20, 7);
    for (size_t i = 0; i + 1 < adts::kMaxTimedAccessUnits; ++i) {
        ASSERT_TRUE(writer.write(unit.data(), unit.size(), 500));
    }
    EXPECT_TRUE(file.contents().empty());
    ASSERT_TRUE(writer.write(unit.data(), unit.size(), 500));
    EXPECT_EQ(writer.samplingRate(), AdtsWriter::kFallbackSamplingRate);
    EXPECT_EQ(splitAdts(file.contents()).size(), adts::kMaxTimedAccessUnits);
}

TEST(AdtsWriter, SkipsAndCountsUnitsAdtsCannotCarry) {
    ScratchFile file;
    AdtsWriter writer(file.get());
    const std::vector<uint32_t> times = accessUnitTimes(48000, 8);
    const Bytes oversized = accessUnit(0x20, 0, adts::kMaxAccessUnitSize + 1);
    const Bytes longest = accessUnit(0x20, 1, adts::kMaxAccessUnitSize);
    ASSERT_TRUE(writer.write(oversized.data(), oversized.size(), times[0]));
    ASSERT_TRUE(writer.write(nullptr, 0, times[0]));
    for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(writer.write(longest.data(), longest.size(), times[i]));
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(writer.skippedAccessUnits(), 2u);
    const std::vector<AdtsFrame> frames = splitAdts(file.contents());
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(frames[0].payload, longest);
}

}  // namespace
