/*
 * Sends to whichever address setPeerAddress stored last, so the peer can redirect a session after
 * the client moves without the session knowing.
 */
#include "quic/QuicServerPacketTransport.hh"

namespace Rtsp {

namespace {

constexpr uint8_t kTtl = 255;

}  // namespace

QuicServerPacketTransport::QuicServerPacketTransport(UsageEnvironment& /*env*/, Groupsock& socket)
    : socket_(socket) {}

int QuicServerPacketTransport::Write(const char* buffer, size_t length) {
    socket_.sendDatagram(peerAddress_.address, peerAddress_.port, kTtl,
                         reinterpret_cast<const unsigned char*>(buffer), uint32_t(length));
    return int(length);
}

}  // namespace Rtsp
