/*
 * Turns packets that arrive out of order into a run of rising sequence numbers. file puts each
 * into the slot its number selects, head offers the one whose turn it is, and releaseHead frees it
 * and steps on. On kNoRoom the caller still holds the buffer and repeats makeRoomFor and file
 * until the packet fits. A buffer must come back to the pool exactly once, since giveBack does not
 * check for repeats.
 */
#include "media/ReorderingBuffer.hh"

#include <algorithm>
#include <utility>

ReorderingBuffer::ReorderingBuffer(unsigned slotCount, unsigned slotSize, unsigned spareBuffers)
    : slotCount_(slotCount), slotSize_(slotSize) {
    // One more for a restart candidate. The storage stays untouched, and so unbacked by memory,
    // until a burst of reordering or loss reaches deep into it.
    const unsigned bufferCount = slotCount + 1 + spareBuffers;
    storage_.reset(new unsigned char[size_t(bufferCount) * slotSize]);
    slots_.reset(new Slot[slotCount]);
    free_.reset(new unsigned char*[bufferCount]);
    // Given back from last to first, so the lowest buffer is taken first and use spreads upward
    // from there.
    for (unsigned i = bufferCount; i > 0; --i) giveBack(storage_.get() + size_t(i - 1) * slotSize);
}

ReorderingBuffer::Filing ReorderingBuffer::file(const ReceivedRTPPacket& packet) {
    uint16_t seq = packet.sequenceNumber();
    if (!started_) {
        started_ = true;
        head_ = seq;
    }
    // The 16-bit difference survives wraparound: with head_ at 65534, sequence number 1 is 3
    // ahead.
    uint16_t ahead = uint16_t(seq - head_);
    if (ahead < slotCount_) {
        if (slotOf(seq).present) {
            giveBack(packet.data);
            return Filing::kDuplicate;
        }
        store(packet);
        return Filing::kStored;
    }
    if (ahead < 0x8000) return Filing::kNoRoom;

    uint16_t behind = uint16_t(head_ - seq);
    if (behind <= slotCount_) {
        giveBack(packet.data);
        return Filing::kLate;
    }
    // Far behind: a late straggler, or a sender that started a new sequence. Two in a row decide.
    if (haveRestartCandidate_ && seq == uint16_t(restartCandidate_.sequenceNumber() + 1)) {
        // Cleared before store, which would otherwise drop the candidate and free the buffer that
        // its slot has just taken over.
        haveRestartCandidate_ = false;
        clear();
        head_ = restartCandidate_.sequenceNumber();
        store(restartCandidate_);
        store(packet);
        return Filing::kStored;
    }
    dropRestartCandidate();
    restartCandidate_ = packet;
    haveRestartCandidate_ = true;
    return Filing::kLate;
}

void ReorderingBuffer::skip(uint16_t seq) {
    started_ = true;
    head_ = uint16_t(seq + 1);
    gapStartKnown_ = false;
    dropRestartCandidate();
}

void ReorderingBuffer::store(const ReceivedRTPPacket& packet) {
    Slot& slot = slotOf(packet.sequenceNumber());
    slot.packet = packet;
    slot.present = true;
    ++count_;
    dropRestartCandidate();
    // An unknown gap start may stay unknown here, because gapStart() scans the slots when it is
    // next asked.
    if (gapStartKnown_) gapStart_ = std::min(gapStart_, packet.arrivalMicros);
}

void ReorderingBuffer::dropRestartCandidate() {
    if (!haveRestartCandidate_) return;
    haveRestartCandidate_ = false;
    giveBack(restartCandidate_.data);
}

void ReorderingBuffer::makeRoomFor(uint16_t seq) {
    if (count_ == 0) {
        head_ = seq;
        gapStartKnown_ = false;
        return;
    }
    if (slotOf(head_).present) {
        releaseHead();
        return;
    }
    while (!slotOf(head_).present) advanceHead();
}

ReceivedRTPPacket* ReorderingBuffer::head(int64_t nowMicros) {
    if (count_ == 0) return nullptr;
    if (!slotOf(head_).present) {
        // With a threshold of 100000 and the earliest held arrival at 5000000, the gap is skipped
        // from 5100000 on. The loop ends because count_ is not zero, so some slot is present.
        if (nowMicros < gapStart() + thresholdMicros_) return nullptr;
        while (!slotOf(head_).present) advanceHead();
    }
    return &slotOf(head_).packet;
}

void ReorderingBuffer::releaseHead() {
    Slot& slot = slotOf(head_);
    if (!slot.present) return;
    slot.present = false;
    giveBack(slot.packet.data);
    --count_;
    advanceHead();
}

bool ReorderingBuffer::gapDeadline(int64_t& deadlineMicros) {
    if (count_ == 0 || slotOf(head_).present) return false;
    deadlineMicros = gapStart() + thresholdMicros_;
    return true;
}

void ReorderingBuffer::advanceHead() {
    ++head_;
    // The next gap may have other packets behind it, so its start has to be worked out afresh.
    gapStartKnown_ = false;
}

void ReorderingBuffer::clear() {
    for (unsigned i = 0; i < slotCount_; ++i) {
        if (!slots_[i].present) continue;
        slots_[i].present = false;
        giveBack(slots_[i].packet.data);
    }
    count_ = 0;
    gapStartKnown_ = false;
}

// Callers check count_ first: with nothing held the result would be INT64_MAX, and adding the
// threshold would overflow.
int64_t ReorderingBuffer::gapStart() {
    if (!gapStartKnown_) {
        gapStart_ = INT64_MAX;
        for (unsigned i = 0; i < slotCount_; ++i) {
            if (slots_[i].present) gapStart_ = std::min(gapStart_, slots_[i].packet.arrivalMicros);
        }
        gapStartKnown_ = true;
    }
    return gapStart_;
}
