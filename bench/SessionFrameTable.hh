// Frames delivered per session id, for a host's frame callback: an open-addressing table filled at
// session start, so that counting a frame neither allocates nor locks. Only the server's loop
// thread writes it (every callback runs there); others may read it. Kept small (8-byte entries,
// room for twice the most sessions a bench can make), since its cost counts as the server's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace bench {

class SessionFrameTable {
public:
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

    void clear() {
        for (Entry& entry : entries_) {
            entry.sessionId.store(0, std::memory_order_relaxed);
            entry.frames.store(0, std::memory_order_relaxed);
        }
    }

private:
    static constexpr size_t kSlots = 1 << 15;

    struct Entry {
        std::atomic<uint32_t> sessionId{0};
        std::atomic<uint32_t> frames{0};
    };

    Entry* find(uint32_t sessionId, bool insert) {
        if (sessionId == 0) return nullptr;  // 0 marks a free slot and is never a session id
        size_t slot = (sessionId * 2654435761u) >> 17;
        for (size_t probe = 0; probe < kSlots; ++probe, ++slot) {
            Entry& entry = entries_[slot % kSlots];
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

    Entry entries_[kSlots];
};

}  // namespace bench
