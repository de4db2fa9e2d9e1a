// An additive lagged Fibonacci generator, x[n] = x[n-31] + x[n-3] mod 2^32, with the top 31 bits
// as output: fast, a long period, and good enough for ports and sequence numbers. Session ids and
// anything else that must not be guessed use secureRandom32.
#include "core/Random.hh"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/SecureRandom.hh"

namespace {

constexpr int kLongLag = 31;
constexpr int kShortLag = 3;
// The first outputs still show the seed's structure; they are thrown away.
constexpr int kWarmUpDraws = 10 * kLongLag;

class AdditiveGenerator {
public:
    AdditiveGenerator() { seed(1); }

    void seed(uint32_t value) {
        // Each word of the state comes from a SplitMix64 step, so that every 32-bit seed gives
        // its own sequence; the full period of the additive generator needs one odd word.
        uint64_t mix = value;
        for (int i = 0; i < kLongLag; ++i) state_[i] = uint32_t(splitMix64(mix) >> 32);
        state_[0] |= 1u;
        longIndex_ = 0;
        shortIndex_ = kLongLag - kShortLag;
        for (int i = 0; i < kWarmUpDraws; ++i) next();
    }

    // x[n-31] sits at longIndex_ and x[n-3] at shortIndex_; the sum replaces x[n-31].
    uint32_t next() {
        uint32_t value = state_[longIndex_] + state_[shortIndex_];
        state_[longIndex_] = value;
        longIndex_ = (longIndex_ + 1) % kLongLag;
        shortIndex_ = (shortIndex_ + 1) % kLongLag;
        return value >> 1;
    }

private:
    static uint64_t splitMix64(uint64_t& state) {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }

    uint32_t state_[kLongLag];
    int longIndex_ = 0;
    int shortIndex_ = 0;
};

std::mutex generatorMutex;

AdditiveGenerator& generator() {
    static AdditiveGenerator instance;  // made on first use, whatever the order of static set-up
    return instance;
}

}  // namespace

void our_srandom(uint32_t seed) {
    std::lock_guard<std::mutex> lock(generatorMutex);
    generator().seed(seed);
}

long our_random() {
    std::lock_guard<std::mutex> lock(generatorMutex);
    return long(generator().next());
}

uint32_t our_random32() {
    // The high bits of an additive generator are its best; take 16 from each of two draws.
    uint32_t high = uint32_t(our_random()) >> 15;
    uint32_t low = uint32_t(our_random()) >> 15;
    return (high << 16) | low;
}

uint32_t secureRandom32() {
    uint32_t value = 0;
    if (platform::secureRandomBytes(&value, sizeof value)) return value;
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        std::fputs("secure random source failed; falling back to the pseudo-random generator\n", stderr);
    }
    return our_random32();
}
