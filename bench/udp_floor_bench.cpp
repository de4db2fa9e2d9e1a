// The kernel's floor for UDP ingest: how many small datagrams per second ONE thread can take in with
// epoll and recvmmsg while doing nothing with them. Sender threads offer datagrams round-robin over
// many receiving sockets on 127.0.0.1; the receiver counts them and its own CPU time, so the ingest
// server's packets-per-second figure can be set against what the bare kernel allows.
// Run it in a loopback-only network namespace, for example:
//   unshare -n sh -c 'ip link set lo up; ./udp_floor_bench --sockets 200 --rate 700000'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hh"
#include "ThreadUsage.hh"

namespace {

using bench::monotonicNanos;
using bench::parseDouble;
using bench::parseLong;
using bench::raiseDescriptorLimit;

constexpr int kMaxEvents = 256;
constexpr int kEpollTimeoutMs = 10;
constexpr int kMaxPerReadiness = 64;
constexpr int kReceiveBufferBytes = 2048;
constexpr int kSocketBufferBytes = 2 * 1024 * 1024;
constexpr int kSendBatch = 32;
constexpr uint64_t kMaxPacingSleepNanos = 1000000;
constexpr uint64_t kNanosPerSecond = 1000000000;

struct Options {
    long sockets = 200;
    long payload = 312;
    double seconds = 5;
    long senders = 6;
    long batch = 32;
    double rate = 0;
    double warmup = 1;
    bool pin = false;
};

constexpr char kUsage[] =
    "usage: udp_floor_bench [--sockets N] [--payload BYTES] [--seconds S] [--senders T] [--batch B]\n"
    "                       [--rate PPS] [--warmup S] [--pin on|off]\n";

// Answers false on an unknown option, a missing value or a value out of range.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        bool ok = false;
        if (name == "--sockets")
            ok = parseLong(value, 1, 1000000, options.sockets);
        else if (name == "--payload")
            ok = parseLong(value, 1, kReceiveBufferBytes, options.payload);
        else if (name == "--seconds")
            ok = parseDouble(value, 0.001, 86400, options.seconds);
        else if (name == "--senders")
            ok = parseLong(value, 1, 1024, options.senders);
        else if (name == "--batch")
            ok = parseLong(value, 1, 1024, options.batch);
        else if (name == "--rate")
            ok = parseDouble(value, 0, 1e9, options.rate);
        else if (name == "--warmup")
            ok = parseDouble(value, 0, 86400, options.warmup);
        else if (name == "--pin")
            ok = bench::parseSwitch(value, options.pin);
        if (!ok) return false;
    }
    return true;
}

void sleepUntil(uint64_t deadlineNanos) {
    timespec deadline{};
    deadline.tv_sec = time_t(deadlineNanos / kNanosPerSecond);
    deadline.tv_nsec = long(deadlineNanos % kNanosPerSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// The namespace's Udp RcvbufErrors counter from /proc/net/snmp, or -1 when it cannot be read.
long long readUdpRcvbufErrors() {
    FILE* file = std::fopen("/proc/net/snmp", "r");
    if (file == nullptr) return -1;
    char names[1024];
    char values[1024];
    long long result = -1;
    while (result < 0 && std::fgets(names, sizeof names, file) != nullptr) {
        if (std::strncmp(names, "Udp: ", 5) != 0 || std::fgets(values, sizeof values, file) == nullptr)
            continue;
        char* nameCursor = nullptr;
        char* valueCursor = nullptr;
        char* name = strtok_r(names, " \n", &nameCursor);
        char* value = strtok_r(values, " \n", &valueCursor);
        for (; name != nullptr && value != nullptr;
             name = strtok_r(nullptr, " \n", &nameCursor), value = strtok_r(nullptr, " \n", &valueCursor)) {
            if (std::strcmp(name, "RcvbufErrors") == 0) result = std::atoll(value);
        }
        break;
    }
    std::fclose(file);
    return result;
}

// Opens a non-blocking UDP socket on an ephemeral loopback port; answers -1 on failure.
int openReceivingSocket(sockaddr_in& bound) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    // A larger queue only softens bursts; the floor is measured either way.
    int bufferBytes = kSocketBufferBytes;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    bound = bench::loopbackAddress(0);
    socklen_t length = sizeof bound;
    if (bind(sock, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

struct ReceivingSockets {
    std::vector<int> descriptors;
    std::vector<sockaddr_in> addresses;

    ~ReceivingSockets() {
        for (int sock : descriptors) close(sock);
    }
};

bool openReceivingSockets(long count, ReceivingSockets& sockets) {
    for (long i = 0; i < count; ++i) {
        sockaddr_in bound{};
        int sock = openReceivingSocket(bound);
        if (sock < 0) {
            std::fprintf(stderr, "cannot open receiving socket %ld: %s\n", i, std::strerror(errno));
            return false;
        }
        sockets.descriptors.push_back(sock);
        sockets.addresses.push_back(bound);
    }
    return true;
}

// Answers an epoll descriptor watching every socket for input, level-triggered, or -1.
int createEpoll(const std::vector<int>& descriptors) {
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return -1;
    for (int sock : descriptors) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = sock;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, sock, &event) != 0) {
            close(epollFd);
            return -1;
        }
    }
    return epollFd;
}

// Each sender publishes its count on its own cache line so the receiver's reads do not slow it.
struct alignas(64) SenderCount {
    std::atomic<uint64_t> sent{0};
};

uint64_t totalSent(const std::vector<SenderCount>& counts) {
    uint64_t total = 0;
    for (const SenderCount& count : counts) total += count.sent.load(std::memory_order_relaxed);
    return total;
}

struct Snapshot {
    uint64_t nanos = 0;
    int64_t cpuNanos = 0;
    uint64_t received = 0;
    uint64_t receivedBytes = 0;
    uint64_t receiveCalls = 0;
    uint64_t epollCalls = 0;
    uint64_t sent = 0;
    long long rcvbufErrors = -1;
};

struct Window {
    uint64_t startNanos;
    uint64_t endNanos;
};

// The one receiving thread: waits on epoll and drains each ready socket into preallocated buffers.
class Receiver {
public:
    Receiver(int epollFd, int batch) : epollFd_(epollFd), batch_(batch) {
        buffers_.resize(size_t(batch) * kReceiveBufferBytes);
        iovecs_.resize(size_t(batch));
        sources_.resize(size_t(batch));
        messages_.resize(size_t(batch));
        for (int i = 0; i < batch; ++i) {
            iovecs_[i] = {&buffers_[size_t(i) * kReceiveBufferBytes], size_t(kReceiveBufferBytes)};
            messages_[i].msg_hdr.msg_iov = &iovecs_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
            messages_[i].msg_hdr.msg_name = &sources_[i];
            messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
    }

    // Receives until the window has ended, recording a snapshot at each of its edges.
    void run(const Window& window, const std::vector<SenderCount>& senders) {
        std::array<epoll_event, kMaxEvents> events{};
        bool started = false;
        for (;;) {
            const uint64_t now = monotonicNanos();
            if (!started && now >= window.startNanos) {
                first = snapshot(senders);
                started = true;
            }
            if (now >= window.endNanos) {
                last = snapshot(senders);
                return;
            }
            int ready = epoll_wait(epollFd_, events.data(), kMaxEvents, kEpollTimeoutMs);
            ++epollCalls_;
            for (int i = 0; i < ready; ++i) drainSocket(events[size_t(i)].data.fd);
        }
    }

    Snapshot first;
    Snapshot last;

private:
    // Takes batches while they come back full, but no more than kMaxPerReadiness datagrams, so one
    // busy socket cannot starve the others.
    void drainSocket(int sock) {
        int taken = 0;
        while (taken < kMaxPerReadiness) {
            const int wanted = std::min(batch_, kMaxPerReadiness - taken);
            // Every source is IPv4, so the kernel writes back the same name length; no reset needed.
            int got = recvmmsg(sock, messages_.data(), unsigned(wanted), MSG_DONTWAIT, nullptr);
            ++receiveCalls_;
            if (got <= 0) return;
            for (int i = 0; i < got; ++i) receivedBytes_ += messages_[size_t(i)].msg_len;
            received_ += uint64_t(got);
            taken += got;
            if (got < wanted) return;
        }
    }

    Snapshot snapshot(const std::vector<SenderCount>& senders) const {
        Snapshot result;
        result.rcvbufErrors = readUdpRcvbufErrors();
        result.nanos = monotonicNanos();
        result.cpuNanos = bench::callingThreadCpuNs();
        result.received = received_;
        result.receivedBytes = receivedBytes_;
        result.receiveCalls = receiveCalls_;
        result.epollCalls = epollCalls_;
        result.sent = totalSent(senders);
        return result;
    }

    int epollFd_;
    int batch_;
    std::vector<char> buffers_;
    std::vector<iovec> iovecs_;
    std::vector<sockaddr_in> sources_;
    std::vector<mmsghdr> messages_;
    uint64_t received_ = 0;
    uint64_t receivedBytes_ = 0;
    uint64_t receiveCalls_ = 0;
    uint64_t epollCalls_ = 0;
};

struct SenderPlan {
    std::vector<sockaddr_in> targets;
    size_t payloadBytes;
    double packetsPerSecond;  // 0 sends as fast as the socket takes them
};

// Sender k serves receiving sockets k, k+T, k+2T...; with fewer sockets than senders they share.
SenderPlan planSender(long index, const Options& options, const std::vector<sockaddr_in>& addresses) {
    SenderPlan plan{{}, size_t(options.payload), options.rate / double(options.senders)};
    for (size_t i = size_t(index); i < addresses.size(); i += size_t(options.senders)) {
        plan.targets.push_back(addresses[i]);
    }
    if (plan.targets.empty()) plan.targets.push_back(addresses[size_t(index) % addresses.size()]);
    return plan;
}

// How many datagrams are due now on a schedule starting at startNanos, at most one batch. Sleeps
// until a full batch is due, but no longer than kMaxPacingSleepNanos so low rates still flow.
int pacedCount(const SenderPlan& plan, uint64_t startNanos, uint64_t sent) {
    auto dueBy = [&](uint64_t now) {
        return uint64_t(double(now - startNanos) * plan.packetsPerSecond / 1e9);
    };
    uint64_t now = monotonicNanos();
    if (dueBy(now) < sent + kSendBatch) {
        const uint64_t fullBatchAt =
            startNanos + uint64_t(double(sent + kSendBatch) * 1e9 / plan.packetsPerSecond);
        sleepUntil(std::min(fullBatchAt, now + kMaxPacingSleepNanos));
        now = monotonicNanos();
    }
    const uint64_t due = dueBy(now);
    return due > sent ? int(std::min<uint64_t>(due - sent, kSendBatch)) : 0;
}

void runSender(SenderPlan plan, const std::atomic<bool>& stop, std::atomic<uint64_t>& sentCount) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::perror("sender socket");
        return;
    }
    std::vector<char> payload(plan.payloadBytes, 'k');
    iovec payloadVector{payload.data(), payload.size()};
    std::array<mmsghdr, kSendBatch> messages{};
    for (mmsghdr& message : messages) {
        message.msg_hdr.msg_iov = &payloadVector;
        message.msg_hdr.msg_iovlen = 1;
        message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    const bool paced = plan.packetsPerSecond > 0;
    const uint64_t startNanos = monotonicNanos();
    size_t cursor = 0;
    uint64_t sent = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        const int count = paced ? pacedCount(plan, startNanos, sent) : kSendBatch;
        if (count == 0) continue;
        for (int i = 0; i < count; ++i) {
            messages[size_t(i)].msg_hdr.msg_name = &plan.targets[(cursor + size_t(i)) % plan.targets.size()];
        }
        int done = sendmmsg(sock, messages.data(), unsigned(count), 0);
        if (done < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
            std::perror("sendmmsg");
            break;
        }
        cursor = (cursor + size_t(done)) % plan.targets.size();
        sent += uint64_t(done);
        sentCount.store(sent, std::memory_order_relaxed);
    }
    close(sock);
}

void printReport(const Options& options, const Snapshot& first, const Snapshot& last) {
    const double seconds = double(last.nanos - first.nanos) / 1e9;
    const double received = double(last.received - first.received);
    const double cpuNanos = double(last.cpuNanos - first.cpuNanos);
    const double perPacket = received > 0 ? 1 / received : 0;
    const long long drops =
        first.rcvbufErrors >= 0 && last.rcvbufErrors >= 0 ? last.rcvbufErrors - first.rcvbufErrors : -1;
    std::printf("%7s %7s %7s %5s %9s %10s %10s %7s %7s %9s %8s %10s\n", "sockets", "payload", "senders",
                "batch", "rate", "rx_pkt/s", "tx_pkt/s", "rx_cpu%", "ns/pkt", "calls/pkt", "epoll/s",
                "drops");
    std::printf("%7ld %7ld %7ld %5ld %9.0f %10.0f %10.0f %7.1f %7.1f %9.4f %8.0f %10lld\n", options.sockets,
                options.payload, options.senders, options.batch, options.rate, received / seconds,
                double(last.sent - first.sent) / seconds, 100 * cpuNanos / (seconds * 1e9),
                cpuNanos * perPacket, double(last.receiveCalls - first.receiveCalls) * perPacket,
                double(last.epollCalls - first.epollCalls) / seconds, drops);
    std::printf(
        "# rate: offered datagrams/s (0 = unpaced); rx/tx_pkt/s: received by the one receiver thread / sent, "
        "over %.2f s; rx_cpu%%, ns/pkt: receiver thread CPU; calls/pkt: recvmmsg per datagram; "
        "drops: Udp RcvbufErrors during the window (-1 = unreadable)\n",
        seconds);
}

}  // namespace

int main(int argc, char** argv) {
    bench::answerHelp(argc, argv, kUsage);
    Options options;
    if (!parseOptions(argc, argv, options)) bench::failUsage(kUsage);
    raiseDescriptorLimit();
    ReceivingSockets sockets;
    if (!openReceivingSockets(options.sockets, sockets)) return 1;
    int epollFd = createEpoll(sockets.descriptors);
    if (epollFd < 0) {
        std::perror("epoll");
        return 1;
    }

    std::vector<SenderCount> sentCounts(size_t(options.senders));
    std::atomic<bool> stop{false};
    const uint64_t now = monotonicNanos();
    const uint64_t startNanos = now + uint64_t(options.warmup * 1e9);
    const Window window{startNanos, startNanos + uint64_t(options.seconds * 1e9)};

    const bench::CoreSplit cores = options.pin ? bench::splitCores() : bench::CoreSplit{};
    // The senders inherit the main thread's cores.
    bench::pinThread(0, cores.others);
    Receiver receiver(epollFd, int(options.batch));
    std::thread receiverThread([&] {
        bench::pinThread(0, cores.measured);
        receiver.run(window, sentCounts);
    });
    std::vector<std::thread> senderThreads;
    for (long k = 0; k < options.senders; ++k) {
        senderThreads.emplace_back(runSender, planSender(k, options, sockets.addresses), std::cref(stop),
                                   std::ref(sentCounts[size_t(k)].sent));
    }
    receiverThread.join();
    stop.store(true);
    for (std::thread& sender : senderThreads) sender.join();
    close(epollFd);

    printReport(options, receiver.first, receiver.last);
    return 0;
}
