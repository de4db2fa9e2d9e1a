// Frames delivered per session id, for a host's frame callback: an open-addressing table filled at
// session start, so that counting a frame neither allocates nor locks. Only the server's loop
// thread writes it (every callback runs there); others may read it. Kept small (8-byte entries,
// sized to the sessions expected), since its cost counts as the server's: session ids are random,
// so every frame lands on a line of its own, and a table larger than needed spreads them over
// more of the cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace bench {

class SessionFrameTable {
public:
    explicit SessionFrameTable(size_t sessions = kDefaultSessions) { reset(sessions); }

    // Empties the table and sizes it for this many sessions. Not while the server runs.
    void reset(size_t sessions) {
        shift_ = 31;
        while (shift_ > 1 && (size_t(1) << (32 - shift_)) < kSlotsPerSession * sessions) --shift_;
        slots_ = size_t(1) << (32 - shift_);
        entries_ = std::make_unique<Entry[]>(slots_);
    }

    void add(uint32_t sessionId) { find(sessionId, true); }

    // False for a session that was never added.
    bool countFrame(uint32_t sessionId) {
        Entry* entry = find(sessionId, false);
        if (entry == nullptr) return false;
        entry->frames.store(entry->frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return true;
    }

    uint32_t frames(uint32_t sessionId) {
        const Entry* entry = find(sessionId, false);
        return entry ? entry->frames.load(std::memory_order_relaxed) : 0;
    }

private:
    static constexpr size_t kDefaultSessions = 1 << 13;
    static constexpr size_t kSlotsPerSession = 4;

    struct Entry {
        std::atomic<uint32_t> sessionId{0};
        std::atomic<uint32_t> frames{0};
    };

    Entry* find(uint32_t sessionId, bool insert) {
        if (sessionId == 0) return nullptr;  // 0 marks a free slot and is never a session id
        size_t slot = uint32_t(sessionId * 2654435761u) >> shift_;
        for (size_t probe = 0; probe < slots_; ++probe, ++slot) {
            Entry& entry = entries_[slot & (slots_ - 1)];
            const uint32_t held = entry.sessionId.load(std::memory_order_relaxed);
            if (held == sessionId) return &entry;
            if (held == 0) {
                if (!insert) return nullptr;
                entry.sessionId.store(sessionId, std::memory_order_relaxed);
                return &entry;
            }
        }
        return nullptr;
    }

    std::unique_ptr<Entry[]> entries_;
    size_t slots_ = 0;
    unsigned shift_ = 31;
};

}  // namespace bench
