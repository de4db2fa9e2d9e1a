#include "media/ReorderingBuffer.hh"

#include <algorithm>
#include <utility>

ReorderingBuffer::ReorderingBuffer(unsigned slotCount, unsigned slotSize)
    : slotCount_(slotCount),
      slotSize_(slotSize),
      storage_(new unsigned char[size_t(slotCount + 2) * slotSize]),
      slots_(new Slot[slotCount]),
      spare_(storage_.get() + size_t(slotCount) * slotSize) {
    for (unsigned i = 0; i < slotCount; ++i) slots_[i].packet.data = storage_.get() + size_t(i) * slotSize;
    restartCandidate_.data = storage_.get() + size_t(slotCount + 1) * slotSize;
}

ReorderingBuffer::Filing ReorderingBuffer::file(const ReceivedRTPPacket& packet) {
    uint16_t seq = packet.sequenceNumber();
    if (!started_) {
        started_ = true;
        head_ = seq;
    }
    uint16_t ahead = uint16_t(seq - head_);
    if (ahead < slotCount_) {
        if (slotOf(seq).present) return Filing::kDuplicate;
        store(packet, spare_);
        return Filing::kStored;
    }
    if (ahead < 0x8000) return Filing::kNoRoom;

    uint16_t behind = uint16_t(head_ - seq);
    if (behind <= slotCount_) return Filing::kLate;
    // Far behind: a late straggler, or a sender that started a new sequence. Two in a row decide.
    if (haveRestartCandidate_ && seq == uint16_t(restartCandidate_.sequenceNumber() + 1)) {
        haveRestartCandidate_ = false;
        clear();
        head_ = restartCandidate_.sequenceNumber();
        ReceivedRTPPacket candidate = restartCandidate_;
        store(candidate, candidate.data);
        restartCandidate_.data = candidate.data;
        store(packet, spare_);
        return Filing::kStored;
    }
    unsigned char* candidateBuffer = restartCandidate_.data;
    restartCandidate_ = packet;
    restartCandidate_.data = spare_;
    spare_ = candidateBuffer;
    haveRestartCandidate_ = true;
    return Filing::kLate;
}

void ReorderingBuffer::store(const ReceivedRTPPacket& packet, unsigned char*& buffer) {
    Slot& slot = slotOf(packet.sequenceNumber());
    unsigned char* freeBuffer = slot.packet.data;
    slot.packet = packet;
    slot.packet.data = buffer;
    slot.present = true;
    buffer = freeBuffer;
    ++count_;
    haveRestartCandidate_ = false;
    if (gapStartKnown_) gapStart_ = std::min(gapStart_, packet.arrivalMicros);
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
        if (nowMicros < gapStart() + thresholdMicros_) return nullptr;
        while (!slotOf(head_).present) advanceHead();
    }
    return &slotOf(head_).packet;
}

void ReorderingBuffer::releaseHead() {
    Slot& slot = slotOf(head_);
    if (!slot.present) return;
    slot.present = false;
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
    gapStartKnown_ = false;
}

void ReorderingBuffer::clear() {
    for (unsigned i = 0; i < slotCount_; ++i) slots_[i].present = false;
    count_ = 0;
    gapStartKnown_ = false;
}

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
