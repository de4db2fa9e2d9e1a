/*
 * Builds AAC access units in LATM framing, sends them as RTP packets through MP4ALatmRTPSource and
 * compares the frames with the original units. An element is a run of length bytes followed by the
 * unit, and it may share a packet or span several, with the RTP marker on the packet that ends it.
 * The table varies this framing, the losses and the damage. A final test checks how units from one
 * packet are spaced in time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "RTPTestSupport.hh"
#include "media/MP4ALatmRTPSource.hh"

namespace {

using rtptest::Bytes;
using rtptest::concat;
using rtptest::filler;
using rtptest::rtpPacket;

// GStreamer's config for 48 kHz stereo AAC LC.
const char kPlainConfig[] = "40002320";
// The same with 16 bits of other data after each access unit.
const char kOtherDataConfig[] = "400023203fe100";

// PayloadLengthInfo: a 255 for each whole 255 bytes, then the rest (possibly 0).
Bytes lengthOf(size_t size) {
    // 254 becomes FE, 255 becomes FF 00 and 510 becomes FF FF 00. The closing byte is written even
    // when it is 0, because a 255 means that more length follows.
    Bytes prefix(size / 255, 0xFF);
    prefix.push_back(uint8_t(size % 255));
    return prefix;
}

Bytes element(const Bytes& au) {
    return concat({lengthOf(au.size()), au});
}

// Takes from up to but not including to, so neighbouring slices share their boundary and join
// without overlap.
Bytes slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

struct Payload {
    Bytes bytes;
    // Set by default, as most rows send whole elements; a packet whose element continues in the
    // next one turns it off.
    bool marker = true;
};

struct Case {
    std::string name;
    std::vector<Payload> payloads;
    std::vector<Bytes> frames;
    // Indices of payloads that are not sent. A row with its own config has to give an empty list
    // here first, since the members are filled in order.
    std::vector<size_t> skipped = {};
    const char* config = kPlainConfig;
};

std::vector<Case> cases() {
    // c is the longest unit whose length still fits in one byte.
    const Bytes a = filler(100, 1), b = filler(7, 50), c = filler(254, 9);
    const Bytes exactly255 = filler(255, 3), exactly510 = filler(510, 4);
    const Bytes big = filler(2000, 5);
    // 8 length bytes and 2000 of data make 2008, so cuts at 700 and 1400 leave 608 bytes for the
    // last packet.
    const Bytes bigElement = element(big);  // seven 255s, then 215
    // Two bytes to match the 16 bits announced in kOtherDataConfig. They follow each unit and are
    // not counted in its length.
    const Bytes other = {0xEE, 0xEE};
    // A packet that doesn't add up is dropped whole: 09 01 after a complete element announces nine
    // bytes with one left, and the good unit before it is lost too. Among the garbage, forty 255s
    // are a length that never ends, and 05 01 lacks four bytes. The closing element(b) shows that
    // the source recovers.
    return {
        {"OneAccessUnitPerPacket", {{element(a)}, {element(b)}, {element(c)}}, {a, b, c}},
        {"LengthsOf255AndMore",
         {{element(exactly255)}, {element(exactly510)}, {element(big)}},
         {exactly255, exactly510, big}},
        {"TwoElementsInOnePacket", {{concat({element(a), element(b)})}}, {a, b}},
        {"AccessUnitSpanningThreePackets",
         {{slice(bigElement, 0, 700), false},
          {slice(bigElement, 700, 1400), false},
          {slice(bigElement, 1400, bigElement.size())}},
         {big}},
        {"LengthSplitBetweenPackets",
         {{Bytes{0xFF, 0xFF}, false}, {concat({Bytes{0x00}, exactly510})}},
         {exactly510}},
        {"OtherDataIsSkipped",
         {{concat({element(b), other, element(a), other})}},
         {b, a},
         {},
         kOtherDataConfig},
        {"LostMiddleFragmentDropsTheUnit",
         {{slice(bigElement, 0, 700), false},
          {slice(bigElement, 700, 1400), false},
          {slice(bigElement, 1400, bigElement.size())},
          {element(b)}},
         {b},
         {1}},
        {"LostFirstFragmentDropsTheRest",
         {{slice(bigElement, 0, 700), false},
          {slice(bigElement, 700, 1400), false},
          {slice(bigElement, 1400, bigElement.size())},
          {element(b)}},
         {b},
         {0}},
        // The packet after the loss is one of whole elements that ends with its marker.
        {"LostLastFragmentResumesAtTheNextElement",
         {{slice(bigElement, 0, 700), false}, {slice(bigElement, 700, bigElement.size())}, {element(b)}},
         {b},
         {1}},
        {"ElementShortAtTheMarkerIsDropped", {{slice(element(a), 0, 60)}, {element(b)}}, {b}},
        {"BytesAfterTheLastElementDropThePacket",
         {{concat({element(a), Bytes{0x09, 0x01}})}, {element(b)}},
         {b}},
        {"FragmentCutShortByTheMarkerIsDropped",
         {{slice(bigElement, 0, 700), false}, {slice(bigElement, 700, 1000)}, {element(b)}},
         {b}},
        {"EmptyPacketsAndEmptyUnitsGiveNothing", {{Bytes{}}, {Bytes{0x00}}, {element(b)}}, {b}},
        {"GarbageIsDropped",
         {{Bytes(40, 0xFF)}, {Bytes{0x05, 0x01}}, {Bytes{0x00, 0xFF, 0xFF}}, {element(b)}},
         {b}},
    };
}

class MP4ALatmRTPSourceTest : public ::testing::TestWithParam<Case> {
protected:
    // Hands a raw pointer to the caller, who wraps it in a unique_ptr with MediumCloser.
    MP4ALatmRTPSource* makeSource(const char* hex) {
        StreamMuxConfig config;
        // Not an ASSERT, which can't be used in a function that returns a value. The hex text is
        // printed to show which config failed.
        EXPECT_TRUE(parseStreamMuxConfigHex(hex, config)) << hex;
        MP4ALatmRTPSource* source =
            MP4ALatmRTPSource::createNew(environment_.env(), nullptr, 96, 48000, config);
        source->setPacketReorderingThresholdTime(0);
        return source;
    }

    rtptest::MediaEnvironment environment_;
};

TEST_P(MP4ALatmRTPSourceTest, Depacketizes) {
    const Case& c = GetParam();
    std::unique_ptr<MP4ALatmRTPSource, rtptest::MediumCloser> source(makeSource(c.config));
    std::vector<Bytes> packets;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
        // A skipped payload still uses up its index, which leaves a gap in the sequence numbers.
        if (std::find(c.skipped.begin(), c.skipped.end(), i) != c.skipped.end()) continue;
        // Timestamps advance by 1024, one frame duration, per packet, even between fragments of
        // one unit. The marker comes from the row, as it decides where an element must be
        // complete.
        packets.push_back(rtpPacket({uint16_t(65530 + i), uint32_t(1024 * i), c.payloads[i].marker, 96},
                                    c.payloads[i].bytes));
    }
    EXPECT_EQ(rtptest::bytesOf(rtptest::depacketize(environment_.env(), *source, packets)), c.frames);
}

INSTANTIATE_TEST_SUITE_P(Payloads, MP4ALatmRTPSourceTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST_F(MP4ALatmRTPSourceTest, LaterUnitsOfAPacketAreOneFrameDurationApart) {
    std::unique_ptr<MP4ALatmRTPSource, rtptest::MediumCloser> source(makeSource(kPlainConfig));
    // One frame is 1024 samples and the RTP clock runs at the sampling rate, so the two numbers
    // agree.
    EXPECT_EQ(source->ticksPerFrame(), 1024);
    const Bytes payload = concat({element(filler(10)), element(filler(20)), element(filler(30))});
    const std::vector<rtptest::Frame> frames =
        rtptest::depacketize(environment_.env(), *source, {rtpPacket({1, 0, true, 96}, payload)});
    // The packet carries a single timestamp, so the times of the second and third units have to be
    // worked out from ticksPerFrame.
    ASSERT_EQ(frames.size(), 3u);
    // 1024 samples at 48 kHz.
    EXPECT_NEAR(rtptest::micros(frames[1].presentationTime) - rtptest::micros(frames[0].presentationTime),
                21333, 1);
    // 2048 / 48000 s is 42666.67 microseconds; the tolerance of 1 allows for rounding either way.
    EXPECT_NEAR(rtptest::micros(frames[2].presentationTime) - rtptest::micros(frames[0].presentationTime),
                42666, 1);

    // An SBR stream announced at its output rate: the core frame lasts 2048 ticks of it.
    std::unique_ptr<MP4ALatmRTPSource, rtptest::MediumCloser> sbr(makeSource("40005623101fe0"));
    // Object type 5 is SBR, where the core runs at half the output rate: its 1024 samples span
    // 2048 at the output.
    EXPECT_EQ(sbr->config().extensionAudioObjectType, 5u);
    EXPECT_EQ(sbr->ticksPerFrame(), 2048);
}

}  // namespace
