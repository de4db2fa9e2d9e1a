// One framed packet on its way out through a QUIC stream: the 16-bit little-endian length, then
// the packet. The storage is a cache entity's; when the last reference goes (the peer's queue and
// the QUIC layer's send buffer hold them) it is given back to the cache it came from.
#pragma once

#include <memory>

#include "quic/QuicIOBufferCacheEntity.hh"
#include "quic/QuicIOBufferCacheMap.hh"
#include "quic/net/IOBuffer.hh"

namespace Rtsp {

class QuicIOBuffer : public net::IOBuffer {
public:
    static constexpr unsigned kLengthFieldSize = 2;
    static constexpr unsigned kMaxPacketLength = 0xFFFF;  // what the length field can carry

    // Writes the frame of length bytes (at most kMaxPacketLength) into storage from cache.
    QuicIOBuffer(std::shared_ptr<QuicIOBufferCacheMap> cache, const unsigned char* bytes, unsigned length);

    // The frame's byte count: the packet's length + kLengthFieldSize.
    int size() const { return size_; }

protected:
    // Gives the storage back to the cache; the base frees nothing, since the entity owns it.
    ~QuicIOBuffer() override;

private:
    int size_;
    std::shared_ptr<QuicIOBufferCacheMap> cache_;
    std::shared_ptr<QuicIOBufferCacheEntity> entity_;  // released before the cache
};

}  // namespace Rtsp
