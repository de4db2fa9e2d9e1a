// The interleaved frame parser over arbitrary bytes, with channels 0 and 1 open. The first input
// byte picks how large the connection's reads are; the rest is the stream. It is parsed as one
// read and again in reads of that size, each fed as the connection's buffer would hold it (the
// bytes a cut-short header kept, then the next read), in a block of exactly that size. Every
// piece must lie inside what it was given, consumed and kept bytes must add up to it, every
// piece but the last must make progress, and both ways must find the same frames and bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "transport/InterleavedFrameParser.hh"

namespace {

using Bytes = std::vector<unsigned char>;
using Kind = InterleavedFrameParser::PieceKind;

constexpr size_t kMaxInput = 65536 * 3;
constexpr unsigned kReadSizes[] = {1, 2, 3, 4, 5, 7, 64, 1400, 16384, 70000};

struct Transcript {
    std::vector<std::pair<uint8_t, Bytes>> frames;
    Bytes requestBytes;
    unsigned skipped = 0;
    Bytes kept;

    bool operator==(const Transcript& other) const {
        return frames == other.frames && requestBytes == other.requestBytes && skipped == other.skipped &&
               kept == other.kept;
    }
};

void check(bool condition) {
    if (!condition) std::abort();
}

void record(const InterleavedFrameParser::Piece& piece, Transcript& transcript) {
    switch (piece.kind) {
        case Kind::requestBytes:
            check(piece.size > 0 && piece.bytes[0] != InterleavedFrameParser::kFrameStart);
            transcript.requestBytes.insert(transcript.requestBytes.end(), piece.bytes,
                                           piece.bytes + piece.size);
            break;
        case Kind::skipped:
            ++transcript.skipped;
            break;
        case Kind::payload: {
            if (piece.startsFrame) transcript.frames.push_back({piece.channel, {}});
            check(!transcript.frames.empty() && transcript.frames.back().first == piece.channel);
            Bytes& payload = transcript.frames.back().second;
            payload.insert(payload.end(), piece.bytes, piece.bytes + piece.size);
            check(payload.size() + piece.payloadLeft == piece.frameSize);
            break;
        }
        case Kind::needMore:
            break;
    }
}

// One read as the connection's buffer holds it: what the last one kept, then the new bytes.
void feed(InterleavedFrameParser& parser, const uint8_t* read, size_t readSize, Transcript& transcript) {
    const size_t size = transcript.kept.size() + readSize;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size == 0 ? 1 : size]);
    if (!transcript.kept.empty()) std::memcpy(buffer.get(), transcript.kept.data(), transcript.kept.size());
    if (readSize > 0) std::memcpy(buffer.get() + transcript.kept.size(), read, readSize);
    transcript.kept.clear();

    size_t offset = 0;
    // Each piece but the last takes a byte at least; a zero-length frame takes its header.
    for (size_t pieces = 0;; ++pieces) {
        check(pieces <= size);
        const unsigned left = unsigned(size - offset);
        const auto piece = parser.next(buffer.get() + offset, left);
        check(piece.consumed <= left);
        check(piece.bytes >= buffer.get() + offset && piece.bytes + piece.size <= buffer.get() + size);
        if (piece.kind == Kind::needMore) {
            check(piece.size == left && piece.size < InterleavedFrameParser::kHeaderSize);
            transcript.kept.assign(piece.bytes, piece.bytes + piece.size);
            return;
        }
        check(piece.consumed > 0);
        record(piece, transcript);
        offset += piece.consumed;
    }
}

Transcript parseInReads(const uint8_t* stream, size_t size, size_t readSize) {
    InterleavedFrameParser parser;
    parser.openChannel(0);
    parser.openChannel(1);
    Transcript transcript;
    size_t offset = 0;
    do {
        const size_t read = std::min(readSize, size - offset);
        feed(parser, stream + offset, read, transcript);
        offset += read;
    } while (offset < size);
    return transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    const unsigned readSize = kReadSizes[data[0] % (sizeof kReadSizes / sizeof kReadSizes[0])];
    const Transcript whole = parseInReads(data + 1, size - 1, size);
    const Transcript inReads = parseInReads(data + 1, size - 1, readSize);
    check(whole == inReads);
    return 0;
}
