#include "media/MultiFramedRTPSource.hh"

#include <cstdint>
#include <cstring>

namespace {

int64_t microsOf(TimeOfDay time) {
    return time.seconds * 1000000 + time.microseconds;
}

TimeOfDay shiftedBy(TimeOfDay time, int64_t micros) {
    int64_t total = microsOf(time) + micros;
    int64_t seconds = total / 1000000;
    int64_t rest = total % 1000000;
    if (rest < 0) {
        rest += 1000000;
        --seconds;
    }
    return TimeOfDay{seconds, rest};
}

}  // namespace

MultiFramedRTPSource::MultiFramedRTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                                           unsigned timestampFrequency)
    : RTPSource(env, rtpSocket, payloadFormat, timestampFrequency), packets_(kPoolSlots, kSlotSize) {
    packets_.setThresholdMicros(kDefaultReorderingThresholdMicros);
}

MultiFramedRTPSource::~MultiFramedRTPSource() {
    envir().taskScheduler().unscheduleDelayedTask(gapTask_);
}

void MultiFramedRTPSource::setPacketReorderingThresholdTime(unsigned microseconds) {
    packets_.setThresholdMicros(microseconds);
}

void MultiFramedRTPSource::handleIncomingPacket(const unsigned char* bytes, unsigned size,
                                                TimeOfDay arrivalTime) {
    if (size == 0 || size > packets_.slotSize()) return;
    std::memcpy(packets_.spareBuffer(), bytes, size);
    acceptPacket(size, arrivalTime);
}

void MultiFramedRTPSource::doGetNextFrame() {
    // Reading starts with the first request and then goes on while the source lives: stopping it
    // would hand an interleaved channel's frames back to the RTSP parser.
    if (!isReading_) {
        isReading_ = true;
        rtpInterface_.startReading(networkReadHandler);
    }
    deliverFrames();
}

void MultiFramedRTPSource::doStopGettingFrames() {
    // The consumer's buffer is no longer ours: a frame half assembled in it is lost.
    abandonFrame();
    envir().taskScheduler().unscheduleDelayedTask(gapTask_);
}

void MultiFramedRTPSource::networkReadHandler(void* source, int /*conditionMask*/) {
    static_cast<MultiFramedRTPSource*>(static_cast<Medium*>(source))->readFromNetwork();
}

void MultiFramedRTPSource::readFromNetwork() {
    for (unsigned i = 0; i < kMaxPacketsPerRead; ++i) {
        unsigned offset = discardingOversizedPacket_ ? 0 : partialPacketSize_;
        unsigned bytesRead = 0;
        SocketAddress fromAddress;
        int tcpSocketNum = -1;
        uint8_t channel = 0;
        bool incomplete = false;
        if (!rtpInterface_.readPacket(packets_.spareBuffer() + offset, packets_.slotSize() - offset,
                                      bytesRead, fromAddress, tcpSocketNum, channel, incomplete)) {
            partialPacketSize_ = 0;
            discardingOversizedPacket_ = false;
            return;
        }
        if (incomplete) {
            // The rest of this interleaved frame comes with a later readiness. One that outgrows a
            // slot is read on into the spare buffer and thrown away when complete.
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
        if (packetSize > 0) acceptPacket(packetSize, timeOfDay());
        // An interleaved frame comes one per readiness of its connection; a read of nothing
        // means the socket is drained (or the datagram came from a foreign address).
        if (tcpSocketNum >= 0 || bytesRead == 0) return;
    }
}

void MultiFramedRTPSource::acceptPacket(unsigned size, TimeOfDay arrivalTime) {
    ReceivedRTPPacket packet;
    packet.data = packets_.spareBuffer();
    packet.arrivalMicros = microsOf(arrivalTime);
    if (!RTPPacketHeader::parse(packet.data, size, packet.header)) return;
    if (packet.header.payloadType != rtpPayloadFormat()) return;

    lastReceivedSSRC_ = packet.header.ssrc;
    RTPReceptionStats* stats = receptionStats_.lookupOrAdd(packet.header.ssrc);
    if (stats != nullptr) {
        stats->noteIncomingPacket(packet.header.sequenceNumber, packet.header.timestamp, timestampFrequency(),
                                  true, packet.presentationTime, packet.hasBeenSyncedUsingRTCP, size,
                                  arrivalTime);
    } else {
        packet.presentationTime = arrivalTime;
    }
    fileInSequence(packet);
    deliverFrames();
}

void MultiFramedRTPSource::fileInSequence(const ReceivedRTPPacket& packet) {
    while (packets_.file(packet) == ReorderingBuffer::Filing::kNoRoom) {
        // The pool is full: a waiting consumer takes what is ready, then the oldest gap goes.
        deliverFrames();
        packets_.makeRoomFor(packet.sequenceNumber());
    }
}

void MultiFramedRTPSource::releaseHeldPackets() {
    deliverFrames(true);
}

void MultiFramedRTPSource::deliverFrames(bool skipOpenGaps) {
    if (isDelivering_) return;
    isDelivering_ = true;
    while (isCurrentlyAwaitingData()) {
        const int64_t now = skipOpenGaps ? INT64_MAX : microsOf(timeOfDay());
        ReceivedRTPPacket* packet = packets_.head(now);
        if (packet == nullptr) break;
        uint16_t seq = packet->sequenceNumber();
        if (!havePacketInProgress_ || packetInProgressSeq_ != seq) {
            // Packets were lost before this one: whatever frame they belonged to is incomplete.
            if (haveConsumedPacket_ && seq != uint16_t(lastConsumedSeq_ + 1)) abandonFrame();
            havePacketInProgress_ = true;
            packetInProgressSeq_ = seq;
            payloadOffset_ = 0;
        }
        unsigned offsetBefore = payloadOffset_;
        bool frameComplete = processPayload(*packet, payloadOffset_);
        // A depacketizer that did not move on is done with the packet.
        if (payloadOffset_ >= packet->payloadSize() || payloadOffset_ == offsetBefore) {
            havePacketInProgress_ = false;
            haveConsumedPacket_ = true;
            lastConsumedSeq_ = seq;
            packets_.releaseHead();
        }
        if (frameComplete && frameInProgress_) completeFrame();
    }
    isDelivering_ = false;
    scheduleGapRelease();
}

void MultiFramedRTPSource::beginFrame(const ReceivedRTPPacket& packet, int64_t timestampOffsetTicks) {
    frameInProgress_ = true;
    frameIsSynced_ = packet.hasBeenSyncedUsingRTCP;
    fFrameSize = 0;
    fNumTruncatedBytes = 0;
    fPresentationTime = packet.presentationTime;
    if (timestampOffsetTicks != 0 && timestampFrequency() != 0) {
        fPresentationTime =
            shiftedBy(fPresentationTime, timestampOffsetTicks * 1000000 / int64_t(timestampFrequency()));
    }
}

void MultiFramedRTPSource::appendToFrame(const uint8_t* bytes, unsigned size) {
    unsigned room = fMaxSize > fFrameSize ? fMaxSize - fFrameSize : 0;
    unsigned copied = size < room ? size : room;
    if (copied > 0) std::memcpy(fTo + fFrameSize, bytes, copied);
    fFrameSize += copied;
    fNumTruncatedBytes += size - copied;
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
    envir().taskScheduler().rescheduleDelayedTask(gapTask_, deadline - microsOf(timeOfDay()), gapReleaseTask,
                                                  this);
}

void MultiFramedRTPSource::gapReleaseTask(void* source) {
    auto* self = static_cast<MultiFramedRTPSource*>(source);
    self->gapTask_ = nullptr;
    self->deliverFrames();
}
