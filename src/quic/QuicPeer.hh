// The base of a QUIC endpoint that carries one track's RTP packets: it owns the QUIC layer's
// runtime (task runner, clock, factory), the current session and the queue of outgoing frames,
// and hands received packets to its delegate, the track's RTP interface.
#pragma once

#include <deque>
#include <memory>

#include "core/UsageEnvironment.hh"
#include "net/Groupsock.hh"
#include "quic/QuicClockImpl.hh"
#include "quic/QuicIOBuffer.hh"
#include "quic/QuicIOBufferCacheMap.hh"
#include "quic/QuicTaskRunner.hh"
#include "quic/net/IOBuffer.hh"
#include "quic/net/QuartcFactoryInterface.hh"
#include "quic/net/QuartcSessionInterface.hh"
#include "quic/net/QuartcStreamInterface.hh"

namespace Rtsp {

class QuicPeer {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // One complete packet; the bytes are valid only during the call, which must not destroy
        // the peer.
        virtual void onPacketReceived(const unsigned char* bytes, unsigned length) = 0;
        virtual void onConnectionClosed(int errorCode, bool closedByRemote) = 0;
    };

    // The runtime and the factory made from it; no session and no stream yet.
    QuicPeer(UsageEnvironment& env, Groupsock& socket);
    virtual ~QuicPeer();
    QuicPeer(const QuicPeer&) = delete;
    QuicPeer& operator=(const QuicPeer&) = delete;

    void setDelegate(Delegate* delegate) { delegate_ = delegate; }
    Delegate* delegate() const { return delegate_; }

    // Offers one frame to the stream, all or nothing: the stream's answer, false without a stream.
    virtual bool writeBuffer(const net::RefCountedPtr<QuicIOBuffer>& buffer);
    // Frames the packet, queues it and offers the queue to the stream in order: true when the
    // stream took every queued frame. A refused frame stays first in the queue for the next call;
    // nothing is dropped. False, and nothing queued, for length 0, a length the frame's length
    // field cannot carry, or without a stream.
    virtual bool write(const unsigned char* bytes, unsigned length);

    // False when the QUIC layer could not make its factory (no TLS credentials).
    bool hasFactory() const { return factory_ != nullptr; }

protected:
    UsageEnvironment& env() { return env_; }
    Groupsock& socket() { return socket_; }
    QuicClockImpl& clock() { return clock_; }
    net::QuartcFactoryInterface* factory() { return factory_.get(); }
    std::unique_ptr<net::QuartcSessionInterface>& session() { return session_; }
    // The stream that writes go to (not owned), or null.
    void setStream(net::QuartcStreamInterface* stream) { stream_ = stream; }

private:
    bool drainPendingWrites();

    // Members are destroyed in reverse order: the queue (giving its storage back), the cache share,
    // the session before the factory, and the task runner and clock that the session's timers use
    // last of all.
    Groupsock& socket_;
    UsageEnvironment& env_;
    Delegate* delegate_ = nullptr;
    QuicTaskRunner taskRunner_;
    QuicClockImpl clock_;
    std::unique_ptr<net::QuartcFactoryInterface> factory_;
    std::unique_ptr<net::QuartcSessionInterface> session_;
    net::QuartcStreamInterface* stream_ = nullptr;
    std::shared_ptr<QuicIOBufferCacheMap> bufferCache_;
    std::deque<net::RefCountedPtr<QuicIOBuffer>> pendingWrites_;
};

}  // namespace Rtsp
