// The packets of one RTP source between arrival and depacketization, in sequence order: a window
// of sequence numbers over a fixed pool of buffers. A packet is read into a buffer taken from the
// pool and filed by pointer, never copied. Freed buffers are taken again newest first, so that a
// stream in order keeps reusing the few buffers that are warm in the cache. A missing packet holds
// back the ones behind it until the threshold has passed since the first of them arrived; a packet
// beyond the window makes room by giving up the oldest gap.
#pragma once

#include <cstdint>
#include <memory>

#include "core/TimeOfDay.hh"
#include "media/RTPPacketHeader.hh"

struct ReceivedRTPPacket {
    unsigned char* data = nullptr;  // the whole datagram
    RTPPacketHeader header;
    int64_t arrivalMicros = 0;
    TimeOfDay presentationTime{0, 0};
    bool hasBeenSyncedUsingRTCP = false;

    const uint8_t* payload() const { return data + header.payloadOffset; }
    unsigned payloadSize() const { return header.payloadSize; }
    uint16_t sequenceNumber() const { return header.sequenceNumber; }
};

class ReorderingBuffer {
public:
    enum class Filing {
        kStored,
        kDuplicate,
        kLate,    // at or behind the last sequence number released
        kNoRoom,  // beyond the window: room must be made first (makeRoomFor)
    };

    // slotCount is a power of two that divides 65536; every buffer holds slotSize bytes. Besides
    // one buffer per slot there are spareBuffers more, so that that many can always be taken.
    ReorderingBuffer(unsigned slotCount, unsigned slotSize, unsigned spareBuffers);
    ReorderingBuffer(const ReorderingBuffer&) = delete;
    ReorderingBuffer& operator=(const ReorderingBuffer&) = delete;

    unsigned slotSize() const { return slotSize_; }
    void setThresholdMicros(int64_t threshold) { thresholdMicros_ = threshold; }

    // A free buffer for the next packet; at most spareBuffers may be held at once. Each goes back
    // by file or giveBack.
    unsigned char* takeBuffer() {
        if (warmest_ == nullptr) return free_[--freeCount_];
        unsigned char* buffer = warmest_;
        warmest_ = nullptr;
        return buffer;
    }
    void giveBack(unsigned char* buffer) {
        if (warmest_ != nullptr) free_[freeCount_++] = warmest_;
        warmest_ = buffer;
    }

    // Files the packet whose bytes are in packet.data, a taken buffer, under its sequence number;
    // the buffer is then the pool's again, except on kNoRoom. Two packets in a row far behind the
    // window are taken as a restarted sequence: the buffer then starts over from the first of them.
    Filing file(const ReceivedRTPPacket& packet);
    bool isEmpty() const { return count_ == 0; }
    // Whether a packet with seq would be the head with nothing behind it, so that it may be used
    // where it lies, without filing; skip then moves the head past it as if it had been filed
    // and released.
    bool isNext(uint16_t seq) const { return count_ == 0 && (!started_ || seq == head_); }
    void skip(uint16_t seq);
    // Gives up the oldest gap toward fitting seq in the window: skips the missing packets at the
    // head (they count as lost), or, when the head is there, drops it (nobody has taken it); an
    // empty buffer moves to seq.
    void makeRoomFor(uint16_t seq);

    // The packet at the head, when it may go at nowMicros: it is there, or the gap before it has
    // waited out the threshold (the gap is then skipped). Null otherwise.
    ReceivedRTPPacket* head(int64_t nowMicros);
    // Frees the head's buffer; the next sequence number becomes the head.
    void releaseHead();
    // When the gap at the head runs out; false when there is no gap with packets behind it.
    bool gapDeadline(int64_t& deadlineMicros);

private:
    struct Slot {
        ReceivedRTPPacket packet;
        bool present = false;
    };

    Slot& slotOf(uint16_t seq) { return slots_[seq & (slotCount_ - 1)]; }
    void store(const ReceivedRTPPacket& packet);
    void dropRestartCandidate();
    void advanceHead();
    void clear();
    // The earliest arrival among the packets held behind the gap at the head.
    int64_t gapStart();

    unsigned slotCount_;
    unsigned slotSize_;
    int64_t thresholdMicros_ = 100000;
    std::unique_ptr<unsigned char[]> storage_;
    std::unique_ptr<Slot[]> slots_;
    // The free buffers, freed most recently last; the very last is kept out of the array, so that
    // a stream in order, which takes and frees one buffer per packet, never touches it.
    unsigned char* warmest_ = nullptr;
    std::unique_ptr<unsigned char*[]> free_;
    unsigned freeCount_ = 0;
    bool started_ = false;
    uint16_t head_ = 0;
    unsigned count_ = 0;
    bool gapStartKnown_ = false;
    int64_t gapStart_ = 0;
    // The last packet seen far behind the window, in a buffer taken from the pool.
    bool haveRestartCandidate_ = false;
    ReceivedRTPPacket restartCandidate_;
};
