#include "transport/InterleavedFrameParser.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "InterleavedTestSupport.hh"

namespace {

using namespace interleavedtest;
using Kind = InterleavedFrameParser::PieceKind;

// What a connection made of a stream: the frames (channel, payload joined over its pieces), the
// bytes outside frames, and the bytes kept at the end for a read that never came.
struct Transcript {
    std::vector<std::pair<uint8_t, Bytes>> frames;
    Bytes requestBytes;
    unsigned skipped = 0;
    unsigned kept = 0;
};

bool operator==(const Transcript& a, const Transcript& b) {
    return a.frames == b.frames && a.requestBytes == b.requestBytes && a.skipped == b.skipped &&
           a.kept == b.kept;
}

std::ostream& operator<<(std::ostream& out, const Transcript& t) {
    out << t.frames.size() << " frames (";
    for (const auto& frame : t.frames) out << int(frame.first) << ":" << frame.second.size() << " ";
    return out << "), " << t.requestBytes.size() << " request bytes, " << t.skipped << " skipped, " << t.kept
               << " kept";
}

// Bytes in a heap block of exactly their size, so that AddressSanitizer sees a read past them.
class ExactBuffer {
public:
    explicit ExactBuffer(const Bytes& bytes)
        : size_(unsigned(bytes.size())), data_(new unsigned char[size_]) {
        if (size_ > 0) std::memcpy(data_.get(), bytes.data(), size_);
    }
    const unsigned char* data() const { return data_.get(); }
    unsigned size() const { return size_; }

private:
    unsigned size_;
    std::unique_ptr<unsigned char[]> data_;
};

// Feeds the reads one after the other as a connection's buffer holds them: the bytes a needMore
// kept, then the next read. Checks on the way that every piece lies inside what it was given and
// that consumed and kept bytes add up to it.
class Feeder {
public:
    explicit Feeder(InterleavedFrameParser& parser) : parser_(parser) {}

    void feed(const Bytes& read) {
        const ExactBuffer buffer(kept_ + read);
        kept_.clear();
        unsigned offset = 0;
        for (;;) {
            const unsigned left = buffer.size() - offset;
            const auto piece = parser_.next(buffer.data() + offset, left);
            ASSERT_LE(piece.consumed, left);
            ASSERT_GE(piece.bytes, buffer.data() + offset);
            ASSERT_LE(piece.bytes + piece.size, buffer.data() + buffer.size());
            if (piece.kind == Kind::needMore) {
                ASSERT_EQ(piece.size, left);
                kept_.assign(piece.bytes, piece.bytes + piece.size);
                transcript_.kept = piece.size;
                return;
            }
            ASSERT_GT(piece.consumed, 0u) << "no progress";
            record(piece);
            offset += piece.consumed;
        }
    }

    const Transcript& transcript() const { return transcript_; }

private:
    void record(const InterleavedFrameParser::Piece& piece) {
        transcript_.kept = 0;
        switch (piece.kind) {
            case Kind::requestBytes:
                transcript_.requestBytes.insert(transcript_.requestBytes.end(), piece.bytes,
                                                piece.bytes + piece.size);
                break;
            case Kind::skipped:
                ++transcript_.skipped;
                break;
            case Kind::payload:
                if (piece.startsFrame) transcript_.frames.push_back({piece.channel, {}});
                transcript_.frames.back().second.insert(transcript_.frames.back().second.end(), piece.bytes,
                                                        piece.bytes + piece.size);
                EXPECT_EQ(piece.payloadLeft, piece.frameSize - transcript_.frames.back().second.size());
                break;
            case Kind::needMore:
                break;
        }
    }

    InterleavedFrameParser& parser_;
    Bytes kept_;
    Transcript transcript_;
};

InterleavedFrameParser parserWithChannels(std::initializer_list<uint8_t> channels) {
    InterleavedFrameParser parser;
    for (uint8_t channel : channels) parser.openChannel(channel);
    return parser;
}

Transcript parseInReads(const std::vector<Bytes>& reads) {
    InterleavedFrameParser parser = parserWithChannels({0, 1});
    Feeder feeder(parser);
    for (const Bytes& read : reads) feeder.feed(read);
    return feeder.transcript();
}

struct StreamCase {
    const char* name;
    Bytes stream;
    Transcript expected;
};

const Bytes kRequest = bytesOf("OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n");

// Channels 0 and 1 are open.
std::vector<StreamCase> streamCases() {
    const Bytes longest = patternOf(0xFFFF);
    return {
        {"one frame", frame(0, bytesOf("rtp")), {{{0, bytesOf("rtp")}}, {}, 0, 0}},
        {"two frames in one read",
         frame(0, bytesOf("rtp")) + frame(1, bytesOf("rtcp")),
         {{{0, bytesOf("rtp")}, {1, bytesOf("rtcp")}}, {}, 0, 0}},
        {"RTSP text before and between frames",
         kRequest + frame(1, bytesOf("rr")) + kRequest + frame(0, bytesOf("p")),
         {{{1, bytesOf("rr")}, {0, bytesOf("p")}}, kRequest + kRequest, 0, 0}},
        // Only "$" and a channel are dropped; the rest is searched again, so the stream finds the
        // next frame.
        {"garbage before a frame",
         Bytes{0x00, 0x24, 0x07, 0x24, 0x24, 0x80, 0xFF} + frame(0, bytesOf("ok")),
         {{{0, bytesOf("ok")}}, Bytes{0x00, 0x80, 0xFF}, 2, 0}},
        {"zero length",
         frame(0, {}) + frame(1, bytesOf("after")),
         {{{0, {}}, {1, bytesOf("after")}}, {}, 0, 0}},
        {"maximum length", frame(1, longest) + bytesOf("T"), {{{1, longest}}, bytesOf("T"), 0, 0}},
        // The length bytes and payload of a frame on a closed channel are stream bytes.
        {"unknown channel",
         Bytes{'$', 9, 0x00, 0x02} + bytesOf("hi") + frame(0, bytesOf("x")),
         {{{0, bytesOf("x")}}, Bytes{0x00, 0x02, 'h', 'i'}, 1, 0}},
        {"dollar signs inside a payload",
         frame(0, bytesOf("$\x01$$")),
         {{{0, bytesOf("$\x01$$")}}, {}, 0, 0}},
        {"header cut short at the end",
         frame(0, bytesOf("a")) + Bytes{'$', 1, 0x00},
         {{{0, bytesOf("a")}}, {}, 0, 3}},
        {"payload cut short at the end",
         Bytes{'$', 0, 0x00, 0x05} + bytesOf("abc"),
         {{{0, bytesOf("abc")}}, {}, 0, 0}},
    };
}

TEST(InterleavedFrameParserTest, SplitsAStreamIntoFramesAndRequestBytes) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseInReads({c.stream}), c.expected);
    }
}

// Wherever the reads cut the stream, even inside a header, the connection sees the same frames.
TEST(InterleavedFrameParserTest, ReadsCutAtEveryByteGiveTheSameFrames) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.name);
        const Transcript whole = parseInReads({c.stream});
        // The longest stream is swept in coarse steps; its frame header is covered by the others.
        const size_t stride = c.stream.size() > 1000 ? 997 : 1;
        for (size_t cut = 0; cut <= c.stream.size(); cut += stride) {
            SCOPED_TRACE(cut);
            const Bytes head(c.stream.begin(), c.stream.begin() + cut);
            const Bytes tail(c.stream.begin() + cut, c.stream.end());
            ASSERT_EQ(parseInReads({head, tail}), whole);
        }
    }
}

// A frame read whole is one piece that points into the input, header skipped: nothing is copied.
TEST(InterleavedFrameParserTest, WholeFrameIsOnePieceInsideTheInput) {
    const ExactBuffer input(bytesOf("X") + frame(1, bytesOf("payload")));
    InterleavedFrameParser parser = parserWithChannels({1});
    const auto text = parser.next(input.data(), input.size());
    ASSERT_EQ(text.kind, Kind::requestBytes);
    EXPECT_EQ(text.consumed, 1u);
    const auto framePiece = parser.next(input.data() + 1, input.size() - 1);
    ASSERT_EQ(framePiece.kind, Kind::payload);
    EXPECT_TRUE(framePiece.startsFrame);
    EXPECT_EQ(framePiece.channel, 1);
    EXPECT_EQ(framePiece.bytes, input.data() + 1 + InterleavedFrameParser::kHeaderSize);
    EXPECT_EQ(framePiece.size, 7u);
    EXPECT_EQ(framePiece.consumed, 11u);
    EXPECT_EQ(framePiece.payloadLeft, 0u);
    EXPECT_FALSE(parser.insidePayload());
}

// Which channels are open decides, at each "$", whether a frame starts there; a frame given up
// leaves its rest to be read as stream bytes.
TEST(InterleavedFrameParserTest, OpenChannelsAndGivingUpAFrame) {
    const ExactBuffer input(frame(3, bytesOf("abcd")));
    InterleavedFrameParser parser;
    EXPECT_EQ(parser.next(input.data(), input.size()).kind, Kind::skipped);

    parser.openChannel(3);
    const auto first = parser.next(input.data(), 6);
    ASSERT_EQ(first.kind, Kind::payload);
    EXPECT_EQ(first.payloadLeft, 2u);
    EXPECT_TRUE(parser.insidePayload());

    parser.abandonFrame();
    const auto rest = parser.next(input.data() + 6, input.size() - 6);
    EXPECT_EQ(rest.kind, Kind::requestBytes);
    EXPECT_FALSE(parser.insidePayload());

    parser.closeChannel(3);
    EXPECT_FALSE(parser.isOpen(3));
    EXPECT_EQ(parser.next(input.data(), input.size()).kind, Kind::skipped);
}

}  // namespace
