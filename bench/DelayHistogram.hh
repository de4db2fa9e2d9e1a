// Delays in 100 ns buckets below 10 ms and 10 us buckets from there to 10 s, with the percentile
// rule every bench reports by. One thread adds; another may read, exactly once the adder stopped.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace bench {

class DelayHistogram {
public:
    // Only the adding thread writes: a plain load and store avoids a locked increment.
    void add(int64_t delayNs) {
        std::atomic<uint32_t>& bucket = buckets_[bucketOf(delayNs)];
        bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    void clear() {
        for (auto& bucket : buckets_) bucket.store(0, std::memory_order_relaxed);
    }

    uint64_t samples() const {
        uint64_t total = 0;
        for (const auto& bucket : buckets_) total += bucket.load(std::memory_order_relaxed);
        return total;
    }

    // The delay in microseconds below which the given fraction of the samples lie, as the middle
    // of its bucket; -1 when there is none.
    double percentileMicros(double fraction) const {
        const uint64_t total = samples();
        if (total == 0) return -1;
        const uint64_t rank = uint64_t(fraction * double(total - 1));
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += buckets_[i].load(std::memory_order_relaxed);
            if (seen > rank) return bucketMiddleMicros(i);
        }
        return -1;
    }

private:
    static constexpr int64_t kFineBucketNs = 100;
    static constexpr int64_t kCoarseBucketNs = 10000;
    static constexpr int64_t kFineRangeNs = 10000000;
    static constexpr int64_t kRangeNs = 10000000000;
    static constexpr size_t kFineBuckets = kFineRangeNs / kFineBucketNs;
    static constexpr size_t kBuckets = kFineBuckets + (kRangeNs - kFineRangeNs) / kCoarseBucketNs;

    static size_t bucketOf(int64_t delayNs) {
        if (delayNs < kFineRangeNs) return size_t(std::max<int64_t>(delayNs, 0) / kFineBucketNs);
        return std::min(kFineBuckets + size_t((delayNs - kFineRangeNs) / kCoarseBucketNs), kBuckets - 1);
    }

    static double bucketMiddleMicros(size_t bucket) {
        if (bucket < kFineBuckets) return (double(bucket) + 0.5) * kFineBucketNs / 1000.0;
        return (double(kFineRangeNs) + (double(bucket - kFineBuckets) + 0.5) * kCoarseBucketNs) / 1000.0;
    }

    std::atomic<uint32_t> buckets_[kBuckets]{};
};

}  // namespace bench
