// The reception statistics of every sender on one RTP source, for RTCP's reports.
#pragma once

#include <cstdint>
#include <memory>

#include "media/RTPReceptionStats.hh"

// The senders seen on one RTP source. A small fixed set: a track has one publisher, which may use
// a second SSRC for its own receiver reports.
class RTPReceptionStatsDB {
public:
    static constexpr unsigned kMaxSources = 8;

    // The stats of ssrc, made on first use; null when the table is full.
    RTPReceptionStats* lookupOrAdd(uint32_t ssrc);
    RTPReceptionStats* lookup(uint32_t ssrc) const;
    void reset();  // every source's reset()
    unsigned numActiveSourcesSinceLastReset() const;
    // Packets that every sender's sequence numbers say were sent and never arrived.
    uint64_t totalPacketsLost() const;

    unsigned size() const { return count_; }
    RTPReceptionStats* at(unsigned index) const { return sources_[index].get(); }

private:
    std::unique_ptr<RTPReceptionStats> sources_[kMaxSources];
    unsigned count_ = 0;
};
