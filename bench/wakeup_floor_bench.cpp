// The machine's own wake-up floor: the delay from a datagram's send to a thread that sleeps in
// epoll_wait having read it, with nothing else to do. A sender thread stamps CLOCK_MONOTONIC into one
// small datagram about every interval (jittered, so it does not lock to the timer tick); the receiver
// records now - stamp per datagram. ingest_bench's delay at light load is set against this.
// Run it in a loopback-only network namespace, for example:
//   unshare -n sh -c 'ip link set lo up; ./wakeup_floor_bench --seconds 5'
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "BenchSupport.hh"
#include "DelayHistogram.hh"

namespace {

using bench::monotonicNanos;

// Only a safety net: the sender's end marker (stamp 0) normally ends the receiver.
constexpr int kEpollTimeoutMs = 100;

constexpr char kUsage[] = "usage: wakeup_floor_bench [--seconds S] [--interval-us U]\n";

struct Options {
    double seconds = 5;
    double intervalMicros = 1000;
};

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        const std::string name = argv[i];
        bool ok = false;
        if (name == "--seconds")
            ok = bench::parseDouble(argv[i + 1], 0.01, 86400, options.seconds);
        else if (name == "--interval-us")
            ok = bench::parseDouble(argv[i + 1], 10, 1e6, options.intervalMicros);
        if (!ok) return false;
    }
    return true;
}

void runReceiver(int sock, int epollFd, const std::atomic<bool>& stop, bench::DelayHistogram& histogram) {
    epoll_event event{};
    for (;;) {
        const int ready = epoll_wait(epollFd, &event, 1, kEpollTimeoutMs);
        if (ready == 0 && stop.load()) return;
        for (;;) {
            int64_t stamp = 0;
            if (recv(sock, &stamp, sizeof stamp, MSG_DONTWAIT) != ssize_t(sizeof stamp)) break;
            if (stamp == 0) return;
            histogram.add(monotonicNanos() - stamp);
        }
    }
}

void runSender(int sock, const Options& options) {
    std::minstd_rand random{uint32_t(monotonicNanos())};
    // 0.75 to 1.25 intervals apart: the mean rate is kept, the phase to the tick wanders.
    std::uniform_real_distribution<double> jitter(0.75, 1.25);
    const int64_t endNs = monotonicNanos() + int64_t(options.seconds * 1e9);
    int64_t nextNs = monotonicNanos();
    for (;;) {
        nextNs += int64_t(options.intervalMicros * 1000 * jitter(random));
        if (nextNs >= endNs) break;
        timespec deadline{time_t(nextNs / 1000000000), long(nextNs % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        const int64_t stamp = monotonicNanos();
        if (send(sock, &stamp, sizeof stamp, 0) < 0) std::perror("send");
    }
    const int64_t end = 0;
    send(sock, &end, sizeof end, 0);
}

}  // namespace

int main(int argc, char** argv) {
    bench::answerHelp(argc, argv, kUsage);
    Options options;
    if (!parseOptions(argc, argv, options)) bench::failUsage(kUsage);

    sockaddr_in bound = bench::loopbackAddress(0);
    socklen_t length = sizeof bound;
    const int receiving = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int sending = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    if (receiving < 0 || sending < 0 || epollFd < 0 ||
        bind(receiving, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        getsockname(receiving, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        connect(sending, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        epoll_ctl(epollFd, EPOLL_CTL_ADD, receiving, &event) != 0) {
        std::fprintf(stderr, "wakeup_floor_bench: set-up failed: %s\n", std::strerror(errno));
        return 1;
    }

    // Too large for the stack.
    auto histogram = std::make_unique<bench::DelayHistogram>();
    std::atomic<bool> stop{false};
    std::thread receiver([&] { runReceiver(receiving, epollFd, stop, *histogram); });
    runSender(sending, options);
    stop.store(true);
    receiver.join();
    close(epollFd);
    close(sending);
    close(receiving);

    std::printf("%9s %9s %9s %9s %9s %9s\n", "samples", "p50_us", "p90_us", "p99_us", "p999_us", "max_us");
    std::printf("%9llu %9.1f %9.1f %9.1f %9.1f %9.1f\n", (unsigned long long)histogram->samples(),
                histogram->percentileMicros(0.5), histogram->percentileMicros(0.9),
                histogram->percentileMicros(0.99), histogram->percentileMicros(0.999),
                histogram->percentileMicros(1.0));
    std::printf(
        "# one datagram about every %.0f us (x0.75..1.25) over %.1f s; delay: send stamp to the woken "
        "receiver having read it\n",
        options.intervalMicros, options.seconds);
    return histogram->samples() > 0 ? 0 : 1;
}
