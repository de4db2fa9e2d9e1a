#include "media/ReorderingBuffer.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr unsigned kSlots = 8;
constexpr unsigned kSlotSize = 64;
constexpr unsigned kSpares = 2;
constexpr unsigned kBuffers = kSlots + 1 + kSpares;  // one more for a restart candidate
constexpr int64_t kThreshold = 100000;

// Every byte of a packet's buffer is a function of its sequence number, so that a buffer handed
// out twice, or two that overlap, spoil the bytes of a packet that is still held.
uint8_t patternByte(uint16_t seq, unsigned i) {
    return uint8_t(seq * 7 + i);
}

// Drives the buffer as its RTP source does: a packet read into a taken buffer, filed, room made
// while it does not fit (the consumer, when there is one, first takes what is ready), and what is
// ready taken after each arrival.
class Receiver {
public:
    Receiver() { buffer.setThresholdMicros(kThreshold); }

    ReorderingBuffer buffer{kSlots, kSlotSize, kSpares};
    bool consumer = true;
    std::vector<uint16_t> delivered;

    // One letter per call of file: S stored, D duplicate, L late, N no room.
    std::string arrive(uint16_t seq, int64_t atMicros = 0) {
        ReceivedRTPPacket packet = fill(buffer.takeBuffer(), seq, atMicros);
        std::string filings;
        for (;;) {
            ReorderingBuffer::Filing filing = buffer.file(packet);
            filings += letter(filing);
            if (filing != ReorderingBuffer::Filing::kNoRoom) break;
            if (consumer) drain(atMicros);
            buffer.makeRoomFor(seq);
        }
        if (consumer) drain(atMicros);
        return filings;
    }

    void drain(int64_t nowMicros) {
        while (ReceivedRTPPacket* packet = buffer.head(nowMicros)) {
            uint16_t seq = packet->sequenceNumber();
            EXPECT_TRUE(holdsPattern(*packet)) << "the buffer of " << seq << " was overwritten";
            delivered.push_back(seq);
            buffer.releaseHead();
        }
    }

    static ReceivedRTPPacket fill(unsigned char* data, uint16_t seq, int64_t atMicros) {
        for (unsigned i = 0; i < kSlotSize; ++i) data[i] = patternByte(seq, i);
        ReceivedRTPPacket packet;
        packet.data = data;
        packet.header.sequenceNumber = seq;
        packet.header.payloadOffset = 0;
        packet.header.payloadSize = kSlotSize;
        packet.arrivalMicros = atMicros;
        return packet;
    }

    static bool holdsPattern(const ReceivedRTPPacket& packet) {
        for (unsigned i = 0; i < kSlotSize; ++i) {
            if (packet.payload()[i] != patternByte(packet.sequenceNumber(), i)) return false;
        }
        return true;
    }

private:
    static char letter(ReorderingBuffer::Filing filing) {
        switch (filing) {
            case ReorderingBuffer::Filing::kStored:
                return 'S';
            case ReorderingBuffer::Filing::kDuplicate:
                return 'D';
            case ReorderingBuffer::Filing::kLate:
                return 'L';
            case ReorderingBuffer::Filing::kNoRoom:
                return 'N';
        }
        return '?';
    }
};

struct OrderCase {
    const char* name;
    std::vector<uint16_t> arrivals;  // all at one instant: no gap waits out the threshold
    std::string filings;             // per arrival, separated by blanks
    std::vector<uint16_t> delivered;
    bool consumer = true;  // without one, everything is taken after the last arrival
};

std::ostream& operator<<(std::ostream& os, const OrderCase& c) {
    return os << c.name;
}

const OrderCase kOrderCases[] = {
    {"InOrder", {1, 2, 3}, "S S S", {1, 2, 3}},
    {"SwappedPair", {1, 3, 2, 4}, "S S S S", {1, 2, 3, 4}},
    {"WholeWindowReversed", {1, 9, 8, 7, 6, 5, 4, 3, 2}, "S S S S S S S S S", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"DuplicateOfAHeldPacket", {1, 3, 3, 2}, "S S D S", {1, 2, 3}},
    {"DuplicateOfAReleasedPacket", {1, 2, 2}, "S S L", {1, 2}},
    {"OlderThanTheFirst", {5, 6, 4}, "S S L", {5, 6}},
    {"AWindowBehindIsStillLate", {20, 13, 14}, "S L L", {20}},
    {"WrapAt65535", {65534, 0, 65535, 1}, "S S S S", {65534, 65535, 0, 1}},
    {"WindowAcrossTheWrap",
     {65533, 3, 2, 1, 0, 65535, 65534},
     "S S S S S S S",
     {65533, 65534, 65535, 0, 1, 2, 3}},
    {"GapHoldsBackWhatFollows", {1, 3, 4}, "S S S", {1}},
    {"BeyondTheWindowTheGapIsGivenUp",
     {1, 3, 4, 5, 6, 7, 8, 9, 10},
     "S S S S S S S S NS",
     {1, 3, 4, 5, 6, 7, 8, 9, 10}},
    // The gap goes, then the held packet; the empty buffer moves to the newcomer, so what lies
    // between is late.
    {"FarAheadGivesUpGapAndHeldPackets", {1, 3, 20000, 19999, 20001}, "S S NNS L S", {1, 3, 20000, 20001}},
    {"WithoutAConsumerTheOldestIsDropped",
     {1, 2, 3, 4, 5, 6, 7, 8, 9},
     "S S S S S S S S NS",
     {2, 3, 4, 5, 6, 7, 8, 9},
     false},
    // Two in a row far behind: the sender started a new sequence.
    {"RestartedSequence", {30000, 30001, 100, 101, 102}, "S S L S S", {30000, 30001, 100, 101, 102}},
    // Both must lie more than a window behind.
    {"MoreThanAWindowBehindCanRestart", {20, 11, 12}, "S L S", {20, 11, 12}},
    {"SecondWithinAWindowIsOnlyLate", {20, 12, 13}, "S L L", {20}},
    {"RestartDropsWhatWasHeld", {1, 3, 40000, 40001}, "S S L S", {1, 40000, 40001}},
    {"RestartAcrossTheWrap", {30000, 65535, 0}, "S L S", {30000, 65535, 0}},
    {"SingleStragglerFarBehindIsDropped", {30000, 100, 30001}, "S L S", {30000, 30001}},
    {"StoredPacketBreaksTheRun", {30000, 100, 30001, 101}, "S L S L", {30000, 30001}},
    {"LaterStragglerReplacesTheCandidate", {30000, 100, 200, 201}, "S L L S", {30000, 200, 201}},
};

class ReorderingBufferOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ReorderingBufferOrder, FilesAndReleasesInSequence) {
    const OrderCase& c = GetParam();
    Receiver receiver;
    receiver.consumer = c.consumer;
    std::string filings;
    for (uint16_t seq : c.arrivals) {
        if (!filings.empty()) filings += ' ';
        filings += receiver.arrive(seq);
    }
    receiver.drain(0);
    EXPECT_EQ(filings, c.filings);
    EXPECT_EQ(receiver.delivered, c.delivered);
}

INSTANTIATE_TEST_SUITE_P(ReorderingBuffer, ReorderingBufferOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Gaps in time ----

TEST(ReorderingBuffer, GapWaitsOutTheThresholdFromTheEarliestPacketBehindIt) {
    Receiver receiver;
    receiver.arrive(1, 0);
    receiver.arrive(4, 10000);  // 2 and 3 missing; 4 arrived first
    receiver.arrive(3, 30000);
    int64_t deadline = 0;
    ASSERT_TRUE(receiver.buffer.gapDeadline(deadline));
    EXPECT_EQ(deadline, 10000 + kThreshold);
    receiver.drain(10000 + kThreshold - 1);
    EXPECT_EQ(receiver.delivered, (std::vector<uint16_t>{1}));
    receiver.drain(10000 + kThreshold);
    EXPECT_EQ(receiver.delivered, (std::vector<uint16_t>{1, 3, 4}));
    EXPECT_FALSE(receiver.buffer.gapDeadline(deadline));
    // The given-up packet is late now.
    EXPECT_EQ(receiver.arrive(2, 200000), "L");
}

TEST(ReorderingBuffer, EachGapWaitsForThePacketsBehindIt) {
    Receiver receiver;
    receiver.arrive(1, 0);
    receiver.arrive(3, 0);
    receiver.arrive(5, 50000);
    receiver.drain(kThreshold);
    EXPECT_EQ(receiver.delivered, (std::vector<uint16_t>{1, 3}));
    int64_t deadline = 0;
    ASSERT_TRUE(receiver.buffer.gapDeadline(deadline));
    EXPECT_EQ(deadline, 50000 + kThreshold);
    receiver.drain(50000 + kThreshold);
    EXPECT_EQ(receiver.delivered, (std::vector<uint16_t>{1, 3, 5}));
}

// Arrival stamps come from the time of day, which may step back: the earliest still counts.
TEST(ReorderingBuffer, EarliestArrivalCountsEvenWhenStampedOutOfOrder) {
    Receiver receiver;
    receiver.arrive(1, 0);
    receiver.arrive(3, 50000);
    int64_t deadline = 0;
    ASSERT_TRUE(receiver.buffer.gapDeadline(deadline));
    EXPECT_EQ(deadline, 50000 + kThreshold);
    receiver.arrive(4, 20000);
    ASSERT_TRUE(receiver.buffer.gapDeadline(deadline));
    EXPECT_EQ(deadline, 20000 + kThreshold);
    receiver.drain(20000 + kThreshold);
    EXPECT_EQ(receiver.delivered, (std::vector<uint16_t>{1, 3, 4}));
}

TEST(ReorderingBuffer, MissingPacketArrivingInTimeFillsTheGap) {
    Receiver receiver;
    receiver.arrive(1, 0);
    receiver.arrive(3, 0);
    receiver.arrive(2, kThreshold - 1);
    EXPECT_EQ(receiver.delivered, (std::vector<uint16_t>{1, 2, 3}));
    int64_t deadline = 0;
    EXPECT_FALSE(receiver.buffer.gapDeadline(deadline));
}

TEST(ReorderingBuffer, NoDeadlineWithoutAGapWithPacketsBehindIt) {
    Receiver receiver;
    int64_t deadline = 0;
    EXPECT_FALSE(receiver.buffer.gapDeadline(deadline));
    receiver.consumer = false;
    receiver.arrive(1, 0);  // held at the head, but not behind a gap
    EXPECT_FALSE(receiver.buffer.gapDeadline(deadline));
}

TEST(ReorderingBuffer, ThresholdOfZeroGivesUpGapsAtOnce) {
    Receiver receiver;
    receiver.buffer.setThresholdMicros(0);
    receiver.arrive(1, 0);
    receiver.arrive(3, 0);
    receiver.arrive(6, 0);
    EXPECT_EQ(receiver.delivered, (std::vector<uint16_t>{1, 3, 6}));
}

// ---- The pool ----

TEST(ReorderingBuffer, StreamInOrderKeepsReusingOneBuffer) {
    Receiver receiver;
    std::set<unsigned char*> used;
    // Past the wrap of the sequence numbers.
    for (unsigned i = 0; i < 70000; ++i) {
        uint16_t seq = uint16_t(60000 + i);
        unsigned char* data = receiver.buffer.takeBuffer();
        used.insert(data);
        ASSERT_EQ(receiver.buffer.file(Receiver::fill(data, seq, 0)), ReorderingBuffer::Filing::kStored);
        receiver.drain(0);
    }
    EXPECT_EQ(used.size(), 1u);
    EXPECT_EQ(receiver.delivered.size(), 70000u);
    EXPECT_EQ(receiver.delivered.back(), uint16_t(60000 + 69999));
}

TEST(ReorderingBuffer, BatchesKeepReusingTheirBuffers) {
    Receiver receiver;
    std::set<unsigned char*> used;
    uint16_t seq = 0;
    for (unsigned round = 0; round < 1000; ++round) {
        unsigned char* batch[kSpares];
        for (unsigned char*& data : batch) used.insert(data = receiver.buffer.takeBuffer());
        for (unsigned char* data : batch) receiver.buffer.file(Receiver::fill(data, seq++, 0));
        receiver.drain(0);
    }
    EXPECT_EQ(used.size(), size_t(kSpares));
    EXPECT_EQ(receiver.delivered.size(), 1000u * kSpares);
}

// Every path that refuses a packet or drops one must give its buffer back: round after round,
// the buffer is then brought to hold every buffer of its pool at once, which a single lost buffer
// would make impossible.
TEST(ReorderingBuffer, RefusedAndDroppedPacketsGoBackToThePool) {
    Receiver receiver;
    uint16_t base = 65000;  // wraps along the way
    receiver.arrive(base);
    for (unsigned round = 0; round < 4 * kBuffers; ++round) {
        SCOPED_TRACE(round);
        receiver.consumer = true;
        EXPECT_EQ(receiver.arrive(base), "L");
        EXPECT_EQ(receiver.arrive(uint16_t(base + 2)), "S");
        EXPECT_EQ(receiver.arrive(uint16_t(base + 2)), "D");
        EXPECT_EQ(receiver.arrive(uint16_t(base - 30000)), "L");  // a straggler, dropped by the next
        EXPECT_EQ(receiver.arrive(uint16_t(base + 1)), "S");

        // A full window, a restart candidate and every spare: the whole pool.
        receiver.consumer = false;
        std::set<unsigned char*> held;
        for (unsigned i = 0; i < kSlots; ++i) {
            uint16_t seq = uint16_t(base + 3 + i);
            unsigned char* data = receiver.buffer.takeBuffer();
            held.insert(data);
            ASSERT_EQ(receiver.buffer.file(Receiver::fill(data, seq, 0)), ReorderingBuffer::Filing::kStored);
        }
        unsigned char* candidate = receiver.buffer.takeBuffer();
        held.insert(candidate);
        ASSERT_EQ(receiver.buffer.file(Receiver::fill(candidate, uint16_t(base - 20000), 0)),
                  ReorderingBuffer::Filing::kLate);
        unsigned char* spares[kSpares];
        for (unsigned char*& data : spares) {
            data = receiver.buffer.takeBuffer();
            held.insert(data);
            Receiver::fill(data, 0xFFFF, 0);
        }
        ASSERT_EQ(held.size(), size_t(kBuffers));
        ASSERT_EQ(held.count(nullptr), 0u);
        for (unsigned char* data : spares) receiver.buffer.giveBack(data);

        // No room: the oldest is dropped, unread.
        size_t deliveredBefore = receiver.delivered.size();
        EXPECT_EQ(receiver.arrive(uint16_t(base + 3 + kSlots)), "NS");
        receiver.drain(0);
        ASSERT_EQ(receiver.delivered.size(), deliveredBefore + kSlots);
        EXPECT_EQ(receiver.delivered[deliveredBefore], uint16_t(base + 4));
        EXPECT_EQ(receiver.delivered.back(), uint16_t(base + 3 + kSlots));
        base = uint16_t(base + 3 + kSlots);
    }
}

// A restart gives back every buffer of the sequence it leaves.
TEST(ReorderingBuffer, RestartGivesBackWhatWasHeld) {
    Receiver receiver;
    receiver.consumer = false;
    uint16_t base = 100;
    for (unsigned round = 0; round < 4 * kBuffers; ++round) {
        SCOPED_TRACE(round);
        for (unsigned i = 0; i < kSlots; ++i) receiver.arrive(uint16_t(base + i));
        base = uint16_t(base + 40000);  // more than half the numbers ahead: behind
        ASSERT_EQ(receiver.arrive(base), "L");
        ASSERT_EQ(receiver.arrive(uint16_t(base + 1)), "S");
        base = uint16_t(base + 2);
        // The rest of the window; the first two of the new sequence are still held.
        for (unsigned i = 0; i + 2 < kSlots; ++i) receiver.arrive(uint16_t(base + i));
        receiver.drain(0);
        ASSERT_EQ(receiver.delivered.size(), size_t(kSlots));
        EXPECT_EQ(receiver.delivered.front(), uint16_t(base - 2));
        EXPECT_EQ(receiver.delivered.back(), uint16_t(base + kSlots - 3));
        receiver.delivered.clear();
        base = uint16_t(base + kSlots - 2);
    }
}

}  // namespace
