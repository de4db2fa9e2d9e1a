/*
 * Builds a length-prefixed frame in cache storage that goes back on destruction.
 */
#include "quic/QuicIOBuffer.hh"

#include <cstring>
#include <utility>

namespace Rtsp {

// entity_ is acquired through cache_ for size_ bytes, so both must be initialized before it.
QuicIOBuffer::QuicIOBuffer(std::shared_ptr<QuicIOBufferCacheMap> cache, const unsigned char* bytes,
                           unsigned length)
    : size_(int(length + kLengthFieldSize)),
      cache_(std::move(cache)),
      entity_(cache_->acquire(uint32_t(size_))) {
    data_ = entity_->data.get();
    // Low byte first: length 300 (0x012C) is stored as 0x2C, 0x01.
    data_[0] = char(length & 0xFF);
    data_[1] = char((length >> 8) & 0xFF);
    if (length > 0) std::memcpy(data_ + kLengthFieldSize, bytes, length);
}

QuicIOBuffer::~QuicIOBuffer() {
    cache_->recycle(std::move(entity_));
    data_ = nullptr;
}

}  // namespace Rtsp
