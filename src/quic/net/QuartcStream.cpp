/*
 * Queues outgoing bytes in stream order and passes incoming ones straight to the delegate. Write
 * appends chunks and wakes the connection, unsentData exposes what lies past sentOffset_, and
 * onSent advances that mark. Sent chunks stay queued until acknowledge frees them, since ngtcp2
 * keeps pointers into them for retransmission.
 */
#include "quic/net/QuartcStream.hh"

namespace net {

QuartcStream::QuartcStream(int64_t id, WriteWanted* wantWrite, void* context)
    : id_(id), wantWrite_(wantWrite), context_(context) {}

bool QuartcStream::Write(const RefCountedPtr<IOBuffer>* buffers, const size_t* lengths, size_t count,
                         const WriteParameters& parameters) {
    // The limit is tested before adding, so one accepted write may carry bufferedBytes_ past it.
    if (finWritten_ || bufferedBytes_ >= kMaxBufferedBytes) return false;
    for (size_t i = 0; i < count; ++i) {
        if (lengths[i] == 0) continue;
        chunks_.push_back(Chunk{buffers[i], lengths[i]});
        writtenOffset_ += lengths[i];
        bufferedBytes_ += lengths[i];
    }
    finWritten_ = parameters.fin;
    // A bare fin counts as unsent too, so an empty write with fin still wakes the connection.
    if (hasUnsentData()) wantWrite_(context_);
    return true;
}

void QuartcStream::deliver(const uint8_t* bytes, size_t count, bool fin) {
    if (delegate_ == nullptr) return;
    if (count > 0) delegate_->onStreamData(this, reinterpret_cast<const char*>(bytes), count);
    if (fin) delegate_->onStreamData(this, nullptr, 0);
}

void QuartcStream::acknowledge(uint64_t offset, uint64_t length) {
    const uint64_t acknowledgedEnd = offset + length;
    bool released = false;
    // Only whole chunks go: with 100 and 50 bytes queued from offset 0, an acknowledged end of 120
    // leaves 50 buffered.
    while (!chunks_.empty() && firstChunkOffset_ + chunks_.front().length <= acknowledgedEnd) {
        firstChunkOffset_ += chunks_.front().length;
        bufferedBytes_ -= chunks_.front().length;
        chunks_.pop_front();
        released = true;
    }
    if (released && delegate_ != nullptr) delegate_->OnBufferChanged(this);
}

void QuartcStream::close() {
    if (delegate_ != nullptr) delegate_->OnClose(this);
}

size_t QuartcStream::unsentData(ngtcp2_vec* vectors, size_t maxVectors) const {
    size_t used = 0;
    uint64_t chunkOffset = firstChunkOffset_;
    for (const Chunk& chunk : chunks_) {
        if (used == maxVectors) break;
        const uint64_t chunkEnd = chunkOffset + chunk.length;
        if (chunkEnd > sentOffset_) {
            // With the same two chunks and sentOffset_ 120, the first is passed over and the
            // second yields skip 20, len 30.
            const uint64_t skip = sentOffset_ > chunkOffset ? sentOffset_ - chunkOffset : 0;
            vectors[used].base = reinterpret_cast<uint8_t*>(chunk.buffer->data()) + skip;
            vectors[used].len = size_t(chunk.length - skip);
            ++used;
        }
        chunkOffset = chunkEnd;
    }
    return used;
}

void QuartcStream::onSent(size_t count, bool finTaken) {
    sentOffset_ += count;
    if (finTaken) finSent_ = true;
}

}  // namespace net
