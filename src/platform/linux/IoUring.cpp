#include "platform/linux/IoUring.hh"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/Memory.hh"

namespace platform {

namespace {

constexpr unsigned kRequiredFeatures = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_EXT_ARG;
constexpr unsigned kBufferGroup = 0;

unsigned loadAcquire(const unsigned* at) {
    return __atomic_load_n(at, __ATOMIC_ACQUIRE);
}

void storeRelease(unsigned* at, unsigned value) {
    __atomic_store_n(at, value, __ATOMIC_RELEASE);
}

void* mapShared(int fd, size_t bytes, off_t offset) {
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
    return at == MAP_FAILED ? nullptr : at;
}

void* mapAnonymous(size_t bytes) {
    void* at =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return at == MAP_FAILED ? nullptr : at;
}

template <typename T>
T* at(void* base, unsigned offset) {
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

IoUring* IoUring::create(unsigned submissionEntries, unsigned completionEntries) {
    io_uring_params params{};
    // Completion work runs only when the loop asks for completions: it never interrupts the thread
    // (a blocking send, a sleep), and batches. That binds the ring to the thread creating it.
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER |
                   IORING_SETUP_DEFER_TASKRUN;
    params.cq_entries = completionEntries;
    const long fd = syscall(__NR_io_uring_setup, submissionEntries, &params);
    if (fd < 0) return nullptr;
    auto* ring = new IoUring();
    ring->fd_ = int(fd);
    if ((params.features & kRequiredFeatures) != kRequiredFeatures || !ring->mapRings(params)) {
        delete ring;
        return nullptr;
    }
    return ring;
}

bool IoUring::mapRings(const io_uring_params& params) {
    ringsBytes_ = std::max(size_t(params.sq_off.array) + params.sq_entries * sizeof(unsigned),
                           size_t(params.cq_off.cqes) + params.cq_entries * sizeof(io_uring_cqe));
    rings_ = mapShared(fd_, ringsBytes_, IORING_OFF_SQ_RING);
    sqesBytes_ = params.sq_entries * sizeof(io_uring_sqe);
    sqes_ = static_cast<io_uring_sqe*>(mapShared(fd_, sqesBytes_, IORING_OFF_SQES));
    if (rings_ == nullptr || sqes_ == nullptr) return false;
    sqHead_ = at<unsigned>(rings_, params.sq_off.head);
    sqTail_ = at<unsigned>(rings_, params.sq_off.tail);
    sqMask_ = *at<unsigned>(rings_, params.sq_off.ring_mask);
    sqEntries_ = params.sq_entries;
    // Entry i always sits in slot i, so the index array is filled once.
    unsigned* sqArray = at<unsigned>(rings_, params.sq_off.array);
    for (unsigned i = 0; i < sqEntries_; ++i) sqArray[i] = i;
    filled_ = submitted_ = *sqTail_;
    cqHead_ = at<unsigned>(rings_, params.cq_off.head);
    cqTail_ = at<unsigned>(rings_, params.cq_off.tail);
    cqMask_ = *at<unsigned>(rings_, params.cq_off.ring_mask);
    cqes_ = at<io_uring_cqe>(rings_, params.cq_off.cqes);
    return true;
}

IoUring::~IoUring() {
    if (bufferRing_ != nullptr) {
        // First, so that the kernel selects no buffer while the ring shuts down.
        io_uring_buf_reg reg{};
        reg.bgid = kBufferGroup;
        syscall(__NR_io_uring_register, fd_, IORING_UNREGISTER_PBUF_RING, &reg, 1);
    }
    close(fd_);
    if (rings_ != nullptr) munmap(rings_, ringsBytes_);
    if (sqes_ != nullptr) munmap(sqes_, sqesBytes_);
    if (bufferRing_ != nullptr) munmap(bufferRing_, bufferRingBytes_);
    unmapHugePages(buffers_, buffersBytes_);
}

io_uring_sqe* IoUring::nextSubmission() {
    if (filled_ - loadAcquire(sqHead_) >= sqEntries_) {
        enter(false, 0);
        if (filled_ - loadAcquire(sqHead_) >= sqEntries_) return nullptr;
    }
    io_uring_sqe* sqe = &sqes_[filled_ & sqMask_];
    std::memset(sqe, 0, sizeof *sqe);
    ++filled_;
    return sqe;
}

void IoUring::enter(bool wait, int64_t timeoutMicros) {
    const unsigned toSubmit = filled_ - submitted_;
    if (toSubmit > 0) storeRelease(sqTail_, filled_);
    __kernel_timespec timeout{};
    io_uring_getevents_arg arg{};
    arg.sigmask_sz = _NSIG / 8;
    if (wait && timeoutMicros >= 0) {
        timeout.tv_sec = timeoutMicros / 1000000;
        timeout.tv_nsec = (timeoutMicros % 1000000) * 1000;
        arg.ts = reinterpret_cast<uint64_t>(&timeout);
    }
    // A time-out or a signal just ends the wait; entries the kernel did not take are offered again.
    syscall(__NR_io_uring_enter, fd_, toSubmit, wait ? 1u : 0u, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG,
            &arg, sizeof arg);
    submitted_ = loadAcquire(sqHead_);
}

const io_uring_cqe* IoUring::peekCompletion() const {
    const unsigned head = *cqHead_;
    return head != loadAcquire(cqTail_) ? &cqes_[head & cqMask_] : nullptr;
}

void IoUring::consumeCompletion() {
    storeRelease(cqHead_, *cqHead_ + 1);
}

bool IoUring::provideBuffers(unsigned count, unsigned size) {
    bufferRingBytes_ = count * sizeof(io_uring_buf);
    bufferRing_ = static_cast<io_uring_buf_ring*>(mapAnonymous(bufferRingBytes_));
    bufferSize_ = size;
    // Whole cache lines each, so that no two buffers share one.
    bufferStride_ = (size + 63) & ~63u;
    // On huge pages of their own: every datagram is copied through them. Faulted in as the kernel
    // first fills them, a huge page at a time: zeroing megabytes at once would hold up the loop
    // just as a stream starts, and its first packets with it.
    buffersBytes_ = (size_t(count) * bufferStride_ + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    buffers_ = static_cast<unsigned char*>(mapHugePages(buffersBytes_, Faulting::atFirstTouch));
    if (bufferRing_ == nullptr || buffers_ == nullptr) return false;
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uint64_t>(bufferRing_);
    reg.ring_entries = count;
    reg.bgid = kBufferGroup;
    if (syscall(__NR_io_uring_register, fd_, IORING_REGISTER_PBUF_RING, &reg, 1) != 0) {
        munmap(bufferRing_, bufferRingBytes_);
        bufferRing_ = nullptr;
        return false;
    }
    bufferMask_ = count - 1;
    for (unsigned id = 0; id < count; ++id) recycleBuffer(id);
    publishBuffers();
    return true;
}

void IoUring::recycleBuffer(unsigned id) {
    // Indexed by hand: in C++ the header's flexible array sits one word off. Field by field: the
    // first entry's last field is the ring's tail.
    io_uring_buf& entry = reinterpret_cast<io_uring_buf*>(bufferRing_)[bufferTail_ & bufferMask_];
    entry.addr = reinterpret_cast<uint64_t>(buffer(id));
    entry.len = bufferSize_;
    entry.bid = uint16_t(id);
    ++bufferTail_;
}

void IoUring::publishBuffers() {
    __atomic_store_n(&bufferRing_->tail, bufferTail_, __ATOMIC_RELEASE);
}

}  // namespace platform
