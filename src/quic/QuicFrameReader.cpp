#include "quic/QuicFrameReader.hh"

#include <algorithm>
#include <cstring>

#include "quic/ConsoleLine.hh"

namespace Rtsp {

void QuicFrameReader::consume(const unsigned char* bytes, size_t count, Sink& sink) {
    size_t position = 0;
    while (position < count) {
        if (frameFill_ < kLengthFieldSize) {
            position += fillFrameUpTo(kLengthFieldSize, bytes + position, count - position);
            if (frameFill_ < kLengthFieldSize) return;  // the chunk ended inside the length field
            frameLength_ = unsigned(frameBuffer_[1]) << 8 | frameBuffer_[0];
            // The frame buffer holds the largest packet a sender may put in one datagram.
            if (frameLength_ > kMaxPacketLength) {
                writeConsoleLine("error packet size %u", frameLength_);
                startNextFrame();
                return;
            }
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

size_t QuicFrameReader::fillFrameUpTo(size_t frameEnd, const unsigned char* bytes, size_t count) {
    size_t taken = std::min(frameEnd - frameFill_, count);
    std::memcpy(frameBuffer_ + frameFill_, bytes, taken);
    frameFill_ += taken;
    return taken;
}

}  // namespace Rtsp
