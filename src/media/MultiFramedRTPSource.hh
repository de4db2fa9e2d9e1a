// The receive path shared by the RTP depacketizers: reads a bounded batch of packets per
// readiness straight into a fixed pool, checks their RTP headers, feeds the reception statistics,
// puts them back in sequence order, and hands them one by one to the depacketizer, which
// assembles frames directly in the consumer's buffer (the one copy of the payload).
#pragma once

#include <cstdint>

#include "media/RTPSource.hh"
#include "media/ReorderingBuffer.hh"

class MultiFramedRTPSource : public RTPSource {
public:
    static constexpr unsigned kPoolSlots = 512;
    // Room for a full-size Ethernet datagram and the read reserve of the socket layer.
    static constexpr unsigned kSlotSize = 2048;
    static constexpr unsigned kMaxPacketsPerRead = 64;
    // Datagrams taken by one system call.
    static constexpr unsigned kDatagramBatch = 32;
    static constexpr unsigned kDefaultReorderingThresholdMicros = 100000;
    // The lines of the consumer's buffer loaded ahead of a read; the hardware follows on from there.
    static constexpr unsigned kPrefetchedFrameLines = 4;
    // The sender's statistics, all of which a packet updates.
    static constexpr unsigned kPrefetchedStatsLines = (sizeof(RTPReceptionStats) + 63) / 64;

    void setPacketReorderingThresholdTime(unsigned microseconds) override;
    void releaseHeldPackets() override;

    // Takes one RTP packet as if it had just been read from the network at arrivalTime, for
    // callers that have no socket (tests, fuzzing). The bytes are copied into the pool, which
    // the network path reads into directly; a packet larger than a pool slot is dropped.
    void handleIncomingPacket(const unsigned char* bytes, unsigned size, TimeOfDay arrivalTime = timeOfDay());

protected:
    MultiFramedRTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                         unsigned timestampFrequency);
    ~MultiFramedRTPSource() override;

    // The depacketizer: takes the next piece of packet's payload from offset and advances offset
    // past it; setting offset to the payload size ends the packet (also the way to drop the rest
    // of a malformed one). Answers true when the piece completed a frame begun with beginFrame.
    // Packets come in sequence order; when packets were lost before this one, the frame in
    // progress has already been abandoned.
    virtual bool processPayload(const ReceivedRTPPacket& packet, unsigned& offset) = 0;

    // Frame assembly in the consumer's buffer. A frame larger than the buffer keeps its first
    // bytes and counts the rest as truncated.
    void beginFrame(const ReceivedRTPPacket& packet, int64_t timestampOffsetTicks = 0);
    void appendToFrame(const uint8_t* bytes, unsigned size);
    // A frame that lies whole in packet, at bytes: begun and handed on where it lies, uncopied.
    void takeWholeFrame(const ReceivedRTPPacket& packet, const uint8_t* bytes, unsigned size,
                        int64_t timestampOffsetTicks = 0);
    void abandonFrame() { frameInProgress_ = false; }
    bool frameInProgress() const { return frameInProgress_; }
    unsigned frameBytesSoFar() const { return fFrameSize + fNumTruncatedBytes; }

private:
    void doGetNextFrame() override;
    void doStopGettingFrames() override;

    static void networkReadHandler(void* source, int conditionMask);
    static void networkDatagramHandler(void* source, platform::ReceivedDatagram& datagram);
    static void prefetchForDatagram(void* source);
    void readFromNetwork();
    void readDatagrams();
    // Starts loading what depacketizing a packet touches beyond the source: the sender's
    // statistics, the consumer, and where the frame goes on. Forced inline: a call to a function
    // that only prefetches counts as free of effects and is dropped.
    __attribute__((always_inline)) inline void prefetchDeliveryState();
    // One packet from the QUIC peer, or one interleaved frame (or the part of it that is there).
    void readSinglePacket();
    // The packet of size bytes in buffer, which stays the caller's: a packet that must wait for
    // the consumer or for the ones before it is copied into the pool.
    void acceptPacket(unsigned char* buffer, unsigned size, TimeOfDay arrivalTime);
    // Depacketizes a packet next in sequence where it lies; false when the consumer stopped
    // asking before the packet's end, so that the rest must wait in the pool.
    bool deliverInPlace(const ReceivedRTPPacket& packet);
    void fileCopy(ReceivedRTPPacket packet, unsigned size);
    void fileInSequence(const ReceivedRTPPacket& packet);
    // Hands frames to the consumer while it asks for them and packets are ready, at nowMicros.
    // Not re-entered: a consumer that asks again from its handler is served by the loop already
    // running.
    void deliverFrames(int64_t nowMicros);
    void deliverFramesNow();
    // One depacketizer step over packet, which comes next in sequence; true when the packet is
    // used up.
    bool consume(const ReceivedRTPPacket& packet);
    void completeFrame();
    void scheduleGapRelease();
    static void gapReleaseTask(void* source);

    ReorderingBuffer packets_;
    bool isReading_ = false;
    bool isDelivering_ = false;
    bool frameInProgress_ = false;
    bool frameIsSynced_ = false;
    // The packet being depacketized (the head) and how far.
    bool havePacketInProgress_ = false;
    uint16_t packetInProgressSeq_ = 0;
    unsigned payloadOffset_ = 0;
    bool haveConsumedPacket_ = false;
    uint16_t lastConsumedSeq_ = 0;
    // Where interleaved frames are read, in parts when they come so: the bytes so far, or that the
    // frame outgrew a slot.
    unsigned char* partialPacket_ = nullptr;
    unsigned partialPacketSize_ = 0;
    bool discardingOversizedPacket_ = false;
    // How many datagrams the next read asks for: about as many as the last one found. Asking for
    // more than are waiting costs a failed receive; what asking for fewer leaves, the loop reports.
    unsigned datagramsToAsk_ = 1;
    TaskToken gapTask_ = nullptr;
    int64_t gapTaskDeadline_ = 0;
};
