#include "media/MultiFramedRTPSource.hh"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/Prefetch.hh"
#include "platform/Readiness.hh"

namespace {

// The datagrams of one read, shared by every source on the thread. A packet next in sequence is
// depacketized straight from here; only one that must wait is copied into its source's pool, so an
// in-order stream touches the same few warm buffers whichever socket it came on.
struct alignas(64) DatagramBatch {
    unsigned char buffers[MultiFramedRTPSource::kDatagramBatch][MultiFramedRTPSource::kSlotSize];
};
thread_local DatagramBatch datagramBatch;

}  // namespace

static_assert(platform::kDatagramInterestCapacity <= MultiFramedRTPSource::kSlotSize,
              "a datagram the loop reads fits a pool slot when it must wait");

MultiFramedRTPSource::MultiFramedRTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                                           unsigned timestampFrequency)
    : RTPSource(env, rtpSocket, payloadFormat, timestampFrequency),
      packets_(kPoolSlots, kSlotSize, kDatagramBatch + 1) {
    packets_.setThresholdMicros(kDefaultReorderingThresholdMicros);
}

MultiFramedRTPSource::~MultiFramedRTPSource() {
    envir().taskScheduler().unscheduleDelayedTask(gapTask_);
    if (partialPacket_ != nullptr) packets_.giveBack(partialPacket_);
}

void MultiFramedRTPSource::setPacketReorderingThresholdTime(unsigned microseconds) {
    packets_.setThresholdMicros(microseconds);
}

void MultiFramedRTPSource::handleIncomingPacket(const unsigned char* bytes, unsigned size,
                                                TimeOfDay arrivalTime) {
    if (size == 0 || size > packets_.slotSize()) return;
    unsigned char* buffer = packets_.takeBuffer();
    std::memcpy(buffer, bytes, size);
    acceptPacket(buffer, size, arrivalTime);
    packets_.giveBack(buffer);
}

void MultiFramedRTPSource::doGetNextFrame() {
    // Reading starts with the first request and then goes on while the source lives: stopping it
    // would hand an interleaved channel's frames back to the RTSP parser.
    if (!isReading_) {
        isReading_ = true;
        rtpInterface_.startReading(networkReadHandler, networkDatagramHandler, prefetchForDatagram);
    }
    // A request from the consumer's handler is served by the delivery already running; with no
    // packet waiting there is nothing to deliver, and no clock to read.
    if (!isDelivering_ && !packets_.isEmpty()) deliverFramesNow();
}

void MultiFramedRTPSource::doStopGettingFrames() {
    // The consumer's buffer is no longer ours: a frame half assembled in it is lost.
    abandonFrame();
    envir().taskScheduler().unscheduleDelayedTask(gapTask_);
}

void MultiFramedRTPSource::networkReadHandler(void* source, int /*conditionMask*/) {
    static_cast<MultiFramedRTPSource*>(static_cast<Medium*>(source))->readFromNetwork();
}

void MultiFramedRTPSource::networkDatagramHandler(void* source, platform::ReceivedDatagram& datagram) {
    auto* self = static_cast<MultiFramedRTPSource*>(static_cast<Medium*>(source));
    self->rtpInterface_.admitDatagram(datagram);
    self->acceptPacket(datagram.buffer, datagram.size, timeOfDayAt(datagram.arrivalMicros));
}

void MultiFramedRTPSource::prefetchForDatagram(void* source) {
    static_cast<MultiFramedRTPSource*>(static_cast<Medium*>(source))->prefetchDeliveryState();
}

void MultiFramedRTPSource::readFromNetwork() {
    if (rtpInterface_.readsDatagrams()) {
        readDatagrams();
    } else {
        readSinglePacket();
    }
}

void MultiFramedRTPSource::readDatagrams() {
    // Loading while the system call reads the datagrams.
    prefetchDeliveryState();
    // One clock reading serves the batch: its datagrams were all waiting at the same moment.
    const TimeOfDay arrivalTime = timeOfDay();
    platform::ReceivedDatagram datagrams[kDatagramBatch];
    DatagramBatch& batch = datagramBatch;
    for (unsigned total = 0; total < kMaxPacketsPerRead;) {
        const unsigned wanted = std::min(datagramsToAsk_, kMaxPacketsPerRead - total);
        for (unsigned i = 0; i < wanted; ++i) {
            datagrams[i].buffer = batch.buffers[i];
            datagrams[i].capacity = kSlotSize;
        }
        const int received = rtpInterface_.readDatagrams(datagrams, wanted);
        const unsigned count = received > 0 ? unsigned(received) : 0;
        for (unsigned i = 0; i < count; ++i)
            acceptPacket(datagrams[i].buffer, datagrams[i].size, arrivalTime);
        if (count < wanted) {
            datagramsToAsk_ = std::max(1u, count);
            return;
        }
        datagramsToAsk_ = std::min(kDatagramBatch, wanted * 2);
        // Only a full batch suggests a backlog worth reading on without asking the loop first.
        if (wanted < kDatagramBatch) return;
        total += count;
    }
}

void MultiFramedRTPSource::prefetchDeliveryState() {
    prefetchLines(receptionStats_.size() > 0 ? receptionStats_.at(0) : nullptr, kPrefetchedStatsLines);
    prefetchLines(consumer(), 2);
    if (isCurrentlyAwaitingData()) prefetchLinesForWriting(fTo + fFrameSize, kPrefetchedFrameLines);
}

void MultiFramedRTPSource::readSinglePacket() {
    unsigned char* frame = nullptr;
    unsigned frameSize = 0;
    if (partialPacketSize_ == 0 && !discardingOversizedPacket_ &&
        rtpInterface_.takeWholeTcpFrame(packets_.slotSize(), frame, frameSize)) {
        if (frameSize > 0) acceptPacket(frame, frameSize, timeOfDay());
        return;
    }
    // Kept from frame to frame: a packet that must wait is copied out of it.
    if (partialPacket_ == nullptr) partialPacket_ = packets_.takeBuffer();
    unsigned offset = discardingOversizedPacket_ ? 0 : partialPacketSize_;
    unsigned bytesRead = 0;
    SocketAddress fromAddress;
    int tcpSocketNum = -1;
    uint8_t channel = 0;
    bool incomplete = false;
    if (!rtpInterface_.readPacket(partialPacket_ + offset, packets_.slotSize() - offset, bytesRead,
                                  fromAddress, tcpSocketNum, channel, incomplete)) {
        partialPacketSize_ = 0;
        discardingOversizedPacket_ = false;
        return;
    }
    if (incomplete) {
        // The rest of this interleaved frame comes with a later readiness. One that outgrows a
        // slot is read on into the same buffer and thrown away when complete.
        if (!discardingOversizedPacket_) {
            partialPacketSize_ += bytesRead;
            if (partialPacketSize_ >= packets_.slotSize()) {
                discardingOversizedPacket_ = true;
                partialPacketSize_ = 0;
            }
        }
        return;
    }
    unsigned packetSize = discardingOversizedPacket_ ? 0 : offset + bytesRead;
    discardingOversizedPacket_ = false;
    partialPacketSize_ = 0;
    if (packetSize == 0) return;
    acceptPacket(partialPacket_, packetSize, timeOfDay());
}

void MultiFramedRTPSource::acceptPacket(unsigned char* buffer, unsigned size, TimeOfDay arrivalTime) {
    ReceivedRTPPacket packet;
    packet.data = buffer;
    packet.arrivalMicros = arrivalTime.signedMicroseconds();
    if (!RTPPacketHeader::parse(packet.data, size, packet.header) ||
        packet.header.payloadType != rtpPayloadFormat()) {
        return;
    }

    lastReceivedSSRC_ = packet.header.ssrc;
    RTPReceptionStats* stats = receptionStats_.lookupOrAdd(packet.header.ssrc);
    if (stats != nullptr) {
        stats->noteIncomingPacket(packet.header.sequenceNumber, packet.header.timestamp, timestampFrequency(),
                                  true, packet.presentationTime, packet.hasBeenSyncedUsingRTCP, size,
                                  arrivalTime);
    } else {
        packet.presentationTime = arrivalTime;
    }
    if (packets_.isNext(packet.sequenceNumber()) && deliverInPlace(packet)) return;
    fileCopy(packet, size);
    deliverFrames(packet.arrivalMicros);
}

bool MultiFramedRTPSource::deliverInPlace(const ReceivedRTPPacket& packet) {
    if (isDelivering_) return false;
    isDelivering_ = true;
    bool done = false;
    while (!done && isCurrentlyAwaitingData()) done = consume(packet);
    isDelivering_ = false;
    if (done) packets_.skip(packet.sequenceNumber());
    return done;
}

void MultiFramedRTPSource::fileCopy(ReceivedRTPPacket packet, unsigned size) {
    unsigned char* buffer = packets_.takeBuffer();
    std::memcpy(buffer, packet.data, size);
    packet.data = buffer;
    fileInSequence(packet);
}

void MultiFramedRTPSource::fileInSequence(const ReceivedRTPPacket& packet) {
    while (packets_.file(packet) == ReorderingBuffer::Filing::kNoRoom) {
        // The pool is full: a waiting consumer takes what is ready, then the oldest gap goes.
        deliverFrames(packet.arrivalMicros);
        packets_.makeRoomFor(packet.sequenceNumber());
    }
}

void MultiFramedRTPSource::releaseHeldPackets() {
    // Gaps count as lost at once, as when the stream ends.
    deliverFrames(INT64_MAX);
}

void MultiFramedRTPSource::deliverFramesNow() {
    deliverFrames(timeOfDay().signedMicroseconds());
}

void MultiFramedRTPSource::deliverFrames(int64_t nowMicros) {
    if (isDelivering_) return;
    isDelivering_ = true;
    while (isCurrentlyAwaitingData()) {
        ReceivedRTPPacket* packet = packets_.head(nowMicros);
        if (packet == nullptr) break;
        if (consume(*packet)) packets_.releaseHead();
    }
    isDelivering_ = false;
    scheduleGapRelease();
}

bool MultiFramedRTPSource::consume(const ReceivedRTPPacket& packet) {
    const uint16_t seq = packet.sequenceNumber();
    if (!havePacketInProgress_ || packetInProgressSeq_ != seq) {
        // Packets were lost before this one: whatever frame they belonged to is incomplete.
        if (haveConsumedPacket_ && seq != uint16_t(lastConsumedSeq_ + 1)) abandonFrame();
        havePacketInProgress_ = true;
        packetInProgressSeq_ = seq;
        payloadOffset_ = 0;
    }
    const unsigned offsetBefore = payloadOffset_;
    const bool frameComplete = processPayload(packet, payloadOffset_);
    // A depacketizer that did not move on is done with the packet.
    const bool done = payloadOffset_ >= packet.payloadSize() || payloadOffset_ == offsetBefore;
    if (done) {
        havePacketInProgress_ = false;
        haveConsumedPacket_ = true;
        lastConsumedSeq_ = seq;
    }
    if (frameComplete && frameInProgress_) completeFrame();
    return done;
}

void MultiFramedRTPSource::beginFrame(const ReceivedRTPPacket& packet, int64_t timestampOffsetTicks) {
    frameInProgress_ = true;
    frameData_ = fTo;
    frameIsSynced_ = packet.hasBeenSyncedUsingRTCP;
    fFrameSize = 0;
    fNumTruncatedBytes = 0;
    fPresentationTime = packet.presentationTime;
    if (timestampOffsetTicks != 0 && timestampFrequency() != 0) {
        fPresentationTime =
            TimeOfDay::fromSignedMicroseconds(fPresentationTime.signedMicroseconds() +
                                              timestampOffsetTicks * 1000000 / int64_t(timestampFrequency()));
    }
}

void MultiFramedRTPSource::appendToFrame(const uint8_t* bytes, unsigned size) {
    unsigned room = fMaxSize > fFrameSize ? fMaxSize - fFrameSize : 0;
    unsigned copied = size < room ? size : room;
    if (copied > 0) std::memcpy(fTo + fFrameSize, bytes, copied);
    fFrameSize += copied;
    fNumTruncatedBytes += size - copied;
}

void MultiFramedRTPSource::takeWholeFrame(const ReceivedRTPPacket& packet, const uint8_t* bytes,
                                          unsigned size, int64_t timestampOffsetTicks) {
    beginFrame(packet, timestampOffsetTicks);
    frameData_ = bytes;
    fFrameSize = std::min(size, fMaxSize);
    fNumTruncatedBytes = size - fFrameSize;
}

void MultiFramedRTPSource::completeFrame() {
    frameInProgress_ = false;
    hasBeenSynchronized_ = frameIsSynced_;
    if (fNumTruncatedBytes > 0) {
        envir() << "MultiFramedRTPSource: a frame larger than the " << fMaxSize
                << "-byte buffer lost its last " << fNumTruncatedBytes << " bytes\n";
    }
    afterGetting(this);
}

void MultiFramedRTPSource::scheduleGapRelease() {
    int64_t deadline = 0;
    // Without a waiting consumer there is nobody to release to; its next request looks again.
    if (!isCurrentlyAwaitingData() || !packets_.gapDeadline(deadline)) {
        envir().taskScheduler().unscheduleDelayedTask(gapTask_);
        return;
    }
    if (gapTask_ != nullptr && gapTaskDeadline_ == deadline) return;
    gapTaskDeadline_ = deadline;
    envir().taskScheduler().rescheduleDelayedTask(gapTask_, deadline - timeOfDay().signedMicroseconds(),
                                                  gapReleaseTask, this);
}

void MultiFramedRTPSource::gapReleaseTask(void* source) {
    auto* self = static_cast<MultiFramedRTPSource*>(source);
    self->gapTask_ = nullptr;
    self->deliverFramesNow();
}
