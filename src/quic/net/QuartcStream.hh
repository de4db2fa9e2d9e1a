// A stream of a QuartcSession: hands the peer's bytes to its delegate and keeps the bytes written to
// it until the peer has acknowledged them.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "quic/net/QuartcStreamInterface.hh"

namespace net {

class QuartcStream final : public QuartcStreamInterface {
public:
    // wantWrite(context) runs when new bytes wait to be sent.
    using WriteWanted = void(void* context);
    QuartcStream(int64_t id, WriteWanted* wantWrite, void* context);

    int64_t stream_id() const override { return id_; }
    uint64_t bytes_buffered() const override { return bufferedBytes_; }
    void SetDelegate(Delegate* delegate) override { delegate_ = delegate; }
    bool Write(const RefCountedPtr<IOBuffer>* buffers, const size_t* lengths, size_t count,
               const WriteParameters& parameters) override;

    // The peer's next bytes; fin: they end the stream, which the delegate then hears as a count 0.
    void deliver(const uint8_t* bytes, size_t count, bool fin);
    // The peer acknowledged every byte before offset + length.
    void acknowledge(uint64_t offset, uint64_t length);
    void close();

    // The bytes not yet handed to the connection, as at most maxVectors pieces; their count.
    size_t unsentData(ngtcp2_vec* vectors, size_t maxVectors) const;
    bool hasUnsentData() const { return sentOffset_ < writtenOffset_ || (finWritten_ && !finSent_); }
    bool finUnsent() const { return finWritten_ && !finSent_; }
    // The connection took count more bytes (and the fin, when finTaken).
    void onSent(size_t count, bool finTaken);

    // Refuses writes while this many bytes wait for acknowledgement.
    static constexpr uint64_t kMaxBufferedBytes = 256 * 1024;

private:
    struct Chunk {
        RefCountedPtr<IOBuffer> buffer;
        size_t length;
    };

    int64_t id_;
    WriteWanted* wantWrite_;
    void* context_;
    Delegate* delegate_ = nullptr;
    std::deque<Chunk> chunks_;  // written and not acknowledged, oldest first
    uint64_t firstChunkOffset_ = 0;
    uint64_t sentOffset_ = 0;
    uint64_t writtenOffset_ = 0;
    uint64_t bufferedBytes_ = 0;
    bool finWritten_ = false;
    bool finSent_ = false;
};

}  // namespace net
