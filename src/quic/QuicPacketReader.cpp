#include "quic/QuicPacketReader.hh"

#include <memory>

#include "net/SocketRoutines.hh"
#include "quic/ConsoleLine.hh"

namespace Rtsp {

namespace {

constexpr unsigned kReceiveBufferSize = 51200;

// The batch being processed. One area serves every reader of the thread: a batch is processed to
// its end before the loop reads another socket, and the area stays warm in the cache.
unsigned char* batchArea() {
    thread_local std::unique_ptr<unsigned char[]> area(
        new unsigned char[QuicPacketReader::kBatchSize * QuicPacketReader::kDatagramCapacity]);
    return area.get();
}

}  // namespace

QuicPacketReader::QuicPacketReader(UsageEnvironment& env, Groupsock& socket, net::QuartcClockInterface& clock)
    : env_(env),
      socket_(socket),
      framer_(net::AllSupportedVersions(), 0, net::Perspective::kServer),
      clock_(clock) {
    framer_.set_visitor(this);
    if (socket_.socketNum() < 0) return;
    if (getReceiveBufferSize(env_, socket_.socketNum()) < kReceiveBufferSize) {
        increaseReceiveBufferTo(env_, socket_.socketNum(), kReceiveBufferSize);
    }
    env_.taskScheduler().setBackgroundHandling(socket_.socketNum(), SOCKET_READABLE, readHandler, this);
}

QuicPacketReader::~QuicPacketReader() {
    if (socket_.socketNum() >= 0) env_.taskScheduler().disableBackgroundHandling(socket_.socketNum());
}

void QuicPacketReader::readHandler(void* reader, int /*conditionMask*/) {
    static_cast<QuicPacketReader*>(reader)->readDatagrams();
}

void QuicPacketReader::readDatagrams() {
    platform::ReceivedDatagram datagrams[kBatchSize];
    unsigned char* area = batchArea();
    for (unsigned i = 0; i < kBatchSize; ++i) {
        datagrams[i].buffer = area + i * kDatagramCapacity;
        datagrams[i].capacity = kDatagramCapacity;
    }
    const int received = socket_.handleReadBatch(datagrams, kBatchSize);
    if (received < 0) {
        writeConsoleLine("read packet fail ");
        return;
    }
    // The datagrams of one batch were all waiting at the same moment.
    const int64_t receivedAt = clock_.NowMicroseconds();
    for (int i = 0; i < received; ++i) {
        const platform::ReceivedDatagram& datagram = datagrams[i];
        // No QUIC datagram of ours is longer than the buffer: a cut one could not be read anyway.
        if (datagram.truncated) {
            writeConsoleLine("read packet fail ");
            continue;
        }
        const net::QuicReceivedPacket packet(reinterpret_cast<const char*>(datagram.buffer), datagram.size,
                                             receivedAt);
        packet_ = &packet;
        source_ = SocketAddress{datagram.address, datagram.port};
        framer_.ProcessPacket(packet);
        packet_ = nullptr;
    }
}

void QuicPacketReader::OnError(net::QuicFramer* framer) {
    writeConsoleLine("Dispatcher::OnError %d", int(framer->error()));
}

bool QuicPacketReader::OnProtocolVersionMismatch(uint32_t /*receivedVersion*/) {
    writeConsoleLine("Dispatcher::OnProtocolVersionMismatch");
    return true;
}

void QuicPacketReader::OnVersionNegotiationPacket() {
    writeConsoleLine("Dispatcher::OnVersionNegotiationPacket");
}

bool QuicPacketReader::OnUnauthenticatedPublicHeader(const net::QuicPacketPublicHeader& header) {
    if (source_.port != 0 && delegate_ != nullptr) delegate_->onIncomingPacket(source_, header, *packet_);
    // The rest of the packet is the connection's to decrypt.
    return false;
}

}  // namespace Rtsp
