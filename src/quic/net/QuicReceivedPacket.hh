// One received datagram as the QUIC layer sees it: bytes it does not own, valid only while the
// packet is being processed, and the time they arrived.
#pragma once

#include <cstddef>
#include <cstdint>

namespace net {

class QuicReceivedPacket {
public:
    QuicReceivedPacket(const char* buffer, size_t length, int64_t receiptMicros)
        : buffer_(buffer), length_(length), receiptMicros_(receiptMicros) {}

    const char* data() const { return buffer_; }
    size_t length() const { return length_; }
    int64_t receipt_time() const { return receiptMicros_; }

private:
    const char* buffer_;
    size_t length_;
    int64_t receiptMicros_;
};

}  // namespace net
