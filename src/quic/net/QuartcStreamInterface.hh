// One QUIC stream of a session: the bytes the peer sends on it go to the delegate in order, and
// writes queue bytes for the peer up to a buffered-bytes limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/net/IOBuffer.hh"

namespace net {

class QuartcStreamInterface {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // The stream's next bytes, in order; count 0 once, after the peer ended the stream.
        virtual void onStreamData(QuartcStreamInterface* stream, const char* bytes, size_t count) = 0;
        // The stream is closed in both directions; the stream object goes after this returns.
        virtual void OnClose(QuartcStreamInterface* stream) = 0;
        // The bytes buffered for sending went down (the peer acknowledged some).
        virtual void OnBufferChanged(QuartcStreamInterface* stream) = 0;
    };

    struct WriteParameters {
        bool fin = false;
    };

    virtual ~QuartcStreamInterface() = default;

    virtual int64_t stream_id() const = 0;
    // Bytes written and not yet acknowledged by the peer.
    virtual uint64_t bytes_buffered() const = 0;
    virtual void SetDelegate(Delegate* delegate) = 0;
    // Queues count buffers (buffers[i] with lengths[i] bytes) for the peer, all or nothing: false,
    // and nothing queued, while the buffered bytes are at the stream's limit or after a fin.
    virtual bool Write(const RefCountedPtr<IOBuffer>* buffers, const size_t* lengths, size_t count,
                       const WriteParameters& parameters) = 0;
};

}  // namespace net
