// Reusable storage for outgoing stream frames, shared between the buffer that writes into it and
// the cache that keeps it between uses.
#pragma once

#include <cstdint>
#include <memory>

namespace Rtsp {

struct QuicIOBufferCacheEntity {
    explicit QuicIOBufferCacheEntity(uint32_t capacity) : data(new char[capacity]), size(capacity) {}

    std::unique_ptr<char[]> data;
    uint32_t size;               // capacity of data in bytes
    int64_t lastUsedMicros = 0;  // when it was last given back; 0 until then
};

}  // namespace Rtsp
