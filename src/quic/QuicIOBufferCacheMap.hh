// Storage for outgoing stream frames kept between uses, by capacity, so that steady traffic reuses
// storage instead of allocating. Shared by the peer and by every buffer made from it, so it lives
// until the last buffer that the QUIC layer still holds has given its storage back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "quic/QuicIOBufferCacheEntity.hh"
#include "quic/net/QuartcClockInterface.hh"

namespace Rtsp {

class QuicIOBufferCacheMap {
public:
    using EntityShare = std::shared_ptr<QuicIOBufferCacheEntity>;

    // Giving back the entity that makes the cache this full evicts down to kEntriesKeptOnEviction.
    static constexpr size_t kEvictionThreshold = 200;
    static constexpr size_t kEntriesKeptOnEviction = 100;

    // Entities are stamped with the time of day when given back.
    QuicIOBufferCacheMap();
    // Entities are stamped from clock instead.
    explicit QuicIOBufferCacheMap(std::unique_ptr<net::QuartcClockInterface> clock);
    QuicIOBufferCacheMap(const QuicIOBufferCacheMap&) = delete;
    QuicIOBufferCacheMap& operator=(const QuicIOBufferCacheMap&) = delete;

    // Takes the smallest cached entity of at least capacity bytes out of the cache (the first given
    // back among equal ones); without one, a new entity of exactly capacity bytes.
    EntityShare acquire(uint32_t capacity);
    // Puts entity back, stamped with the current time, after the entries of equal capacity. When
    // the cache then holds kEvictionThreshold entries, it keeps only the kEntriesKeptOnEviction most
    // recently given back; of equal stamps, the first in map order go first.
    void recycle(EntityShare entity);

    size_t size() const { return entries_.size(); }

private:
    using Entries = std::multimap<uint32_t, EntityShare>;

    void evictLeastRecentlyUsed();

    std::unique_ptr<net::QuartcClockInterface> clock_;
    Entries entries_;
    // Map nodes of the entities handed out, kept for their return, so that reuse allocates nothing.
    std::vector<Entries::node_type> spareNodes_;
};

}  // namespace Rtsp
