/*
 * Checks a cache of reusable buffers. acquire hands out the smallest cached buffer that is large
 * enough or makes a new one, and recycle stamps a buffer with the clock's time and puts it back;
 * on reaching the threshold the cache is cut down to the most recently stamped ones. A clock that
 * moves by a fixed step makes the stamps predictable. The tests compare shared pointers, so what
 * counts is which buffer comes back, not merely its size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/QuicIOBufferCacheMap.hh"

namespace {

using Rtsp::QuicIOBufferCacheMap;
using EntityShare = QuicIOBufferCacheMap::EntityShare;

// Answers now and then advances by step, so that each give-back has its own stamp (or, with step
// 0, all share one).
class SteppingClock : public net::QuartcClockInterface {
public:
    SteppingClock(int64_t start, int64_t step) : now_(start), step_(step) {}
    int64_t NowMicroseconds() override {
        // The time is read before the step is added, so the first answer is the start value
        // itself.
        int64_t now = now_;
        now_ += step_;
        return now;
    }

private:
    int64_t now_;
    int64_t step_;
};

// The clock starts at 1000, so a stamp cannot be mistaken for the 0 of an entity that was not
// given back yet.
std::shared_ptr<QuicIOBufferCacheMap> cacheWithClock(int64_t step) {
    return std::make_shared<QuicIOBufferCacheMap>(std::make_unique<SteppingClock>(1000, step));
}

// Empties the cache, smallest first, and answers what it held.
std::vector<EntityShare> takeAll(QuicIOBufferCacheMap& cache) {
    // Any capacity satisfies a request for 0, so each call takes the smallest entry and leaves the
    // cache one shorter, which is what ends the loop.
    std::vector<EntityShare> taken;
    while (cache.size() > 0) taken.push_back(cache.acquire(0));
    return taken;
}

std::vector<uint32_t> capacitiesOf(const std::vector<EntityShare>& entities) {
    std::vector<uint32_t> capacities;
    for (const EntityShare& entity : entities) capacities.push_back(entity->size);
    return capacities;
}

TEST(QuicIOBufferCacheMapTest, NewEntityHasExactlyTheCapacityAskedForAndNoStamp) {
    auto cache = cacheWithClock(1);
    EntityShare entity = cache->acquire(1502);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->size, 1502u);
    EXPECT_EQ(entity->lastUsedMicros, 0);
    // All of it is writable storage.
    std::fill(entity->data.get(), entity->data.get() + entity->size, 'x');
}

TEST(QuicIOBufferCacheMapTest, TakesTheSmallestCachedEntityThatFits) {
    auto cache = cacheWithClock(1);
    // All three are acquired before one is given back, otherwise a later call could answer an
    // earlier entity. Holding them here also keeps them alive, so a new entity cannot turn up at
    // an old address.
    std::vector<EntityShare> made = {cache->acquire(300), cache->acquire(100), cache->acquire(200)};
    for (const EntityShare& entity : made) cache->recycle(entity);

    EXPECT_EQ(cache->acquire(150), made[2]);  // 200: larger than asked, the smallest that fits
    EXPECT_EQ(cache->acquire(100), made[1]);  // an exact fit
    EntityShare fresh = cache->acquire(301);  // none fits: a new one
    EXPECT_TRUE(std::find(made.begin(), made.end(), fresh) == made.end());
    EXPECT_EQ(fresh->size, 301u);
    // The entities of 200 and 100 are out and the request for 301 took nothing, so the one of 300
    // remains.
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_EQ(cache->acquire(1), made[0]);
}

TEST(QuicIOBufferCacheMapTest, EqualCapacitiesComeBackInTheOrderGivenBack) {
    auto cache = cacheWithClock(1);
    std::vector<EntityShare> made = {cache->acquire(64), cache->acquire(64), cache->acquire(64)};
    // The order 1, 2, 0 differs from the order of creation, so sorting by that would fail the
    // test.
    cache->recycle(made[1]);
    cache->recycle(made[2]);
    cache->recycle(made[0]);
    EXPECT_EQ(takeAll(*cache), (std::vector<EntityShare>{made[1], made[2], made[0]}));
}

TEST(QuicIOBufferCacheMapTest, GivingBackStampsTheClockTime) {
    auto cache = cacheWithClock(7);
    EntityShare first = cache->acquire(10);
    EntityShare second = cache->acquire(10);
    // Stamps exactly one step apart also show that each give-back reads the clock once and that
    // acquire does not read it.
    cache->recycle(first);
    cache->recycle(second);
    EXPECT_EQ(first->lastUsedMicros, 1000);
    EXPECT_EQ(second->lastUsedMicros, 1007);
}

// Capacities in an order unlike that of giving back, so that keeping the wrong entries shows.
std::vector<EntityShare> scrambledEntities(QuicIOBufferCacheMap& cache, size_t count) {
    std::vector<EntityShare> entities;
    // 37 shares no factor with 200 or 1000, the counts used here, so each capacity from 1 to count
    // occurs once: 1, 38, 75 and so on, wrapping round.
    for (size_t i = 0; i < count; ++i) entities.push_back(cache.acquire(uint32_t(1 + (i * 37) % count)));
    return entities;
}

TEST(QuicIOBufferCacheMapTest, KeepsTheHundredMostRecentlyGivenBackAtTwoHundred) {
    auto cache = cacheWithClock(1);
    std::vector<EntityShare> entities = scrambledEntities(*cache, QuicIOBufferCacheMap::kEvictionThreshold);
    // Gives back all but the last, which leaves the cache one entry below the threshold and still
    // untrimmed.
    for (size_t i = 0; i + 1 < entities.size(); ++i) cache->recycle(entities[i]);
    EXPECT_EQ(cache->size(), QuicIOBufferCacheMap::kEvictionThreshold - 1);

    cache->recycle(entities.back());
    ASSERT_EQ(cache->size(), QuicIOBufferCacheMap::kEntriesKeptOnEviction);
    std::vector<EntityShare> kept = takeAll(*cache);
    std::vector<EntityShare> newest(entities.end() - long(QuicIOBufferCacheMap::kEntriesKeptOnEviction),
                                    entities.end());
    // takeAll answers by capacity while newest is in the order of giving back, so both are sorted
    // by address to compare them as sets.
    auto byAddress = std::less<EntityShare>();
    std::sort(kept.begin(), kept.end(), byAddress);
    std::sort(newest.begin(), newest.end(), byAddress);
    EXPECT_EQ(kept, newest);
}

TEST(QuicIOBufferCacheMapTest, EvictionOfEqualStampsGoesInMapOrder) {
    // A step of 0 gives every entity the same stamp, so age cannot decide which ones go.
    auto cache = cacheWithClock(0);
    // Capacities 200 down to 1 given back at one time: the smallest hundred go.
    std::vector<EntityShare> descending;
    for (uint32_t capacity = 200; capacity >= 1; --capacity) descending.push_back(cache->acquire(capacity));
    for (const EntityShare& entity : descending) cache->recycle(entity);
    std::vector<uint32_t> expected;
    for (uint32_t capacity = 101; capacity <= 200; ++capacity) expected.push_back(capacity);
    EXPECT_EQ(capacitiesOf(takeAll(*cache)), expected);

    // One capacity: the first given back go.
    std::vector<EntityShare> same;
    // takeAll has emptied the cache, so these are 200 new entities; a larger one left over would
    // otherwise be answered for 64. Of these, numbers 0 to 99 are evicted and 100 to 199 stay.
    for (int i = 0; i < 200; ++i) same.push_back(cache->acquire(64));
    for (const EntityShare& entity : same) cache->recycle(entity);
    EXPECT_EQ(takeAll(*cache), std::vector<EntityShare>(same.begin() + 100, same.end()));
}

TEST(QuicIOBufferCacheMapTest, HoldsFewerThanTheThresholdAfterEveryGiveBack) {
    auto cache = cacheWithClock(1);
    // Enough to trim repeatedly: the 200th give-back cuts the cache to 100, and so does each
    // hundredth one after it, up to the 1000th.
    std::vector<EntityShare> entities = scrambledEntities(*cache, 1000);
    for (const EntityShare& entity : entities) {
        cache->recycle(entity);
        ASSERT_LT(cache->size(), QuicIOBufferCacheMap::kEvictionThreshold);
    }
}

}  // namespace
