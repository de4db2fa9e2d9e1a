#include "quic/QuicFrameReader.hh"

#include <algorithm>
#include <cstring>

#include "quic/ConsoleLine.hh"

namespace Rtsp {

void QuicFrameReader::consume(const unsigned char* bytes, size_t count, Sink& sink) {
    size_t position = 0;
    while (position < count) {
        if (frameFill_ == 0 && count - position >= kLengthFieldSize) {
            // A frame that lies wholly in the chunk is handed over where it lies, without a copy.
            const unsigned length = lengthOf(bytes + position);
            if (!isAcceptable(length)) return;
            if (count - position - kLengthFieldSize >= length) {
                if (length > 0) sink.onPacket(bytes + position + kLengthFieldSize, length);
                position += kLengthFieldSize + length;
                continue;
            }
        }
        if (frameFill_ < kLengthFieldSize) {
            position += fillFrameUpTo(kLengthFieldSize, bytes + position, count - position);
            if (frameFill_ < kLengthFieldSize) return;  // the chunk ended inside the length field
            frameLength_ = lengthOf(frameBuffer_);
            if (!isAcceptable(frameLength_)) return;
            // An empty frame carries no packet; without this the reader would wait for it forever.
            if (frameLength_ == 0) startNextFrame();
            continue;
        }
        position += fillFrameUpTo(kLengthFieldSize + frameLength_, bytes + position, count - position);
        if (frameFill_ == kLengthFieldSize + frameLength_) {
            sink.onPacket(frameBuffer_ + kLengthFieldSize, frameLength_);
            startNextFrame();
        }
    }
}

unsigned QuicFrameReader::lengthOf(const unsigned char* field) {
    return unsigned(field[1]) << 8 | field[0];
}

bool QuicFrameReader::isAcceptable(unsigned length) {
    // The frame buffer holds the largest packet a sender may put in one datagram.
    if (length <= kMaxPacketLength) return true;
    writeConsoleLine("error packet size %u", length);
    startNextFrame();
    return false;
}

size_t QuicFrameReader::fillFrameUpTo(size_t frameEnd, const unsigned char* bytes, size_t count) {
    size_t taken = std::min(frameEnd - frameFill_, count);
    std::memcpy(frameBuffer_ + frameFill_, bytes, taken);
    frameFill_ += taken;
    return taken;
}

}  // namespace Rtsp
