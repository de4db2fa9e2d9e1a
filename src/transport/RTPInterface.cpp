/*
 * Writes each packet to the QUIC peer or else the datagram socket, then to the TCP outputs, and
 * reads packets back from the path that has one. For TCP, the socket's SocketDescriptor finds a
 * frame, fills the pendingPayload fields here and calls the read handler; the owner then fetches
 * the payload with readPacket or takeWholeTcpFrame, which reset pendingPayloadSocket_ once the
 * frame is done. Adding an output registers its channel with the descriptor and removing one
 * deregisters it, and a descriptor that loses its last channel is deleted. A failed send can
 * remove outputs in the middle of writePacket.
 */
#include "transport/RTPInterface.hh"

#include <algorithm>
#include <cstring>

#include "net/SocketRoutines.hh"
#include "platform/Sockets.hh"

namespace {

constexpr unsigned kDatagramSendBufferSize = 51200;
// A connection that cannot take a packet within this time is taken as hung.
constexpr unsigned kBlockingSendTimeoutMs = 2000;
constexpr uint8_t kAllChannels = 0xFF;
constexpr unsigned char kFrameStart = '$';
constexpr unsigned kFrameHeaderSize = 4;
constexpr unsigned kMaxFramePayloadSize = 0xFFFF;

}  // namespace

// One TCP output, which owns the rest of the list through following: destroying a record without
// moving that pointer out first would destroy the records behind it too.
struct RTPInterface::TcpStreamRecord {
    TcpStreamRecord(int socketNum, uint8_t channel, std::unique_ptr<TcpStreamRecord> next)
        : following(std::move(next)), linkSocket(socketNum), linkChannel(channel) {}

    bool matches(int socketNum, uint8_t channel) const {
        return linkSocket == socketNum && (channel == kAllChannels || linkChannel == channel);
    }

    std::unique_ptr<TcpStreamRecord> following;
    int linkSocket;
    uint8_t linkChannel;
};

RTPInterface::RTPInterface(Medium* owner, Groupsock* datagramSocket)
    : owner_(owner), datagramSocket_(datagramSocket) {
    if (!hasOpenDatagramSocket()) return;
    makeSocketNonBlocking(datagramSocket_->socketNum());
    increaseSendBufferTo(env(), datagramSocket_->socketNum(), kDatagramSendBufferSize);
}

RTPInterface::~RTPInterface() {
    // Comes before the list is dropped, because tcpOutputs_ names the descriptors that still hold
    // a pointer to this object.
    stopReading();
    tcpOutputs_.reset();
    quicPeer_.reset();
}

void RTPInterface::moveToTcp(int socketNum, uint8_t channel) {
    if (datagramSocket_ != nullptr) {
        datagramSocket_->removeAllDestinations();
        if (datagramSocket_->socketNum() >= 0) {
            env().taskScheduler().disableBackgroundHandling(datagramSocket_->socketNum());
        }
        // Through the Groupsock, so that its destructor does not close a number reused by then.
        datagramSocket_->close();
    }
    addTcpOutput(socketNum, channel);
}

void RTPInterface::addTcpOutput(int socketNum, uint8_t channel) {
    if (socketNum < 0) return;
    for (TcpStreamRecord* record = tcpOutputs_.get(); record != nullptr; record = record->following.get()) {
        // A second record for the same pair would send each packet twice on that channel.
        if (record->linkSocket == socketNum && record->linkChannel == channel) return;
    }
    tcpOutputs_ = std::make_unique<TcpStreamRecord>(socketNum, channel, std::move(tcpOutputs_));
    // The descriptor's first channel starts the watch on the socket. Until startReading sets a
    // read handler, the descriptor skips payloads arriving for this channel.
    SocketDescriptor::lookup(env(), socketNum, true)->registerRTPInterface(channel, this);
}

void RTPInterface::removeTcpOutput(int socketNum, uint8_t channel) {
    // Points at the owning pointer, not at the record, so that the head and a later record are
    // unlinked in the same way.
    std::unique_ptr<TcpStreamRecord>* link = &tcpOutputs_;
    while (*link != nullptr) {
        if (!(*link)->matches(socketNum, channel)) {
            link = &(*link)->following;
            continue;
        }
        std::unique_ptr<TcpStreamRecord> removed = std::move(*link);
        *link = std::move(removed->following);
        uint8_t removedChannel = removed->linkChannel;
        removed.reset();
        ++tcpOutputRemovals_;
        // A frame still pending on this channel is forgotten before the descriptor is told, since
        // deregistering may delete the descriptor that readTcpPayload would read from.
        if (pendingPayloadSocket_ == socketNum && pendingPayloadChannel_ == removedChannel) {
            pendingPayloadSocket_ = -1;
            pendingPayloadSize_ = 0;
        }
        // Finds nothing when the descriptor's own destructor made this call: it has left the table
        // by then.
        if (SocketDescriptor* descriptor = SocketDescriptor::lookup(env(), socketNum)) {
            descriptor->deregisterRTPInterface(removedChannel, this);
        }
        if (channel != kAllChannels) return;
        // The descriptor's hand-back may have run the connection's code: walk again from the head.
        link = &tcpOutputs_;
    }
}

bool RTPInterface::hasTcpOutput(int socketNum, uint8_t channel) const {
    for (const TcpStreamRecord* record = tcpOutputs_.get(); record != nullptr;
         record = record->following.get()) {
        if (record->matches(socketNum, channel)) return true;
    }
    return false;
}

void RTPInterface::setRequestByteHandler(UsageEnvironment& env, int socketNum, RequestByteHandler* handler,
                                         void* clientData) {
    if (SocketDescriptor* descriptor = SocketDescriptor::lookup(env, socketNum)) {
        descriptor->setRequestByteHandler(handler, clientData);
    }
}

bool RTPInterface::writePacket(const unsigned char* bytes, unsigned size) {
    bool success = true;
    if (quicPeer_ != nullptr) {
        // What the stream cannot take yet waits in the peer's queue.
        quicPeer_->write(bytes, size);
    } else if (datagramSocket_ != nullptr) {
        // After moveToTcp the datagram socket has no destinations: this sends nothing and succeeds.
        success = datagramSocket_->output(bytes, size);
    }

    TcpStreamRecord* record = tcpOutputs_.get();
    while (record != nullptr) {
        // A failed send removes every record of its socket, which may include the next one.
        TcpStreamRecord* next = record->following.get();
        // Worked out before the send, which may destroy this record. With outputs A1, A2, B3
        // (socket, channel), a broken connection at A1 removes A1 and A2, so the walk resumes at
        // B3; if nothing was removed, it goes on to A2.
        TcpStreamRecord* nextOnOtherSocket = next;
        while (nextOnOtherSocket != nullptr && nextOnOtherSocket->linkSocket == record->linkSocket) {
            nextOnOtherSocket = nextOnOtherSocket->following.get();
        }
        unsigned removalsBefore = tcpOutputRemovals_;
        if (!sendTcpFrame(record->linkSocket, record->linkChannel, bytes, size)) success = false;
        record = tcpOutputRemovals_ == removalsBefore ? next : nextOnOtherSocket;
    }
    return success;
}

bool RTPInterface::sendTcpFrame(int socketNum, uint8_t channel, const unsigned char* packet, unsigned size) {
    // The frame header announces 16 bits: a longer packet would desynchronise the stream.
    if (size > kMaxFramePayloadSize) return false;
    // The length is big-endian: a 300-byte packet on channel 2 follows the bytes 24 02 01 2C in
    // hex.
    const unsigned char header[kFrameHeaderSize] = {
        kFrameStart, channel, static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    // A header that meets a full send buffer drops this packet only; once it is out, the packet
    // must follow or the stream is broken.
    return sendTcpBytes(socketNum, header, kFrameHeaderSize, false) &&
           sendTcpBytes(socketNum, packet, size, true);
}

bool RTPInterface::sendTcpBytes(int socketNum, const unsigned char* bytes, unsigned count, bool forced) {
    int sent = platform::sendStream(socketNum, bytes, count);
    if (sent == int(count)) return true;
    // The error is fetched before another socket call can replace it. A short count is no error
    // and leaves err at 0.
    int err = sent < 0 ? platform::lastSocketError() : 0;
    bool wouldBlock = sent < 0 && platform::isWouldBlock(err);
    unsigned taken = sent > 0 ? unsigned(sent) : 0;

    // Once part of a frame is out, the rest has to follow: if 1000 of 1400 bytes were taken and
    // the other 400 dropped, the receiver would count the next frame's header as payload. This
    // holds for a partly sent header as well, even though it is not forced.
    if (taken > 0 || (forced && wouldBlock)) {
        makeSocketBlocking(socketNum, kBlockingSendTimeoutMs);
        int rest = platform::sendStream(socketNum, bytes + taken, count - taken);
        // Back to non-blocking even when the send failed: the socket is still read by the loop.
        makeSocketNonBlocking(socketNum);
        if (rest == int(count - taken)) return true;
        // The frame is now cut short on the stream, so this interface gives up all its channels on
        // the socket, not just the one being written.
        removeTcpOutput(socketNum, kAllChannels);
        return false;
    }
    // Would-block gets here only when nothing was taken and the send was not forced. The output
    // then stays, and the next packet is tried on it again.
    if (sent < 0 && !wouldBlock) removeTcpOutput(socketNum, kAllChannels);
    return false;
}

void RTPInterface::startReading(BackgroundHandlerProc* readHandler, DatagramHandlerProc* datagramHandler,
                                DatagramPrefetchProc* datagramPrefetch) {
    if (quicPeer_ != nullptr) {
        quicPeer_->setDelegate(this);
    } else if (hasOpenDatagramSocket()) {
        TaskScheduler& scheduler = env().taskScheduler();
        const int socketNum = datagramSocket_->socketNum();
        // Without a datagram handler the scheduler is not asked at all; if it refuses one, the
        // plain read handler watches the socket instead.
        if (datagramHandler == nullptr ||
            !scheduler.setDatagramHandling(socketNum, datagramHandler, owner_, datagramPrefetch))
            scheduler.turnOnBackgroundReadHandling(socketNum, readHandler, owner_);
    }
    // Needed on every path: onPacketReceived calls it for QUIC, and the descriptors call it for
    // TCP frames even when datagrams have their own handler.
    readHandler_ = readHandler;
    // Brings back channels that stopReading deregistered. One that is still registered is not
    // counted twice by its descriptor.
    registerWithDescriptors();
}

void RTPInterface::stopReading() {
    if (quicPeer_ != nullptr) {
        quicPeer_->setDelegate(nullptr);
    } else if (hasOpenDatagramSocket()) {
        env().taskScheduler().turnOffBackgroundReadHandling(datagramSocket_->socketNum());
    }
    // The records themselves stay in the list, so writePacket goes on sending to them; only the
    // incoming frames lose their reader.
    deregisterFromDescriptors();
}

void RTPInterface::registerWithDescriptors() {
    for (TcpStreamRecord* record = tcpOutputs_.get(); record != nullptr; record = record->following.get()) {
        SocketDescriptor::lookup(env(), record->linkSocket, true)
            ->registerRTPInterface(record->linkChannel, this);
    }
}

void RTPInterface::deregisterFromDescriptors() {
    for (TcpStreamRecord* record = tcpOutputs_.get(); record != nullptr; record = record->following.get()) {
        // Looked up again for each record, because deregistering the previous one may have deleted
        // the descriptor they share.
        if (SocketDescriptor* descriptor = SocketDescriptor::lookup(env(), record->linkSocket)) {
            descriptor->deregisterRTPInterface(record->linkChannel, this);
        }
    }
}

bool RTPInterface::readPacket(unsigned char* buffer, unsigned capacity, unsigned& bytesRead,
                              SocketAddress& fromAddress, int& tcpSocketNum, uint8_t& channel,
                              bool& incomplete) {
    incomplete = false;
    bool success;
    // A pending TCP frame goes first, whatever other path is set up. The channel argument is
    // written only in that case.
    if (pendingPayloadSocket_ < 0) {
        tcpSocketNum = -1;
        success = quicPeer_ != nullptr ? readQuicPacket(buffer, capacity, bytesRead)
                                       : readDatagram(buffer, capacity, bytesRead, fromAddress);
    } else {
        tcpSocketNum = pendingPayloadSocket_;
        channel = pendingPayloadChannel_;
        success = readTcpPayload(buffer, capacity, bytesRead, incomplete);
        if (incomplete) return true;
    }
    // The handler gets bytesRead by reference: if it changes the size, the caller sees the new
    // one.
    if (success && extraReadHandler_ != nullptr) extraReadHandler_(extraReadHandlerData_, buffer, bytesRead);
    return success;
}

bool RTPInterface::readDatagram(unsigned char* buffer, unsigned capacity, unsigned& bytesRead,
                                SocketAddress& fromAddress) {
    bytesRead = 0;
    if (datagramSocket_ == nullptr ||
        !datagramSocket_->handleRead(buffer, capacity, bytesRead, fromAddress)) {
        return false;
    }
    // Only the publisher may feed the track: anyone else's datagram reads as nothing.
    if (bytesRead > 0 && isForeign(fromAddress.address)) {
        bytesRead = 0;
        fromAddress = SocketAddress{};
    }
    return true;
}

bool RTPInterface::readQuicPacket(unsigned char* buffer, unsigned capacity, unsigned& bytesRead) {
    bytesRead = 0;
    // A packet larger than the buffer is refused whole, never cut.
    if (quicPacket_ == nullptr || capacity < quicPacketSize_) return false;
    std::memcpy(buffer, quicPacket_, quicPacketSize_);
    bytesRead = quicPacketSize_;
    return true;
}

void RTPInterface::onPacketReceived(const unsigned char* bytes, unsigned length) {
    quicPacket_ = bytes;
    quicPacketSize_ = length;
    // The handler has to call readPacket before it returns, as the pointer is cleared right after.
    // It must not destroy this object, whose fields are written afterwards.
    if (readHandler_ != nullptr) readHandler_(owner_, SOCKET_READABLE);
    quicPacket_ = nullptr;
    quicPacketSize_ = 0;
}

int RTPInterface::readDatagrams(platform::ReceivedDatagram* datagrams, unsigned count) {
    if (datagramSocket_ == nullptr) return -1;
    int received = datagramSocket_->handleReadBatch(datagrams, count);
    // With a result of 0 or -1 the loop does not run and the value goes to the caller unchanged.
    for (int i = 0; i < received; ++i) admitDatagram(datagrams[i]);
    return received;
}

uint32_t RTPInterface::socketDrops() const {
    return hasOpenDatagramSocket() ? platform::socketDrops(datagramSocket_->socketNum()) : 0;
}

void RTPInterface::admitDatagram(platform::ReceivedDatagram& datagram) {
    // The datagram keeps its place in the batch, so the count stays right; the extra read handler
    // is still called for it, with size 0.
    if (isForeign(datagram.address)) datagram.size = 0;
    if (extraReadHandler_ != nullptr)
        extraReadHandler_(extraReadHandlerData_, datagram.buffer, datagram.size);
}

bool RTPInterface::takeWholeTcpFrame(unsigned capacity, unsigned char*& bytes, unsigned& size) {
    if (pendingPayloadSocket_ < 0 || pendingPayloadSize_ > capacity) return false;
    bytes = pendingPayloadDescriptor_->takeBytesInPlace(pendingPayloadSize_);
    // Nothing has been changed at this point, so the caller can still read the same frame with
    // readPacket.
    if (bytes == nullptr) return false;
    size = pendingPayloadSize_;
    pendingPayloadSize_ = 0;
    // Tells the descriptor that the frame is finished: after the read handler returns, it compares
    // this number with its own socket and ends the frame when they differ.
    pendingPayloadSocket_ = -1;
    if (extraReadHandler_ != nullptr) extraReadHandler_(extraReadHandlerData_, bytes, size);
    return true;
}

bool RTPInterface::readTcpPayload(unsigned char* buffer, unsigned capacity, unsigned& bytesRead,
                                  bool& incomplete) {
    bytesRead = 0;
    // Bounded by the buffer and by what is left of the frame: with 1000 bytes left and a capacity
    // of 600, this call reads up to 600 and leaves at least 400 pending.
    unsigned wanted = std::min<unsigned>(pendingPayloadSize_, capacity);
    int lastResult = 0;
    while (bytesRead < wanted) {
        // One call copies at most what the descriptor has buffered, and reads the socket only when
        // that is used up, so a frame can take several rounds.
        lastResult = pendingPayloadDescriptor_->readBytes(buffer + bytesRead, wanted - bytesRead);
        if (lastResult <= 0) break;
        bytesRead += unsigned(lastResult);
    }
    // Cannot wrap below zero, since bytesRead never exceeds wanted, which is at most the pending
    // size.
    pendingPayloadSize_ = uint16_t(pendingPayloadSize_ - bytesRead);

    if (pendingPayloadSize_ > 0 && lastResult >= 0) {
        // The socket has no more for now, or the buffer is full: the next call goes on.
        incomplete = true;
        return true;
    }
    // Either the whole frame has been read or the last read failed; an error after the final byte
    // cannot occur, because the loop has ended by then.
    bool complete = pendingPayloadSize_ == 0;
    if (!complete) {
        // The frame is abandoned, so that the reader goes on to see the failed connection.
        bytesRead = 0;
        pendingPayloadSize_ = 0;
    }
    pendingPayloadSocket_ = -1;
    return complete;
}
