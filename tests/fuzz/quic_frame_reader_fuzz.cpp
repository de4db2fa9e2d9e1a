// The QUIC stream frame reader over arbitrary bytes, fed in chunks whose sizes the input chooses:
// the first byte gives how many size entries follow (1 to 8), each the byte count of a chunk (0:
// an empty chunk; one byte each when all are 0), used in turn until the rest is fed. Every packet
// handed on must be 1 to 1498 bytes. Until the stream's first oversized length the packets must be
// those of the whole stream read frame by frame, however it was split; after it the reader drops
// chunk by chunk, so only the limits are checked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quic/QuicFrameReader.hh"

namespace {

using Rtsp::QuicFrameReader;
using Packet = std::vector<uint8_t>;

constexpr size_t kMaxSizeEntries = 8;

class CheckingSink : public QuicFrameReader::Sink {
public:
    void onPacket(const unsigned char* bytes, unsigned length) override {
        if (length == 0 || length > QuicFrameReader::kMaxPacketLength) std::abort();
        packets.emplace_back(bytes, bytes + length);
    }
    std::vector<Packet> packets;
};

// The whole stream read frame by frame: its packets up to its first oversized length or an
// incomplete last frame (empty frames carry none), and whether it has an oversized length.
struct StreamReading {
    std::vector<Packet> packets;
    bool oversized = false;
};

StreamReading readWholeStream(const uint8_t* bytes, size_t size) {
    StreamReading reading;
    size_t position = 0;
    while (size - position >= QuicFrameReader::kLengthFieldSize) {
        size_t length = size_t(bytes[position]) | size_t(bytes[position + 1]) << 8;
        position += QuicFrameReader::kLengthFieldSize;
        if (length > QuicFrameReader::kMaxPacketLength) {
            reading.oversized = true;
            break;
        }
        if (length > size - position) break;
        if (length > 0) reading.packets.emplace_back(bytes + position, bytes + position + length);
        position += length;
    }
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Oversized lengths write a line each to standard output, which would flood the run's terminal.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size == 0) return 0;
    size_t entryCount = 1 + data[0] % kMaxSizeEntries;
    if (size < 1 + entryCount) return 0;
    const uint8_t* chunkSizes = data + 1;
    bool anyNonEmptyChunk = false;
    for (size_t i = 0; i < entryCount; ++i) anyNonEmptyChunk = anyNonEmptyChunk || chunkSizes[i] > 0;
    const uint8_t* stream = data + 1 + entryCount;
    const size_t streamSize = size - 1 - entryCount;

    QuicFrameReader reader;
    CheckingSink sink;
    size_t position = 0;
    for (size_t turn = 0; position < streamSize; ++turn) {
        size_t wanted = anyNonEmptyChunk ? chunkSizes[turn % entryCount] : 1;
        size_t count = wanted < streamSize - position ? wanted : streamSize - position;
        // An exactly-sized copy, so that a read past the chunk is caught.
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[count]);
        if (count > 0) std::memcpy(chunk.get(), stream + position, count);
        reader.consume(chunk.get(), count, sink);
        position += count;
    }
    reader.consume(nullptr, 0, sink);

    StreamReading expected = readWholeStream(stream, streamSize);
    if (expected.oversized) {
        if (sink.packets.size() < expected.packets.size()) std::abort();
        sink.packets.resize(expected.packets.size());
    }
    if (sink.packets != expected.packets) std::abort();
    return 0;
}
