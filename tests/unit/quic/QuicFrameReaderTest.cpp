/*
 * Checks that packets, each sent behind a 16-bit length, come out of a byte stream the same
 * however the stream is cut into chunks. Test data is built with frame and lengthField, fed
 * through one reader by readChunks and collected by a recording sink. One table covers accepted
 * frames and another covers lengths above the limit, where the expected standard output is
 * compared too. The last tests cut a stream at every position and into single bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RTPTestSupport.hh"
#include "quic/QuicFrameReader.hh"

namespace {

using rtptest::Bytes;
using rtptest::concat;
using rtptest::filler;
using Rtsp::QuicFrameReader;

// The length field is 16-bit little-endian.
Bytes lengthField(unsigned length) {
    // The low byte goes first: 1499 is 0x05DB and becomes DB 05. Lengths above 0xFFFF do not fit
    // and would lose their upper bits.
    return {uint8_t(length & 0xFF), uint8_t(length >> 8)};
}

// The length counts the packet alone, without its own two bytes: kShort becomes 03 00 A1 A2 A3.
Bytes frame(const Bytes& packet) {
    return concat({lengthField(unsigned(packet.size())), packet});
}

class RecordingSink : public QuicFrameReader::Sink {
public:
    void onPacket(const unsigned char* bytes, unsigned length) override {
        // The bytes are copied because the chunk they may point into is destroyed right after
        // consume returns.
        packets.emplace_back(bytes, bytes + length);
    }
    std::vector<Bytes> packets;
};

// Feeds each chunk from an exactly-sized copy, so that AddressSanitizer sees a read past it.
std::vector<Bytes> readChunks(const std::vector<Bytes>& chunks) {
    // One reader serves all the chunks, since a frame left unfinished by one chunk has to be
    // continued by the next.
    QuicFrameReader reader;
    RecordingSink sink;
    for (const Bytes& chunk : chunks) {
        Bytes copy(chunk);
        reader.consume(copy.data(), copy.size(), sink);
    }
    return sink.packets;
}

const Bytes kShort = {0xA1, 0xA2, 0xA3};
const Bytes kRtp = filler(100, 0x10);
const Bytes kLargest = filler(QuicFrameReader::kMaxPacketLength, 0x40);

// The name becomes part of the test's name, so it must be unique within its table and hold only
// letters, digits and underscores.
struct Case {
    std::string name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> packets;
};

std::vector<Case> cases() {
    // Kept in a variable because the split case takes iterators from it four times, and they must
    // belong to the same object. Its cut at 40 falls after the 2 length bytes and 38 of the 100
    // payload bytes. The same length of 100 is the 0x64 that ends a chunk in a later case.
    const Bytes framedRtp = frame(kRtp);
    return {
        {"WholeFrame", {frame(kShort)}, {kShort}},
        {"SplitAfterFirstLengthByte", {{0x03}, concat({{0x00}, kShort})}, {kShort}},
        {"SplitInsidePayload",
         {Bytes(framedRtp.begin(), framedRtp.begin() + 40), Bytes(framedRtp.begin() + 40, framedRtp.end())},
         {kRtp}},
        {"LengthFieldAloneThenPayloadByteByByte", {{0x03, 0x00}, {0xA1}, {0xA2}, {0xA3}}, {kShort}},
        {"TwoFramesInOneChunkInOrder", {concat({frame(kRtp), frame(kShort)})}, {kRtp, kShort}},
        {"SecondFrameStartsInTheFirstChunk",
         {concat({frame(kShort), {0x64}}), concat({{0x00}, kRtp})},
         {kShort, kRtp}},
        {"LargestPacketDelivered", {frame(kLargest)}, {kLargest}},
        {"OneBytePacket", {frame({0x7F})}, {{0x7F}}},
        {"EmptyChunksChangeNothing", {{}, {0x03}, {}, {0x00, 0xA1}, {}, {0xA2, 0xA3}, {}}, {kShort}},
        {"ZeroLengthFrameSkipped", {concat({lengthField(0), frame(kShort)})}, {kShort}},
        {"ZeroLengthFramesBetweenPackets",
         {concat({frame(kShort), lengthField(0), lengthField(0), frame(kRtp), lengthField(0)})},
         {kShort, kRtp}},
        {"ZeroLengthFrameSplitAcrossChunks", {{0x00}, concat({{0x00}, frame(kShort)})}, {kShort}},
        {"ZeroLengthFrameEndsAChunk", {lengthField(0), frame(kShort)}, {kShort}},
    };
}

class QuicFrameReaderCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(QuicFrameReaderCaseTest, DeliversEveryCompletePacket) {
    EXPECT_EQ(readChunks(GetParam().chunks), GetParam().packets);
}

INSTANTIATE_TEST_SUITE_P(Chunkings, QuicFrameReaderCaseTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

struct OversizeCase {
    std::string name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> packets;
    std::string output;
};

// A length above the limit is written out, and whatever follows it in the same chunk is dropped;
// the next chunk starts with a new length field. In the first case kShort is delivered, 1499 is
// refused, the 100 bytes of kRtp go with it, and the second chunk is read normally. In the last
// case each refused length is a chunk of its own (0x1234 is 4660), so nothing else is lost and
// kShort still arrives.
std::vector<OversizeCase> oversizeCases() {
    return {
        {"JustAboveTheLimitDropsTheRestOfTheChunk",
         {concat({frame(kShort), lengthField(1499), frame(kRtp)}), frame(kShort)},
         {kShort, kShort},
         "error packet size 1499\n"},
        {"LargestLength",
         {concat({lengthField(0xFFFF), frame(kRtp)}), frame(kRtp)},
         {kRtp},
         "error packet size 65535\n"},
        // The chunk that completes the length field is the one whose rest goes.
        {"LengthSplitAcrossChunks",
         {{0xDB}, concat({{0x05}, frame(kShort)}), frame(kRtp)},
         {kRtp},
         "error packet size 1499\n"},
        {"OnePerOversizedFrame",
         {lengthField(1500), lengthField(0x1234), frame(kShort)},
         {kShort},
         "error packet size 1500\nerror packet size 4660\n"},
    };
}

class QuicFrameReaderOversizeTest : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(QuicFrameReaderOversizeTest, WritesTheLengthAndReadsTheNextChunkAsANewFrame) {
    // The capture has to start before the chunks are read. It ends with the comparison of the
    // output, before the packets are compared, so a failure report about the packets is not
    // swallowed.
    testing::internal::CaptureStdout();
    std::vector<Bytes> packets = readChunks(GetParam().chunks);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().output);
    EXPECT_EQ(packets, GetParam().packets);
}

INSTANTIATE_TEST_SUITE_P(Lengths, QuicFrameReaderOversizeTest, ::testing::ValuesIn(oversizeCases()),
                         [](const ::testing::TestParamInfo<OversizeCase>& info) { return info.param.name; });

// A stream of frames split at every position, into two chunks and into two with an empty one
// between, gives the same packets as the whole stream.
TEST(QuicFrameReaderTest, EverySplitOfAStreamGivesTheSamePackets) {
    const std::vector<Bytes> packets = {kShort, {0x01}, kRtp, kLargest, kShort};
    // Seven frames for five packets: the two with length zero deliver nothing.
    const Bytes stream = concat({frame(kShort), frame({0x01}), lengthField(0), frame(kRtp), frame(kLargest),
                                 lengthField(0), frame(kShort)});
    // Both ends are included, so at split 0 the head is empty and at the last split the tail is.
    for (size_t split = 0; split <= stream.size(); ++split) {
        Bytes head(stream.begin(), stream.begin() + long(split));
        Bytes tail(stream.begin() + long(split), stream.end());
        ASSERT_EQ(readChunks({head, tail}), packets) << "split at " << split;
        ASSERT_EQ(readChunks({head, {}, tail}), packets) << "split at " << split << " with an empty chunk";
    }
}

TEST(QuicFrameReaderTest, ByteByByteGivesTheSamePackets) {
    const Bytes stream = concat({frame(kRtp), lengthField(0), frame(kShort), frame(kLargest)});
    // Single bytes cut each length field in two, the zero one included, and make the reader gather
    // each packet one byte per call.
    std::vector<Bytes> chunks;
    for (uint8_t byte : stream) chunks.push_back({byte});
    EXPECT_EQ(readChunks(chunks), (std::vector<Bytes>{kRtp, kShort, kLargest}));
}

}  // namespace
