// Splits the bytes of an RTSP connection that carries interleaved frames ("$", channel, 16-bit
// big-endian payload length, payload) into pieces, without copying and without any I/O: the
// caller feeds what its buffer holds and gets one piece at a time, each pointing into that buffer.
// A "$" starts a frame only before an open channel; every other byte outside a frame belongs to
// the RTSP connection. A frame's payload may arrive over several reads: the parser then reports
// one payload piece per read and remembers how much of the frame is still to come.
#pragma once

#include <array>
#include <cstdint>

class InterleavedFrameParser {
public:
    static constexpr unsigned char kFrameStart = '$';
    static constexpr unsigned kHeaderSize = 4;

    enum class PieceKind : uint8_t {
        // Bytes outside any frame, up to the next "$".
        requestBytes,
        // A frame's payload, or the part of it that the input holds.
        payload,
        // A "$" and a channel that is not open: no frame starts there.
        skipped,
        // A frame header cut short by the end of the input: keep its bytes for the next read.
        needMore,
    };

    struct Piece {
        PieceKind kind;
        uint8_t channel;             // payload: the frame's channel
        bool startsFrame;            // payload: the piece begins with the frame's header
        uint16_t frameSize;          // payload: the payload length the header announced
        const unsigned char* bytes;  // request bytes, payload, or the bytes to keep
        unsigned size;
        unsigned consumed;     // input bytes taken, header included; 0 for needMore
        unsigned payloadLeft;  // payload: bytes of the frame still to come after this piece
    };

    void openChannel(uint8_t channel) { openChannels_[channel] = true; }
    void closeChannel(uint8_t channel) { openChannels_[channel] = false; }
    bool isOpen(uint8_t channel) const { return openChannels_[channel]; }

    // The next piece of input[0, size). The caller takes its consumed bytes before the next call
    // and, after needMore, calls again with the kept bytes followed by new ones. Inline: it runs
    // once for every packet of every interleaved track.
    Piece next(const unsigned char* input, unsigned size) {
        if (size == 0) return needMore(input, 0);
        if (payloadLeft_ > 0) return payloadPiece(input, size, 0);
        if (input[0] != kFrameStart) return requestBytes(input, size);
        return startFrame(input, size);
    }

    // Whether the frame in progress continues beyond the input seen so far.
    bool insidePayload() const { return payloadLeft_ > 0; }
    // Forgets the frame in progress: what follows is read as stream bytes again.
    void abandonFrame() { payloadLeft_ = 0; }

private:
    // "$" and the channel byte decide whether a frame starts; the length needs two more.
    static constexpr unsigned kChannelDecidedSize = 2;

    Piece startFrame(const unsigned char* input, unsigned size) {
        if (size < kChannelDecidedSize) return needMore(input, size);
        // A "$" before a channel nobody reads was not a frame start.
        if (!isOpen(input[1])) {
            return Piece{PieceKind::skipped, 0, false, 0, input, kChannelDecidedSize, kChannelDecidedSize, 0};
        }
        if (size < kHeaderSize) return needMore(input, size);
        frameChannel_ = input[1];
        frameSize_ = uint16_t(input[2] << 8 | input[3]);
        payloadLeft_ = frameSize_;
        return payloadPiece(input + kHeaderSize, size - kHeaderSize, kHeaderSize);
    }
    Piece payloadPiece(const unsigned char* payload, unsigned available, unsigned headerSize) {
        const unsigned taken = available < payloadLeft_ ? available : payloadLeft_;
        payloadLeft_ -= taken;
        return Piece{PieceKind::payload, frameChannel_, headerSize > 0, frameSize_, payload, taken,
                     headerSize + taken, payloadLeft_};
    }
    static Piece requestBytes(const unsigned char* input, unsigned size);
    static Piece needMore(const unsigned char* input, unsigned size) {
        return Piece{PieceKind::needMore, 0, false, 0, input, size, 0, 0};
    }

    std::array<bool, 256> openChannels_{};
    uint8_t frameChannel_ = 0;
    uint16_t frameSize_ = 0;
    unsigned payloadLeft_ = 0;
};
