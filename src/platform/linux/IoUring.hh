// The few parts of io_uring the event loop uses, on the raw system calls: the submission and
// completion rings mapped into the process, and one ring of buffers that the kernel receives
// datagrams into. Only the thread that created it may use it.
#pragma once

#include <linux/io_uring.h>

#include <cstddef>
#include <cstdint>

namespace platform {

class IoUring {
public:
    // Null where the kernel has no io_uring, lacks a feature used here, or forbids it.
    static IoUring* create(unsigned submissionEntries, unsigned completionEntries);
    ~IoUring();
    IoUring(const IoUring&) = delete;
    IoUring& operator=(const IoUring&) = delete;

    // A cleared entry to fill. A full ring is submitted first; null when even that fails.
    io_uring_sqe* nextSubmission();
    bool hasSubmissions() const { return filled_ != submitted_; }
    // Submits the entries filled so far and runs the kernel's pending completion work; with wait,
    // then sleeps until a completion is there or timeoutMicros passed (negative: however long).
    void enter(bool wait, int64_t timeoutMicros);

    // The oldest completion not yet consumed, or null.
    const io_uring_cqe* peekCompletion() const;
    void consumeCompletion();

    // count buffers (a power of two) of size bytes, as buffer group 0. False when refused.
    bool provideBuffers(unsigned count, unsigned size);
    unsigned char* buffer(unsigned id) const { return buffers_ + size_t(id) * bufferStride_; }
    // Queues buffer id for the kernel again; publishBuffers hands the queued ones over.
    void recycleBuffer(unsigned id);
    void publishBuffers();

private:
    IoUring() = default;
    bool mapRings(const io_uring_params& params);

    int fd_ = -1;
    void* rings_ = nullptr;  // the submission and completion rings share one mapping
    size_t ringsBytes_ = 0;
    io_uring_sqe* sqes_ = nullptr;
    size_t sqesBytes_ = 0;
    unsigned* sqHead_ = nullptr;
    unsigned* sqTail_ = nullptr;
    unsigned sqMask_ = 0;
    unsigned sqEntries_ = 0;
    unsigned filled_ = 0;     // entries filled, as a running count
    unsigned submitted_ = 0;  // of those, the ones the kernel took
    unsigned* cqHead_ = nullptr;
    unsigned* cqTail_ = nullptr;
    unsigned cqMask_ = 0;
    io_uring_cqe* cqes_ = nullptr;

    io_uring_buf_ring* bufferRing_ = nullptr;
    size_t bufferRingBytes_ = 0;
    unsigned char* buffers_ = nullptr;
    size_t buffersBytes_ = 0;
    unsigned bufferSize_ = 0;
    unsigned bufferStride_ = 0;
    unsigned bufferMask_ = 0;
    uint16_t bufferTail_ = 0;
};

}  // namespace platform
