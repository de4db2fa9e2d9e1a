/*
 * Keeps one statistics object per SSRC in a fixed table filled from the front, so that the first
 * count_ slots are the ones in use.
 */
#include "media/RTPReceptionStatsDB.hh"

RTPReceptionStats* RTPReceptionStatsDB::lookupOrAdd(uint32_t ssrc) {
    RTPReceptionStats* known = lookup(ssrc);
    // Once the table is full, a new sender gets null while known ones are still found, so callers
    // must check the result.
    if (known != nullptr || count_ == kMaxSources) return known;
    sources_[count_] = std::make_unique<RTPReceptionStats>(ssrc);
    return sources_[count_++].get();
}

RTPReceptionStats* RTPReceptionStatsDB::lookup(uint32_t ssrc) const {
    for (unsigned i = 0; i < count_; ++i) {
        if (sources_[i]->SSRC() == ssrc) return sources_[i].get();
    }
    return nullptr;
}

void RTPReceptionStatsDB::reset() {
    for (unsigned i = 0; i < count_; ++i) sources_[i]->reset();
}

uint64_t RTPReceptionStatsDB::totalPacketsLost() const {
    uint64_t lost = 0;
    for (unsigned i = 0; i < count_; ++i) lost += sources_[i]->packetsLost();
    return lost;
}

unsigned RTPReceptionStatsDB::numActiveSourcesSinceLastReset() const {
    unsigned active = 0;
    for (unsigned i = 0; i < count_; ++i) {
        if (sources_[i]->numPacketsReceivedSinceLastReset() > 0) ++active;
    }
    return active;
}
