#include "transport/SocketDescriptor.hh"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/Prefetch.hh"
#include "net/SocketRoutines.hh"
#include "transport/RTPInterface.hh"

namespace {

// One busy connection must not starve the other sockets of the event loop. A step is one request
// byte, one piece of a frame, or one read of the socket.
constexpr unsigned kMaxStepsPerCall = 2000;
// Byte values never passed on as request bytes: they signal the reader's end to the connection.
constexpr uint8_t kReadFailedSignal = 0xFF;
constexpr uint8_t kHandedBackSignal = 0xFE;

// The environment's descriptors by socket number, kept in its groupsockPriv slot.
struct SocketDescriptorTable {
    std::unordered_map<int, SocketDescriptor*> bySocket;
};

SocketDescriptorTable* tableOf(UsageEnvironment& env) {
    return static_cast<SocketDescriptorTable*>(env.groupsockPriv);
}

bool isSignalByte(uint8_t byte) {
    return byte == kReadFailedSignal || byte == kHandedBackSignal;
}

}  // namespace

SocketDescriptor* SocketDescriptor::lookup(UsageEnvironment& env, int socketNum, bool createIfMissing) {
    SocketDescriptorTable* table = tableOf(env);
    if (table != nullptr) {
        auto entry = table->bySocket.find(socketNum);
        if (entry != table->bySocket.end()) return entry->second;
    }
    if (!createIfMissing) return nullptr;
    if (table == nullptr) {
        table = new SocketDescriptorTable;
        env.groupsockPriv = table;
    }
    auto* descriptor = new SocketDescriptor(env, socketNum);
    table->bySocket.emplace(socketNum, descriptor);
    return descriptor;
}

SocketDescriptor::SocketDescriptor(UsageEnvironment& env, int socketNum)
    : env_(env), descriptorSocket_(socketNum), input_(new unsigned char[kInputBufferSize]) {}

SocketDescriptor::~SocketDescriptor() {
    env_.taskScheduler().disableBackgroundHandling(descriptorSocket_);
    env_.taskScheduler().unscheduleDelayedTask(continueTask_);

    SocketDescriptorTable* table = tableOf(env_);
    if (table != nullptr) {
        table->bySocket.erase(descriptorSocket_);
        if (table->bySocket.empty()) {
            delete table;
            env_.groupsockPriv = nullptr;
        }
    }

    // Out of the table first, so that these removals do not come back to this descriptor.
    for (unsigned channel = 0; channel < channelTable_.size(); ++channel) {
        RTPInterface* reader = channelTable_[channel];
        if (reader == nullptr) continue;
        channelTable_[channel] = nullptr;
        reader->removeTcpOutput(descriptorSocket_, uint8_t(channel));
    }
    registeredChannels_ = 0;

    if (requestByteHandler_ != nullptr) {
        requestByteHandler_(requestByteHandlerData_, readFailed_ ? kReadFailedSignal : kHandedBackSignal);
    }
}

void SocketDescriptor::registerRTPInterface(uint8_t channel, RTPInterface* rtpInterface) {
    if (rtpInterface == nullptr) return;
    bool wasEmpty = registeredChannels_ == 0;
    if (channelTable_[channel] == nullptr) ++registeredChannels_;
    channelTable_[channel] = rtpInterface;
    parser_.openChannel(channel);
    // A channel registered again from inside the read loop keeps the descriptor in use.
    if (!readFailed_) deletePending_ = false;
    if (wasEmpty) {
        env_.taskScheduler().setBackgroundHandling(descriptorSocket_, SOCKET_READABLE | SOCKET_EXCEPTION,
                                                   tcpReadHandler, this);
    }
}

void SocketDescriptor::deregisterRTPInterface(uint8_t channel, const RTPInterface* rtpInterface) {
    if (rtpInterface == nullptr || channelTable_[channel] != rtpInterface) return;
    channelTable_[channel] = nullptr;
    parser_.closeChannel(channel);
    recentReaders_.fill(nullptr);
    if (--registeredChannels_ > 0) return;
    if (insideReadLoop_) {
        deletePending_ = true;
    } else {
        delete this;
    }
}

void SocketDescriptor::setRequestByteHandler(RequestByteHandler* handler, void* clientData) {
    requestByteHandler_ = handler;
    requestByteHandlerData_ = handler != nullptr ? clientData : nullptr;
}

void SocketDescriptor::tcpReadHandler(void* descriptor, int conditionMask) {
    static_cast<SocketDescriptor*>(descriptor)->readInterleavedData(conditionMask);
}

void SocketDescriptor::continueReading(void* descriptor) {
    auto* self = static_cast<SocketDescriptor*>(descriptor);
    self->continueTask_ = nullptr;
    self->readInterleavedData(SOCKET_READABLE);
}

void SocketDescriptor::readInterleavedData(int conditionMask) {
    // Handlers called from the loop may remove the last channel; the descriptor then outlives
    // the loop and is destroyed here.
    insideReadLoop_ = true;
    socketDrained_ = false;
    bool waitingForInput = false;
    for (unsigned steps = 0; steps < kMaxStepsPerCall && !deletePending_;) {
        const unsigned taken = takeStep(conditionMask, kMaxStepsPerCall - steps);
        if (taken == 0) {
            waitingForInput = true;
            break;
        }
        steps += taken;
    }
    if (deletePending_ && !readFailed_) passOnBufferedBytes();
    insideReadLoop_ = false;
    if (deletePending_) {
        delete this;
        return;
    }
    // Bytes already read raise no readiness: what the step limit left is read in a moment. A
    // frame header cut short waits for the socket instead.
    if (!waitingForInput && bufferedBytes() > 0 && continueTask_ == nullptr) {
        continueTask_ = env_.taskScheduler().scheduleDelayedTask(0, continueReading, this);
    }
}

void SocketDescriptor::passOnBufferedBytes() {
    // The channels are gone by now, so this only drops "$" and channel pairs as reading would. A
    // request among the bytes may set up a channel again: the descriptor then stays and reads on.
    endFrame();
    while (deletePending_ && requestByteHandler_ != nullptr) {
        const Piece piece = parser_.next(input_.get() + inputStart_, bufferedBytes());
        // A lone "$" at the end never becomes a frame: it is dropped with the descriptor.
        if (piece.kind == InterleavedFrameParser::PieceKind::needMore) return;
        if (piece.kind == InterleavedFrameParser::PieceKind::requestBytes) {
            handOnRequestBytes(piece.size);
        } else {
            inputStart_ += piece.consumed;
        }
    }
}

unsigned SocketDescriptor::takeStep(int conditionMask, unsigned budget) {
    if (payloadInBuffer_ > 0) return handlePayload(conditionMask) ? 1 : 0;
    const Piece piece = parser_.next(input_.get() + inputStart_, bufferedBytes());
    switch (piece.kind) {
        case InterleavedFrameParser::PieceKind::requestBytes:
            return handOnRequestBytes(std::min(piece.size, budget));
        case InterleavedFrameParser::PieceKind::skipped:
            inputStart_ += piece.consumed;
            return 1;
        case InterleavedFrameParser::PieceKind::payload:
            // The header is skipped here; the owner takes the payload through readBytes.
            inputStart_ += piece.consumed - piece.size;
            if (piece.startsFrame) startPayload(piece.channel, piece.frameSize);
            payloadInBuffer_ = piece.size;
            return handlePayload(conditionMask) ? 1 : 0;
        case InterleavedFrameParser::PieceKind::needMore:
            break;
    }
    return fill() > 0 ? 1 : 0;
}

int SocketDescriptor::fill() {
    if (socketDrained_) return 0;
    // A frame header cut short by the last read moves to the front, to be completed by this one.
    const unsigned kept = bufferedBytes();
    if (kept > 0) std::memmove(input_.get(), input_.get() + inputStart_, kept);
    inputStart_ = 0;
    inputEnd_ = kept;
    const unsigned room = kInputBufferSize - kept;
    for (const void* reader : recentReaders_) prefetchLines(reader, kPrefetchedObjectLines);
    SocketAddress unused;
    const int result = readSocket(env_, descriptorSocket_, input_.get() + kept, room, unused);
    if (result < 0) noteReadFailure();
    if (result <= 0) return result;
    inputEnd_ += unsigned(result);
    socketDrained_ = unsigned(result) < room;
    return result;
}

unsigned SocketDescriptor::handOnRequestBytes(unsigned count) {
    // A handler may end the last channel (or, while bytes are passed on, set one up again).
    const bool wasDeletePending = deletePending_;
    unsigned handed = 0;
    while (handed < count && deletePending_ == wasDeletePending) {
        const uint8_t byte = input_[inputStart_++];
        ++handed;
        if (requestByteHandler_ != nullptr && !isSignalByte(byte)) {
            requestByteHandler_(requestByteHandlerData_, byte);
        }
    }
    return handed;
}

int SocketDescriptor::readBytes(unsigned char* to, unsigned count) {
    if (payloadInBuffer_ == 0) {
        const int result = refillPayload();
        if (result <= 0) return result;
    }
    const unsigned taken = std::min(count, payloadInBuffer_);
    std::memcpy(to, input_.get() + inputStart_, taken);
    inputStart_ += taken;
    payloadInBuffer_ -= taken;
    return int(taken);
}

unsigned char* SocketDescriptor::takeBytesInPlace(unsigned count) {
    if (payloadInBuffer_ < count) return nullptr;
    unsigned char* bytes = input_.get() + inputStart_;
    inputStart_ += count;
    payloadInBuffer_ -= count;
    return bytes;
}

int SocketDescriptor::refillPayload() {
    if (!parser_.insidePayload()) return 0;
    const int result = fill();
    if (result <= 0) return result;
    payloadInBuffer_ = parser_.next(input_.get() + inputStart_, bufferedBytes()).size;
    return result;
}

void SocketDescriptor::startPayload(uint8_t channel, uint16_t size) {
    frameChannel_ = channel;
    if (RTPInterface* reader = channelTable_[channel]) {
        reader->pendingPayloadSize_ = size;
        reader->pendingPayloadSocket_ = descriptorSocket_;
        reader->pendingPayloadChannel_ = channel;
        reader->pendingPayloadDescriptor_ = this;
    }
}

bool SocketDescriptor::handlePayload(int conditionMask) {
    RTPInterface* reader = channelTable_[frameChannel_];
    if (reader == nullptr || reader->pendingPayloadSocket_ != descriptorSocket_) {
        endFrame();
        return true;
    }
    if (reader->pendingPayloadSize_ == 0) {
        reader->pendingPayloadSocket_ = -1;
        return true;
    }
    if (reader->readHandler_ == nullptr) {
        skipPayload(*reader);
        return true;
    }
    noteRecentReader(*reader);
    // The owner reads the payload into its own buffer, through readBytes.
    reader->readHandler_(reader->owner_, conditionMask);
    // The owner may have gone with the handler; its channel entry then has too.
    if (channelTable_[frameChannel_] != reader || reader->pendingPayloadSocket_ != descriptorSocket_) {
        endFrame();
        return true;
    }
    // The rest of the frame is not there yet, unless the owner took only what fits its buffer.
    return payloadInBuffer_ > 0;
}

void SocketDescriptor::skipPayload(RTPInterface& reader) {
    inputStart_ += payloadInBuffer_;
    reader.pendingPayloadSize_ = uint16_t(reader.pendingPayloadSize_ - payloadInBuffer_);
    payloadInBuffer_ = 0;
    if (reader.pendingPayloadSize_ == 0) reader.pendingPayloadSocket_ = -1;
}

void SocketDescriptor::endFrame() {
    parser_.abandonFrame();
    payloadInBuffer_ = 0;
}

void SocketDescriptor::noteRecentReader(const RTPInterface& reader) {
    for (const void* recent : recentReaders_) {
        if (recent == reader.owner_) return;
    }
    recentReaders_[nextRecentReader_] = reader.owner_;
    nextRecentReader_ = (nextRecentReader_ + 1) % recentReaders_.size();
}

void SocketDescriptor::noteReadFailure() {
    readFailed_ = true;
    deletePending_ = true;
}
