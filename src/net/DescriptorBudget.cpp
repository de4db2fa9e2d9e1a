/*
 * Admission is a comparison of one sum with the limit: the baseline of foreign descriptors, the
 * open sockets and the promised ones, plus what is asked for and what must stay free. Both admits
 * methods, and promise through admitsSockets, go through fits, which refuses only after a chance
 * to refresh the baseline. A promise raises the sum before its sockets exist; once they are open
 * they show up in openSocketCount too, so the promise has to be released or they count twice.
 */
#include "net/DescriptorBudget.hh"

#include <algorithm>

#include "net/SocketRoutines.hh"
#include "platform/Clock.hh"
#include "platform/Descriptors.hh"

namespace {

constexpr size_t kMinimumReserve = 16;
constexpr size_t kReserveDivisor = 20;  // 5 % of the limit
constexpr uint64_t kRecountIntervalMicros = 1000000;

size_t descriptorsNotOurs(size_t open) {
    const size_t ours = openSocketCount();
    // A failed listing gives open 0, and sockets may open between the two counts; the clamp keeps
    // the unsigned difference from wrapping.
    return open > ours ? open - ours : 0;
}

}  // namespace

DescriptorBudget& DescriptorBudget::forProcess() {
    static DescriptorBudget budget(platform::descriptorLimit(),
                                   descriptorsNotOurs(platform::openDescriptorCount()), true);
    return budget;
}

DescriptorBudget::DescriptorBudget(size_t limit, size_t baseline, bool recounts)
    : limit_(limit), reserve_(reserveFor(limit)), recounts_(recounts), baseline_(baseline) {}

size_t DescriptorBudget::reserveFor(size_t limit) {
    // A limit of 1024 gives 1024 / 20 = 51; below 340 the quotient is at most 16 and the floor
    // decides.
    return std::max(kMinimumReserve, limit / kReserveDivisor);
}

size_t DescriptorBudget::inUse() const {
    return baseline_.load(std::memory_order_relaxed) + openSocketCount() +
           promised_.load(std::memory_order_relaxed);
}

size_t DescriptorBudget::publishersThatFit() const {
    if (limit_ == 0) return SIZE_MAX;
    const size_t used = inUse() + reserve_;
    // With limit 1024, reserve 51 and 100 in use, (1024 - 151) / 5 gives 174 publishers. The
    // comparison comes first because the subtraction is unsigned.
    return used < limit_ ? (limit_ - used) / kDescriptorsPerPublisher : 0;
}

bool DescriptorBudget::fits(size_t count, size_t kept) {
    if (limit_ == 0) return true;
    if (inUse() + count + kept <= limit_) return true;
    recountBaseline();
    return inUse() + count + kept <= limit_;
}

bool DescriptorBudget::admitsConnection() {
    return fits(1, reserve_ / 2);
}

bool DescriptorBudget::admitsSockets(unsigned count) {
    return fits(count, reserve_);
}

bool DescriptorBudget::promise(unsigned count) {
    if (!admitsSockets(count)) return false;
    promised_.fetch_add(count, std::memory_order_relaxed);
    return true;
}

void DescriptorBudget::release(unsigned count) {
    size_t held = promised_.load(std::memory_order_relaxed);
    // Releasing more than is held ends at 0 instead of wrapping. A failed exchange reloads held,
    // so the clamp is worked out again from the new value.
    while (!promised_.compare_exchange_weak(held, held - std::min<size_t>(held, count),
                                            std::memory_order_relaxed)) {
    }
}

void DescriptorBudget::recountBaseline() {
    if (!recounts_) return;
    const uint64_t now = platform::monotonicMicros();
    uint64_t last = lastRecountMicros_.load(std::memory_order_relaxed);
    if (now - last < kRecountIntervalMicros && last != 0) return;
    // When several threads find the recount due, the one that wins this exchange does it and the
    // others go on with the stored baseline.
    if (!lastRecountMicros_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    // Where descriptors cannot be listed the count is 0: the old baseline stays.
    const size_t open = platform::openDescriptorCount();
    if (open != 0) baseline_.store(descriptorsNotOurs(open), std::memory_order_relaxed);
}
