/*
 * Frames packets into cached buffers, queues them and offers them to the current stream one at a
 * time, oldest first.
 */
#include "quic/QuicPeer.hh"

namespace Rtsp {

QuicPeer::QuicPeer(UsageEnvironment& env, Groupsock& socket)
    : socket_(socket),
      env_(env),
      taskRunner_(env),
      factory_(net::CreateQuartcFactory(net::QuartcFactoryConfig{&taskRunner_, &clock_})),
      bufferCache_(std::make_shared<QuicIOBufferCacheMap>()) {}

QuicPeer::~QuicPeer() = default;

bool QuicPeer::writeBuffer(const net::RefCountedPtr<QuicIOBuffer>& buffer) {
    if (stream_ == nullptr) return false;
    const net::RefCountedPtr<net::IOBuffer> buffers[] = {buffer};
    const size_t lengths[] = {size_t(buffer->size())};
    return stream_->Write(buffers, lengths, 1, net::QuartcStreamInterface::WriteParameters{});
}

bool QuicPeer::write(const unsigned char* bytes, unsigned length) {
    if (length == 0 || length > QuicIOBuffer::kMaxPacketLength || stream_ == nullptr) return false;
    // From here on false means "still queued", not "lost": a caller that passes the same packet
    // again would have it sent twice.
    pendingWrites_.emplace_back(new QuicIOBuffer(bufferCache_, bytes, length));
    return drainPendingWrites();
}

// Reached only through write(), so a refused frame waits until the next acceptable packet is
// written.
bool QuicPeer::drainPendingWrites() {
    while (!pendingWrites_.empty()) {
        if (!writeBuffer(pendingWrites_.front())) return false;
        pendingWrites_.pop_front();
    }
    return true;
}

}  // namespace Rtsp
