#include "quic/QuicIOBufferCacheMap.hh"

#include <algorithm>
#include <utility>

#include "quic/QuicClockImpl.hh"

namespace Rtsp {

QuicIOBufferCacheMap::QuicIOBufferCacheMap() : QuicIOBufferCacheMap(std::make_unique<QuicClockImpl>()) {}

QuicIOBufferCacheMap::QuicIOBufferCacheMap(std::unique_ptr<net::QuartcClockInterface> clock)
    : clock_(std::move(clock)) {}

QuicIOBufferCacheMap::EntityShare QuicIOBufferCacheMap::acquire(uint32_t capacity) {
    auto fitting = entries_.lower_bound(capacity);
    if (fitting == entries_.end()) return std::make_shared<QuicIOBufferCacheEntity>(capacity);
    Entries::node_type node = entries_.extract(fitting);
    EntityShare entity = std::move(node.mapped());
    spareNodes_.push_back(std::move(node));
    return entity;
}

void QuicIOBufferCacheMap::recycle(EntityShare entity) {
    if (entity == nullptr) return;
    entity->lastUsedMicros = clock_->NowMicroseconds();
    uint32_t capacity = entity->size;
    if (spareNodes_.empty()) {
        // A multimap inserts after the entries of equal key.
        entries_.emplace(capacity, std::move(entity));
    } else {
        Entries::node_type node = std::move(spareNodes_.back());
        spareNodes_.pop_back();
        node.key() = capacity;
        node.mapped() = std::move(entity);
        entries_.insert(std::move(node));
    }
    if (entries_.size() >= kEvictionThreshold) evictLeastRecentlyUsed();
}

void QuicIOBufferCacheMap::evictLeastRecentlyUsed() {
    auto lessRecentlyUsed = [](const Entries::value_type& a, const Entries::value_type& b) {
        return a.second->lastUsedMicros < b.second->lastUsedMicros;
    };
    // The first of the smallest stamps in map order goes first; eviction is rare (only when far
    // more buffers come back than are taken), so a scan per entry is cheap enough.
    while (entries_.size() > kEntriesKeptOnEviction)
        entries_.erase(std::min_element(entries_.begin(), entries_.end(), lessRecentlyUsed));
}

}  // namespace Rtsp
