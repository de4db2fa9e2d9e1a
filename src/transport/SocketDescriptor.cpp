#include "transport/SocketDescriptor.hh"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "net/SocketRoutines.hh"
#include "transport/RTPInterface.hh"

namespace {

// One busy connection must not starve the other sockets of the event loop.
constexpr unsigned kMaxStepsPerCall = 2000;
constexpr uint8_t kFrameStart = '$';
constexpr unsigned kFrameHeaderSize = 4;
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
    for (unsigned step = 0; step < kMaxStepsPerCall && !deletePending_; ++step) {
        if (!readStep(conditionMask)) break;
    }
    if (deletePending_ && !readFailed_) passOnBufferedBytes();
    insideReadLoop_ = false;
    if (deletePending_) {
        delete this;
        return;
    }
    // Bytes already read raise no readiness: what the step limit left is read in a moment.
    if (bufferedBytes() > 0 && continueTask_ == nullptr) {
        continueTask_ = env_.taskScheduler().scheduleDelayedTask(0, continueReading, this);
    }
}

void SocketDescriptor::passOnBufferedBytes() {
    // The channels are gone by now, so this only drops "$" and channel pairs as reading would. A
    // request among the bytes may set up a channel again: the descriptor then stays and reads on.
    readState_ = ReadState::seekDollar;
    while (bufferedBytes() > 0 && requestByteHandler_ != nullptr && registeredChannels_ == 0) {
        handleStreamByte(input_[inputStart_++]);
    }
}

int SocketDescriptor::readBytes(unsigned char* to, unsigned count) {
    if (bufferedBytes() == 0) {
        if (socketDrained_) return 0;
        SocketAddress unused;
        int result = readSocket(env_, descriptorSocket_, input_.get(), kInputBufferSize, unused);
        if (result <= 0) return result;
        inputStart_ = 0;
        inputEnd_ = unsigned(result);
        socketDrained_ = inputEnd_ < kInputBufferSize;
    }
    unsigned taken = std::min(count, bufferedBytes());
    std::memcpy(to, input_.get() + inputStart_, taken);
    inputStart_ += taken;
    return int(taken);
}

bool SocketDescriptor::readStep(int conditionMask) {
    if (readState_ == ReadState::readPayload) return handlePayload(conditionMask);
    if (takeWholeFrameHeader()) return true;
    uint8_t byte = 0;
    int result = readBytes(&byte, 1);
    if (result == 0) return false;
    if (result < 0) {
        noteReadFailure();
        return false;
    }
    return handleStreamByte(byte);
}

bool SocketDescriptor::takeWholeFrameHeader() {
    if (readState_ != ReadState::seekDollar || bufferedBytes() < kFrameHeaderSize) return false;
    const unsigned char* header = input_.get() + inputStart_;
    if (header[0] != kFrameStart || channelTable_[header[1]] == nullptr) return false;
    inputStart_ += kFrameHeaderSize;
    frameChannel_ = header[1];
    startPayload(uint16_t(header[2] << 8 | header[3]));
    return true;
}

void SocketDescriptor::startPayload(uint16_t size) {
    if (RTPInterface* reader = channelTable_[frameChannel_]) {
        reader->pendingPayloadSize_ = size;
        reader->pendingPayloadSocket_ = descriptorSocket_;
        reader->pendingPayloadChannel_ = frameChannel_;
        reader->pendingPayloadDescriptor_ = this;
    }
    readState_ = ReadState::readPayload;
}

bool SocketDescriptor::handleStreamByte(uint8_t byte) {
    switch (readState_) {
        case ReadState::seekDollar:
            if (byte == kFrameStart) {
                readState_ = ReadState::readChannel;
            } else if (requestByteHandler_ != nullptr && !isSignalByte(byte)) {
                requestByteHandler_(requestByteHandlerData_, byte);
            }
            return true;
        case ReadState::readChannel:
            // A "$" before a channel nobody reads was not a frame start.
            if (channelTable_[byte] != nullptr) {
                frameChannel_ = byte;
                readState_ = ReadState::readSizeHigh;
            } else {
                readState_ = ReadState::seekDollar;
            }
            return true;
        case ReadState::readSizeHigh:
            sizeHighByte_ = byte;
            readState_ = ReadState::readSizeLow;
            return true;
        case ReadState::readSizeLow:
            startPayload(uint16_t(sizeHighByte_ << 8 | byte));
            return true;
        case ReadState::readPayload:
            break;
    }
    return false;
}

bool SocketDescriptor::handlePayload(int conditionMask) {
    readState_ = ReadState::seekDollar;
    RTPInterface* reader = channelTable_[frameChannel_];
    if (reader == nullptr || reader->pendingPayloadSocket_ != descriptorSocket_) return true;
    if (reader->pendingPayloadSize_ == 0) {
        reader->pendingPayloadSocket_ = -1;
        return true;
    }
    if (reader->readHandler_ == nullptr) return skipPayloadByte(*reader);
    // The owner reads the payload into its own buffer, through readBytes.
    readState_ = ReadState::readPayload;
    reader->readHandler_(reader->owner_, conditionMask);
    // The owner may have gone with the handler; its channel entry then has too.
    if (channelTable_[frameChannel_] != reader || reader->pendingPayloadSocket_ != descriptorSocket_) {
        readState_ = ReadState::seekDollar;
        return true;
    }
    // The rest of the frame is not there yet, unless the owner took only what fits its buffer.
    return bufferedBytes() > 0;
}

bool SocketDescriptor::skipPayloadByte(RTPInterface& reader) {
    uint8_t byte = 0;
    int result = readBytes(&byte, 1);
    if (result < 0) {
        noteReadFailure();
        return false;
    }
    readState_ = ReadState::readPayload;
    if (result == 0) return false;
    if (--reader.pendingPayloadSize_ == 0) reader.pendingPayloadSocket_ = -1;
    return true;
}

void SocketDescriptor::noteReadFailure() {
    readFailed_ = true;
    deletePending_ = true;
}
