#include "platform/linux/UringReadiness.hh"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Clock.hh"

namespace platform {

namespace {

constexpr unsigned kSubmissionEntries = 256;
// Each buffer: the kernel's header, room for the sender's address and for control messages, the
// payload. No control message is asked for; their room keeps the payload on a cache line.
constexpr unsigned kNameBytes = sizeof(sockaddr_in);
constexpr unsigned kControlBytes = 32;
constexpr unsigned kPayloadOffset = sizeof(io_uring_recvmsg_out) + kNameBytes + kControlBytes;
static_assert(kPayloadOffset % 64 == 0, "the payload starts a cache line");

constexpr uint64_t userDataOf(int socketNum, uint32_t generation) {
    return (uint64_t(generation) << 32) | uint32_t(socketNum);
}

// Completions that are no socket's: the epoll watch (numbered, so that an old watch's last word
// is told apart) and cancellations.
constexpr int kEpollWatchSocket = -1;
constexpr uint64_t kCancellation = userDataOf(-2, 0);
constexpr uint64_t kDeadline = userDataOf(-3, 0);

int socketOf(uint64_t userData) {
    return int(uint32_t(userData));
}

uint32_t generationOf(uint64_t userData) {
    return uint32_t(userData >> 32);
}

void prepareReceive(io_uring_sqe& sqe, int socketNum, const msghdr& message, uint64_t userData) {
    sqe.opcode = IORING_OP_RECVMSG;
    sqe.fd = socketNum;
    sqe.addr = reinterpret_cast<uint64_t>(&message);
    sqe.len = 1;
    sqe.ioprio = IORING_RECV_MULTISHOT;
    sqe.flags = IOSQE_BUFFER_SELECT;
    sqe.buf_group = 0;
    sqe.user_data = userData;
}

void prepareCancel(io_uring_sqe& sqe, uint64_t target, uint64_t userData) {
    sqe.opcode = IORING_OP_ASYNC_CANCEL;
    sqe.fd = -1;
    sqe.addr = target;
    sqe.user_data = userData;
}

void prepareTimeout(io_uring_sqe& sqe, const __kernel_timespec& deadline) {
    sqe.opcode = IORING_OP_TIMEOUT;
    sqe.fd = -1;
    sqe.addr = reinterpret_cast<uint64_t>(&deadline);
    sqe.len = 1;
    sqe.off = 0;  // no completion count: a timer alone
    sqe.timeout_flags = IORING_TIMEOUT_ABS;
    sqe.user_data = kDeadline;
}

void prepareTimeoutUpdate(io_uring_sqe& sqe, const __kernel_timespec& deadline) {
    sqe.opcode = IORING_OP_TIMEOUT_REMOVE;
    sqe.fd = -1;
    sqe.addr = kDeadline;
    sqe.addr2 = reinterpret_cast<uint64_t>(&deadline);
    sqe.timeout_flags = IORING_TIMEOUT_UPDATE | IORING_TIMEOUT_ABS;
    // A completion for it would end the very wait it is submitted with.
    sqe.flags = IOSQE_CQE_SKIP_SUCCESS;
    sqe.user_data = kCancellation;
}

// Kernels before 6.0 take the ring but refuse multishot receives, which a throwaway socket shows.
bool multishotReceivesWork(IoUring& ring, const msghdr& message) {
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    constexpr uint64_t kProbe = 1;
    io_uring_sqe* receive = ring.nextSubmission();
    if (receive != nullptr) prepareReceive(*receive, probe, message, kProbe);
    io_uring_sqe* cancel = ring.nextSubmission();
    if (cancel != nullptr) prepareCancel(*cancel, kProbe, kCancellation);
    bool works = receive != nullptr && cancel != nullptr;
    if (works) ring.enter(false, 0);
    bool sawReceiveEnd = false;
    for (const io_uring_cqe* cqe; (cqe = ring.peekCompletion()) != nullptr; ring.consumeCompletion()) {
        if (cqe->user_data != kProbe) continue;
        sawReceiveEnd = true;
        works = works && cqe->res == -ECANCELED;
    }
    close(probe);
    return works && sawReceiveEnd;
}

}  // namespace

bool UringReadiness::ensureRing() {
    if (ring_ != nullptr) return true;
    if (ringRefused_) return false;
    // Room for a completion per buffer and for every socket's receive to end besides; the kernel
    // asks for no fewer completions than submissions.
    ring_.reset(IoUring::create(kSubmissionEntries, std::max(kSubmissionEntries, 2 * bufferCount_)));
    if (ring_ == nullptr ||
        !ring_->provideBuffers(bufferCount_, kPayloadOffset + kDatagramInterestCapacity) ||
        !multishotReceivesWork(*ring_, receiveTemplate_)) {
        ring_.reset();
        ringRefused_ = true;
    }
    return ring_ != nullptr;
}

UringReadiness::UringReadiness(std::unique_ptr<EpollReadiness> epoll, unsigned bufferCount)
    : epoll_(std::move(epoll)), bufferCount_(bufferCount) {
    // Multishot receives read only the lengths: the name and control go into each buffer.
    receiveTemplate_.msg_name = &nameSpace_;
    receiveTemplate_.msg_namelen = kNameBytes;
    receiveTemplate_.msg_control = &nameSpace_;
    receiveTemplate_.msg_controllen = kControlBytes;
}

bool UringReadiness::setInterest(int socketNum, int conditionMask, uint32_t generation) {
    cancelReceive(socketNum);
    return epoll_->setInterest(socketNum, conditionMask, generation);
}

bool UringReadiness::setDatagramInterest(int socketNum, uint32_t generation) {
    if (socketNum < 0 || !ensureRing()) return false;
    epoll_->setInterest(socketNum, 0, 0);
    cancelReceive(socketNum);
    if (size_t(socketNum) >= subscriptions_.size()) subscriptions_.resize(size_t(socketNum) + 1);
    subscriptions_[size_t(socketNum)] = Subscription{generation, true};
    ++activeSubscriptions_;
    // Room on both lists for every receive to end at once, so that no wait allocates.
    if (arming_.capacity() < activeSubscriptions_) {
        endedReceives_.reserve(2 * activeSubscriptions_);
        arming_.reserve(2 * activeSubscriptions_);
    }
    // Armed at the next wait, with every other one of this step in the same system call.
    endedReceives_.push_back(userDataOf(socketNum, generation));
    return true;
}

void UringReadiness::cancelReceive(int socketNum) {
    if (socketNum < 0 || size_t(socketNum) >= subscriptions_.size()) return;
    Subscription& subscription = subscriptions_[size_t(socketNum)];
    if (!subscription.active) return;
    endSubscription(subscription);
    // At once: the armed receive holds the socket open, and its owner is about to close it.
    cancelNow(userDataOf(socketNum, subscription.generation));
}

void UringReadiness::endSubscription(Subscription& subscription) {
    subscription.active = false;
    --activeSubscriptions_;
}

void UringReadiness::cancelNow(uint64_t target) {
    io_uring_sqe* sqe = ring_->nextSubmission();
    if (sqe == nullptr) return;
    prepareCancel(*sqe, target, kCancellation);
    ring_->enter(false, 0);
}

void UringReadiness::armReceive(uint64_t userData) {
    const int socketNum = socketOf(userData);
    const Subscription& subscription = subscriptions_[size_t(socketNum)];
    if (!subscription.active || subscription.generation != generationOf(userData)) return;
    io_uring_sqe* sqe = ring_->nextSubmission();
    if (sqe == nullptr) {
        endedReceives_.push_back(userData);
        return;
    }
    prepareReceive(*sqe, socketNum, receiveTemplate_, userData);
}

void UringReadiness::armEndedReceives() {
    if (endedReceives_.empty()) return;
    // Swapped, so that a receive that finds the ring full goes back on the list for the next wait.
    arming_.swap(endedReceives_);
    for (uint64_t userData : arming_) armReceive(userData);
    arming_.clear();
}

void UringReadiness::watchEpoll() {
    io_uring_sqe* sqe = ring_->nextSubmission();
    if (sqe == nullptr) return;
    sqe->opcode = IORING_OP_POLL_ADD;
    sqe->fd = epoll_->descriptor();
    sqe->poll32_events = POLLIN;
    sqe->len = IORING_POLL_ADD_MULTI;
    sqe->user_data = userDataOf(kEpollWatchSocket, ++watchSerial_);
    epollWatched_ = true;
    epollPending_ = true;
}

void UringReadiness::unwatchEpoll() {
    if (!epollWatched_) return;
    epollWatched_ = false;
    // Before the loop sleeps in epoll: a watch left armed would break every such sleep.
    cancelNow(userDataOf(kEpollWatchSocket, watchSerial_++));
}

size_t UringReadiness::wait(ReadyEvent* events, size_t capacity, int64_t timeoutMicros) {
    if (capacity == 0) return 0;
    // With no datagram interest the ring has nothing to add, and epoll is cheaper alone.
    if (activeSubscriptions_ == 0 && (ring_ == nullptr || ring_->peekCompletion() == nullptr)) {
        unwatchEpoll();
        return epoll_->wait(events, capacity, timeoutMicros);
    }
    if (!epollWatched_) watchEpoll();
    armEndedReceives();
    const bool maySleep = !epollPending_ && ring_->peekCompletion() == nullptr;
    // With the ring's timeout armed, the wait itself needs no time limit.
    if (maySleep && timeoutMicros > 0 && wakeBy(monotonicMicros() + uint64_t(timeoutMicros)))
        timeoutMicros = -1;
    if (maySleep || ring_->hasSubmissions()) ring_->enter(maySleep, timeoutMicros);
    size_t count = takeCompletions(events, capacity, monotonicMicros());
    if (epollPending_ && count < capacity) {
        const size_t ready = epoll_->wait(events + count, capacity - count, 0);
        epollPending_ = ready > 0;
        count += ready;
    }
    return count;
}

bool UringReadiness::wakeBy(uint64_t deadlineMicros) {
    // An earlier wake-up serves as well: the loop just waits again.
    if (armedDeadlineMicros_ != 0 && armedDeadlineMicros_ <= deadlineMicros) return true;
    io_uring_sqe* sqe = ring_->nextSubmission();
    if (sqe == nullptr) return false;
    deadline_.tv_sec = int64_t(deadlineMicros / 1000000);
    deadline_.tv_nsec = int64_t(deadlineMicros % 1000000) * 1000;
    // Should the armed one have fired meanwhile, the update finds nothing and its completion,
    // taken below, clears the record, so that the next wait arms a new one.
    if (armedDeadlineMicros_ == 0) {
        prepareTimeout(*sqe, deadline_);
    } else {
        prepareTimeoutUpdate(*sqe, deadline_);
    }
    armedDeadlineMicros_ = deadlineMicros;
    return true;
}

size_t UringReadiness::takeCompletions(ReadyEvent* events, size_t capacity, uint64_t nowMicros) {
    size_t count = 0;
    for (const io_uring_cqe* cqe; count < capacity && (cqe = ring_->peekCompletion()) != nullptr;) {
        const uint64_t userData = cqe->user_data;
        const int result = cqe->res;
        const unsigned flags = cqe->flags;
        ring_->consumeCompletion();
        if (userData == kCancellation) continue;
        if (userData == kDeadline) {
            armedDeadlineMicros_ = 0;
            continue;
        }
        if (socketOf(userData) == kEpollWatchSocket) {
            if (generationOf(userData) != watchSerial_) continue;
            epollPending_ = true;
            if ((flags & IORING_CQE_F_MORE) == 0) epollWatched_ = false;
            continue;
        }
        if (flags & IORING_CQE_F_BUFFER) {
            const unsigned bufferId = flags >> IORING_CQE_BUFFER_SHIFT;
            if (datagramEvent(userData, bufferId, result, events[count])) {
                events[count].datagram.arrivalMicros = nowMicros;
                ++count;
            } else {
                ring_->recycleBuffer(bufferId);
                ring_->publishBuffers();
            }
        }
        if ((flags & IORING_CQE_F_MORE) == 0) receiveEnded(userData, result);
    }
    return count;
}

bool UringReadiness::datagramEvent(uint64_t userData, unsigned bufferId, int bytes, ReadyEvent& event) const {
    if (bytes < int(kPayloadOffset)) return false;
    unsigned char* buffer = ring_->buffer(bufferId);
    io_uring_recvmsg_out header;
    std::memcpy(&header, buffer, sizeof header);
    ReceivedDatagram& datagram = event.datagram;
    datagram.buffer = buffer + kPayloadOffset;
    datagram.capacity = kDatagramInterestCapacity;
    datagram.size =
        header.payloadlen < kDatagramInterestCapacity ? header.payloadlen : kDatagramInterestCapacity;
    datagram.truncated = (header.flags & MSG_TRUNC) != 0;
    sockaddr_in source{};
    if (header.namelen >= sizeof source) std::memcpy(&source, buffer + sizeof header, sizeof source);
    datagram.address = source.sin_addr.s_addr;
    datagram.port = source.sin_port;
    event.socketNum = socketOf(userData);
    event.conditionMask = kReadable;
    event.generation = generationOf(userData);
    event.bufferId = bufferId;
    return true;
}

void UringReadiness::receiveEnded(uint64_t userData, int result) {
    Subscription& subscription = subscriptions_[size_t(socketOf(userData))];
    if (!subscription.active || subscription.generation != generationOf(userData)) return;
    // Out of buffers, or the kernel stopped on its own account: armed again once buffers are back.
    // Any other error (the socket closed under it) ends the interest.
    if (result >= 0 || result == -ENOBUFS) {
        endedReceives_.push_back(userData);
    } else {
        endSubscription(subscription);
    }
}

void UringReadiness::release(const ReadyEvent* events, size_t count) {
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        if (events[i].datagram.buffer == nullptr) continue;
        ring_->recycleBuffer(events[i].bufferId);
        any = true;
    }
    if (any) ring_->publishBuffers();
}

Readiness* Readiness::create() {
    std::unique_ptr<EpollReadiness> epoll(EpollReadiness::create());
    if (epoll == nullptr) return nullptr;
    // KORVID_IO=epoll keeps to epoll alone, to compare the two or to rule the ring out.
    const char* choice = std::getenv("KORVID_IO");
    if (choice != nullptr && std::strcmp(choice, "epoll") == 0) return epoll.release();
    return new UringReadiness(std::move(epoll));
}

}  // namespace platform
