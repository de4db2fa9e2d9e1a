#include "platform/linux/EpollReadiness.hh"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace platform {

namespace {

constexpr uint64_t kWakeMarker = ~uint64_t(0);

uint32_t epollInterest(int conditionMask) {
    uint32_t interest = 0;
    // EPOLLRDHUP makes a peer's orderly close wake a reader even when no data is left.
    if (conditionMask & kReadable) interest |= EPOLLIN | EPOLLRDHUP;
    if (conditionMask & kWritable) interest |= EPOLLOUT;
    if (conditionMask & kException) interest |= EPOLLPRI;
    return interest;
}

int conditionsOf(uint32_t events) {
    int mask = 0;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) mask |= kReadable;
    if (events & (EPOLLOUT | EPOLLHUP)) mask |= kWritable;
    if (events & EPOLLPRI) mask |= kException;
    if (events & EPOLLERR) mask |= kReadable | kWritable | kException;
    return mask;
}

uint64_t eventData(int socketNum, uint32_t generation) {
    return (uint64_t(generation) << 32) | uint32_t(socketNum);
}

// epoll_pwait2 (Linux 5.11) takes a timespec; older kernels answer ENOSYS, and then the wait is
// rounded up to whole milliseconds so that it never ends before a task is due.
std::atomic<bool> pwait2Available{true};

int epollWait(int epollFd, epoll_event* events, int capacity, int64_t timeoutMicros) {
    if (timeoutMicros < 0) return epoll_wait(epollFd, events, capacity, -1);
    if (pwait2Available.load(std::memory_order_relaxed)) {
        timespec timeout{};
        timeout.tv_sec = time_t(timeoutMicros / 1000000);
        timeout.tv_nsec = long(timeoutMicros % 1000000) * 1000L;
        int n = epoll_pwait2(epollFd, events, capacity, &timeout, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        pwait2Available.store(false, std::memory_order_relaxed);
    }
    int64_t millis = (timeoutMicros + 999) / 1000;
    return epoll_wait(epollFd, events, capacity, millis > INT_MAX ? INT_MAX : int(millis));
}

}  // namespace

EpollReadiness::EpollReadiness(int epollFd, int wakeFd) : epollFd_(epollFd), wakeFd_(wakeFd) {}

EpollReadiness::~EpollReadiness() {
    close(wakeFd_);
    close(epollFd_);
}

bool EpollReadiness::setInterest(int socketNum, int conditionMask, uint32_t generation) {
    if (socketNum < 0) return false;
    if (conditionMask == 0) {
        // Closing a socket already took it out of the set.
        return epoll_ctl(epollFd_, EPOLL_CTL_DEL, socketNum, nullptr) == 0 || errno == ENOENT ||
               errno == EBADF;
    }
    epoll_event event{};
    event.events = epollInterest(conditionMask);
    event.data.u64 = eventData(socketNum, generation);
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, socketNum, &event) == 0) return true;
    // A socket that is new, or was closed and its number reused, is not in the set yet.
    return errno == ENOENT && epoll_ctl(epollFd_, EPOLL_CTL_ADD, socketNum, &event) == 0;
}

size_t EpollReadiness::wait(ReadyEvent* events, size_t capacity, int64_t timeoutMicros) {
    int limit = int(capacity < kMaxBatch ? capacity : kMaxBatch);
    if (limit == 0) return 0;
    int n = epollWait(epollFd_, batch_, limit, timeoutMicros);
    if (n <= 0) return 0;  // time-out, or a signal (EINTR): the caller just steps again
    size_t count = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t data = batch_[i].data.u64;
        if (data == kWakeMarker) {
            drainWakeUps();
            continue;
        }
        events[count++] =
            readinessEvent(int(uint32_t(data)), conditionsOf(batch_[i].events), uint32_t(data >> 32));
    }
    return count;
}

void EpollReadiness::wake() {
    uint64_t one = 1;
    // A full counter (EAGAIN) still means a pending wake-up, which is all that is needed.
    [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
}

void EpollReadiness::drainWakeUps() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t got = read(wakeFd_, &count, sizeof count);
}

EpollReadiness* EpollReadiness::create() {
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return nullptr;
    int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        close(epollFd);
        return nullptr;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeMarker;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
        close(wakeFd);
        close(epollFd);
        return nullptr;
    }
    return new EpollReadiness(epollFd, wakeFd);
}

}  // namespace platform
