/*
 * Routes each datagram of the track's socket by its connection id: to the current session, to a
 * candidate still in its handshake, or to a newly made session. A connection that opens while none
 * is live becomes current as soon as its first packet is accepted. Beside a live one it waits in
 * candidate_ until CandidateDelegate reports its handshake and promoteCandidate swaps it in; a
 * newer candidate replaces an older one. Stream bytes of the current session pass through
 * onStreamData and frameReader_ to onPacket and the delegate.
 */
#include "quic/QuicServerPeer.hh"

#include <cinttypes>
#include <cstring>

#include "quic/ConsoleLine.hh"

namespace Rtsp {

namespace {

// The address and port fields as they lie in memory (network order), read as little-endian numbers.
uint32_t littleEndianValueOf(uint32_t networkOrderAddress) {
    unsigned char bytes[4];
    std::memcpy(bytes, &networkOrderAddress, sizeof bytes);
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

unsigned littleEndianValueOf(uint16_t networkOrderPort) {
    // Port 443 lies in memory as 01 bb and becomes 0xbb01, or 47873.
    unsigned char bytes[2];
    std::memcpy(bytes, &networkOrderPort, sizeof bytes);
    return unsigned(bytes[0]) | unsigned(bytes[1]) << 8;
}

bool sameEndpoint(const SocketAddress& first, const SocketAddress& second) {
    return first.address == second.address && first.port == second.port;
}

}  // namespace

// The session writes through a borrowed pointer to the transport, so it must stay declared after
// it: members are destroyed in reverse order, and the session has to go first.
struct QuicServerPeer::CandidateConnection {
    uint64_t id;
    SocketAddress address;
    std::unique_ptr<QuicServerPacketTransport> transport;
    std::unique_ptr<net::QuartcSessionInterface> session;
};

// Hears the candidate's session until its handshake completes; its streams stay silent until then.
class QuicServerPeer::CandidateDelegate final : public net::QuartcSessionInterface::Delegate,
                                                public net::QuartcStreamInterface::Delegate {
public:
    explicit CandidateDelegate(QuicServerPeer& peer) : peer_(peer) {}

    void OnCryptoHandshakeComplete() override { peer_.promoteCandidate(); }
    void OnIncomingStream(net::QuartcStreamInterface* stream) override { stream->SetDelegate(this); }
    // Nothing is freed, as the call comes from inside the candidate's own session. The closed
    // candidate stays in candidate_ and refuses its packets until a later candidate replaces it or
    // the peer goes.
    void OnConnectionClosed(int /*errorCode*/, bool /*closedByRemote*/) override {}
    void onStreamData(net::QuartcStreamInterface* /*stream*/, const char* /*bytes*/,
                      size_t /*count*/) override {}
    void OnClose(net::QuartcStreamInterface* /*stream*/) override {}
    void OnBufferChanged(net::QuartcStreamInterface* /*stream*/) override {}

private:
    QuicServerPeer& peer_;
};

QuicServerPeer::QuicServerPeer(UsageEnvironment& env, Groupsock& socket)
    : QuicPeer(env, socket),
      packetReader_(std::make_unique<QuicPacketReader>(env, socket, clock())),
      candidateDelegate_(std::make_unique<CandidateDelegate>(*this)) {
    packetReader_->setDelegate(this);
}

QuicServerPeer::~QuicServerPeer() {
    // Sessions go before the transports they write to; neither sends anything on the way.
    candidate_.reset();
    // The session is held by the base class, which is destroyed after this class's members;
    // without this line the transport would be gone before it.
    session().reset();
    packetTransport_.reset();
    packetReader_.reset();
}

void QuicServerPeer::onIncomingPacket(const SocketAddress& source, const net::QuicPacketPublicHeader& header,
                                      const net::QuicReceivedPacket& packet) {
    const uint64_t id = header.connection_id;
    // Zero is what connectionId_ holds before the first connection, so refusing it here means that
    // a match below is a connection makeCurrent has installed.
    if (id == 0) {
        writeConsoleLine("invalid id=%" PRIu64 " addr=%" PRIu32 ":%u", id,
                         littleEndianValueOf(source.address), littleEndianValueOf(source.port));
        return;
    }
    if (id == connectionId_) {
        processForCurrentConnection(source, packet);
    } else if (candidate_ != nullptr && id == candidate_->id) {
        processForCandidate(source, packet);
    } else {
        openConnection(id, source, packet);
    }
}

void QuicServerPeer::processForCurrentConnection(const SocketAddress& source,
                                                 const net::QuicReceivedPacket& packet) {
    if (!sameEndpoint(source, peerAddress_)) {
        // The client moved (or its NAT rebound it): the session's packets follow it.
        if (packetTransport_ != nullptr) {
            packetTransport_->setPeerAddress(source);
            peerAddress_ = source;
        } else {
            writeConsoleLine(" 异常流程1");
        }
    }
    if (session() == nullptr) {
        writeConsoleLine(" 异常流程2");
        return;
    }
    session()->ProcessUdpPacket(packet);
}

// candidate_ must not be used after the session has processed the packet: a handshake that
// completes inside that call moves it out through promoteCandidate.
void QuicServerPeer::processForCandidate(const SocketAddress& source, const net::QuicReceivedPacket& packet) {
    if (!sameEndpoint(source, candidate_->address)) {
        candidate_->transport->setPeerAddress(source);
        candidate_->address = source;
    }
    // Its handshake may complete in here and make it current.
    candidate_->session->ProcessUdpPacket(packet);
}

void QuicServerPeer::openConnection(uint64_t id, const SocketAddress& source,
                                    const net::QuicReceivedPacket& packet) {
    std::unique_ptr<CandidateConnection> connection = makeConnection(id, source);
    if (connection == nullptr) return;
    // A closed session still sits in session() but does not count as live, so a publisher that
    // reconnects under a new id need not wait as a candidate.
    const bool takesOverAtOnce = !hasLiveConnection();
    net::QuartcSessionInterface& session = *connection->session;
    // The delegate has to be in place before the packet can raise callbacks, and ProcessUdpPacket
    // refuses packets until the handshake is started, so both steps come before it.
    session.SetDelegate(takesOverAtOnce ? static_cast<net::QuartcSessionInterface::Delegate*>(this)
                                        : candidateDelegate_.get());
    session.OnTransportCanWrite();
    session.StartCryptoHandshake();
    // Anything but a valid Initial of a new connection is dropped here, and changes nothing.
    if (!session.ProcessUdpPacket(packet)) return;
    writeConsoleLine("createSession connectionId=%" PRIu64 " addr=%" PRIu32 ":%u", id,
                     littleEndianValueOf(source.address), littleEndianValueOf(source.port));
    if (takesOverAtOnce) {
        makeCurrent(std::move(connection));
    } else {
        candidate_ = std::move(connection);
    }
}

std::unique_ptr<QuicServerPeer::CandidateConnection> QuicServerPeer::makeConnection(
    uint64_t id, const SocketAddress& source) {
    if (factory() == nullptr) return nullptr;
    auto connection = std::make_unique<CandidateConnection>();
    connection->id = id;
    connection->address = source;
    connection->transport = std::make_unique<QuicServerPacketTransport>(env(), socket());
    connection->transport->setPeerAddress(source);
    net::QuartcSessionConfig config;
    config.is_server = true;
    // The session gets a raw pointer. The transport lives on the heap, so that pointer stays good
    // when its owner later moves into packetTransport_.
    config.packet_transport = connection->transport.get();
    config.connection_id = id;
    connection->session = factory()->CreateQuartcSession(config);
    if (connection->session == nullptr) return nullptr;
    return connection;
}

bool QuicServerPeer::hasLiveConnection() {
    return session() != nullptr && !session()->IsClosed();
}

void QuicServerPeer::makeCurrent(std::unique_ptr<CandidateConnection> connection) {
    // The replaced session goes without a word to its client, before the transport it wrote to.
    std::unique_ptr<net::QuartcSessionInterface> replaced = std::move(session());
    session() = std::move(connection->session);
    replaced.reset();
    packetTransport_ = std::move(connection->transport);
    connectionId_ = connection->id;
    peerAddress_ = connection->address;
    // Half a frame of the replaced connection must not run into the first of this one.
    frameReader_ = QuicFrameReader();
}

void QuicServerPeer::promoteCandidate() {
    writeConsoleLine("OnCryptoHandshakeComplete");
    // This runs inside a callback of the very session being promoted. Only its ownership moves and
    // only the replaced session is destroyed, so it is safe to return into it. The pointer is
    // taken first because makeCurrent empties the candidate.
    net::QuartcSessionInterface* promoted = candidate_->session.get();
    makeCurrent(std::move(candidate_));
    promoted->SetDelegate(this);
}

void QuicServerPeer::OnCryptoHandshakeComplete() {
    writeConsoleLine("OnCryptoHandshakeComplete");
}

void QuicServerPeer::OnIncomingStream(net::QuartcStreamInterface* stream) {
    writeConsoleLine("OnIncomingStream");
    stream->SetDelegate(this);
}

void QuicServerPeer::OnConnectionClosed(int errorCode, bool closedByRemote) {
    writeConsoleLine("OnConnectionClosed");
    if (delegate() != nullptr) delegate()->onConnectionClosed(errorCode, closedByRemote);
}

void QuicServerPeer::onStreamData(net::QuartcStreamInterface* /*stream*/, const char* bytes, size_t count) {
    // A frame may be split over several calls; frameReader_ keeps the unfinished part between them
    // and passes finished packets to onPacket.
    frameReader_.consume(reinterpret_cast<const unsigned char*>(bytes), count, *this);
}

void QuicServerPeer::OnClose(net::QuartcStreamInterface* /*stream*/) {
    writeConsoleLine("OnClose");
}

void QuicServerPeer::OnBufferChanged(net::QuartcStreamInterface* /*stream*/) {
    writeConsoleLine("OnBufferChanged");
}

void QuicServerPeer::onPacket(const unsigned char* bytes, unsigned length) {
    if (delegate() != nullptr) delegate()->onPacketReceived(bytes, length);
}

}  // namespace Rtsp
