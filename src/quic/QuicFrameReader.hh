// Turns the bytes of a QUIC stream back into packets. Each frame is a 16-bit little-endian length
// followed by that many bytes; the stream hands its bytes over in chunks of any size, so a frame,
// even its length field, may be split anywhere between chunks.
#pragma once

#include <cstddef>

namespace Rtsp {

class QuicFrameReader {
public:
    class Sink {
    public:
        // One complete packet; the bytes are valid only during the call.
        virtual void onPacket(const unsigned char* bytes, unsigned length) = 0;

    protected:
        ~Sink() = default;
    };

    static constexpr unsigned kLengthFieldSize = 2;
    static constexpr unsigned kMaxPacketLength = 1498;

    // Reads one chunk and hands every packet it completes to sink, in order. A length above
    // kMaxPacketLength writes "error packet size N" to standard output and drops that frame with
    // the rest of the chunk: the next chunk is read as the start of a frame. A frame of length 0
    // carries no packet and is skipped. A chunk of 0 bytes (the stream's end) changes nothing.
    void consume(const unsigned char* bytes, size_t count, Sink& sink);

private:
    // Copies bytes into the frame until it holds frameEnd bytes or the chunk ends; answers how many.
    size_t fillFrameUpTo(size_t frameEnd, const unsigned char* bytes, size_t count);
    void startNextFrame() { frameFill_ = 0; }
    static unsigned lengthOf(const unsigned char* field);
    // False for a length above kMaxPacketLength, after the "error packet size" line; the reader
    // then starts afresh with the next chunk.
    bool isAcceptable(unsigned length);

    unsigned char frameBuffer_[kLengthFieldSize + kMaxPacketLength];
    size_t frameFill_ = 0;
    unsigned frameLength_ = 0;  // valid once frameFill_ reaches kLengthFieldSize
};

}  // namespace Rtsp
