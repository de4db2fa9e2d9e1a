// OPTIONS round trips against the server started through the host exports: the latency of one
// client while many idle connections are open, and the throughput of many keep-alive clients
// driven by a small epoll load generator on several threads. With options instead, connection
// bursts: --connect-cycles N has one client connect, get one OPTIONS answered and close, N times
// in a row; --idle-connections N opens N connections one after another, each until its first
// OPTIONS is answered, and keeps them (then measures the OPTIONS latency beside them).
//
//   rtsp_options_bench [idle-connections=1000] [clients=100] [seconds=5] [generator-threads=4]
//   rtsp_options_bench [--connect-cycles N] [--idle-connections N]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hh"
#include "LoopThread.hh"
#include "RtspClient.hh"
#include "korvid/ingest.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected blocking socket that the caller must close. A failed connect ends the
// program, so callers need no check.
int connectTo(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        perror("connect");
        std::exit(1);
    }
    // Without this, Nagle's algorithm could hold back a small request and its delay would show up
    // in the round trips.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// The sequence number can stay the same because replies are only counted, not matched to requests.
// The blank line at the end completes the request.
std::string optionsRequest(uint16_t port) {
    return "OPTIONS rtsp://127.0.0.1:" + std::to_string(port) + "/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";
}

// Reads one header-only response; false when the connection closed.
bool readResponse(int s) {
    char buffer[4096];
    size_t used = 0;
    while (true) {
        ssize_t n = recv(s, buffer + used, sizeof buffer - used, 0);
        if (n <= 0) return false;
        used += size_t(n);
        // Searches everything read so far, not just the latest piece, since the blank line may be
        // split between two reads. A header that fills all 4096 bytes without one leaves no room,
        // recv then returns 0, and the result is false as for a closed connection.
        if (used >= 4 && std::string_view(buffer, used).find("\r\n\r\n") != std::string_view::npos)
            return true;
    }
}

// Sends one request at a time on a single connection of its own, so the times hold no queueing
// behind its own requests. It needs at least one round, as the figures are read from the sorted
// list: with 20000 rounds the median is entry 10000 and p99 entry 19800.
void measureLatency(uint16_t port, int rounds) {
    int s = connectTo(port);
    std::string request = optionsRequest(port);
    std::vector<double> micros;
    micros.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        send(s, request.data(), request.size(), 0);
        if (!readResponse(s)) {
            std::fprintf(stderr, "connection closed\n");
            std::exit(1);
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(s);
    std::sort(micros.begin(), micros.end());
    std::printf("OPTIONS round trip over %d requests: median %.1f us, p99 %.1f us, max %.1f us\n", rounds,
                micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back());
}

struct GeneratorConnection {
    int socket;
    // Bytes at the front of the buffer that do not make up a complete reply yet.
    size_t received;
    char buffer[1024];
};

// One generator thread: keeps every connection with exactly one request outstanding.
void generate(uint16_t port, int connections, Clock::time_point end, std::atomic<uint64_t>& answered) {
    int ep = epoll_create1(0);
    std::string request = optionsRequest(port);
    // Sized once and not changed afterwards: epoll keeps pointers to the elements, and a
    // reallocation would leave them dangling.
    std::vector<GeneratorConnection> conns(connections);
    for (auto& c : conns) {
        c.socket = connectTo(port);
        c.received = 0;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.socket, &ev);
        // The first request sets the connection going; from then on each reply triggers the next
        // one.
        send(c.socket, request.data(), request.size(), 0);
    }
    // Counted locally and added to the shared total once at the end, so the generator threads do
    // not contend for one atomic on every reply.
    uint64_t count = 0;
    epoll_event events[256];
    while (Clock::now() < end) {
        // The 100 ms limit lets the loop look at the end time even when no replies arrive.
        int n = epoll_wait(ep, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            auto& c = *static_cast<GeneratorConnection*>(events[i].data.ptr);
            // One read per event is enough: epoll is level-triggered here, so data left in the
            // socket is reported again by the next wait.
            ssize_t got = recv(c.socket, c.buffer + c.received, sizeof c.buffer - c.received, 0);
            if (got <= 0) {
                std::fprintf(stderr, "generator connection closed\n");
                std::exit(1);
            }
            c.received += size_t(got);
            std::string_view text(c.buffer, c.received);
            size_t endOfReply;
            // Takes off every complete reply and sends one request for each. If the buffer holds
            // one and a half replies, one is counted and the half stays in text.
            while ((endOfReply = text.find("\r\n\r\n")) != std::string_view::npos) {
                ++count;
                text.remove_prefix(endOfReply + 4);
                send(c.socket, request.data(), request.size(), 0);
            }
            // Moves the unfinished rest to the front, where the next read continues it. Source and
            // target can overlap, hence memmove.
            std::memmove(c.buffer, text.data(), text.size());
            c.received = text.size();
        }
    }
    answered += count;
    for (auto& c : conns) close(c.socket);
    close(ep);
}

// CPU seconds (user + system) that one thread of this process has used.
double threadCpuSeconds(int tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return 0;
    char line[1024] = {};
    size_t n = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[n] = 0;
    // The thread name stands in parentheses and may itself contain spaces or a closing one, so the
    // fields are counted from the last parenthesis.
    const char* afterName = std::strrchr(line, ')');
    unsigned long utime = 0, stime = 0;
    // Skips the parenthesis and the space, then eleven fields starting with the state; the next
    // two are user and system time in clock ticks.
    if (afterName)
        std::sscanf(afterName + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    // At 100 ticks a second, 150 user and 50 system ticks give 2 s, and nothing finer than 10 ms
    // can be seen.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Set in main right after the server starts and read by measureThroughput. If it is 0, there is no
// such task and the loop's CPU comes out as 0.
int loopThreadId = 0;

void measureThroughput(uint16_t port, int clients, int seconds, int threads) {
    std::atomic<uint64_t> answered{0};
    // One end time for all generators, fixed before they start, so the time they spend connecting
    // is part of the run.
    auto end = Clock::now() + std::chrono::seconds(seconds);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    double loopCpuBefore = threadCpuSeconds(loopThreadId);
    std::vector<std::thread> generators;
    for (int t = 0; t < threads; ++t) {
        // Spreads the remainder over the first threads: 10 clients on 4 threads become 3, 3, 2 and
        // 2.
        int share = clients / threads + (t < clients % threads ? 1 : 0);
        generators.emplace_back(generate, port, share, end, std::ref(answered));
    }
    // Each generator adds its count just before it ends, so the total is complete only after all
    // have been joined.
    for (auto& g : generators) g.join();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // User plus system time of the whole process, which includes the generator threads as well as
    // the server.
    auto cpu = [](const rusage& r) {
        return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    double loopCpu = threadCpuSeconds(loopThreadId) - loopCpuBefore;
    // Multiplying the rate by the seconds gives back the number of answers, which is how the cost
    // per request below is formed: 2 s of loop CPU for 100000 answers is 20 us each.
    double rate = double(answered.load()) / seconds;
    std::printf(
        "OPTIONS throughput, %d keep-alive clients on %d generator threads: %.0f requests/s; "
        "loop thread busy %.0f%% (%.2f us CPU per request), process CPU %.1f s over %d s\n",
        clients, threads, rate, 100.0 * loopCpu / seconds, rate > 0 ? loopCpu * 1e6 / (rate * seconds) : 0.0,
        cpu(after) - cpu(before), seconds);
}

uint16_t portOf(const char* url) {
    // Takes the digits after the last colon; atoi stops at whatever follows them, so a trailing
    // path does no harm.
    const char* colon = std::strrchr(url, ':');
    return colon ? uint16_t(std::atoi(colon + 1)) : 554;
}

// A connection counts as open once the server has answered an OPTIONS on it: a connect alone
// completes in the kernel's accept queue, before the server has seen it.
bool openAnswered(publish::RtspClient& client, uint16_t port, std::string& error) {
    // Applies to the connect and to the exchange separately, so one call may take up to about
    // twice this long.
    constexpr int kTimeoutMs = 5000;
    publish::RtspResponse reply;
    return client.connect(bench::loopbackAddress(port), kTimeoutMs, -1, error) &&
           client.exchange("OPTIONS", "rtsp://127.0.0.1:" + std::to_string(port) + "/", "", "", kTimeoutMs,
                           reply, error);
}

// Takes the list by value so that sorting leaves the caller's order alone. An empty list, when
// every attempt failed, must return early because there is no entry to read. For 100 values the
// median is entry 50 and p99 entry 98.
std::string percentiles(std::vector<double> micros) {
    if (micros.empty()) return "none";
    std::sort(micros.begin(), micros.end());
    char text[128];
    std::snprintf(text, sizeof text, "median %.1f us, p99 %.1f us, max %.1f us", micros[micros.size() / 2],
                  micros[(micros.size() - 1) * 99 / 100], micros.back());
    return text;
}

void measureConnectCycles(uint16_t port, long cycles) {
    std::vector<double> micros;
    long failed = 0;
    std::string firstError;
    const auto start = Clock::now();
    for (long i = 0; i < cycles; ++i) {
        const auto begin = Clock::now();
        publish::RtspClient client;
        std::string error;
        if (!openAnswered(client, port, error)) {
            // Failures are counted but only the first reason is kept. They are left out of the
            // percentiles, while the time they took remains in the total.
            if (failed++ == 0) firstError = error;
            continue;
        }
        // Closed explicitly before the clock is read, so that the close is part of the cycle's
        // time.
        client.close();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "connect cycles (connect, OPTIONS answered, close): %ld in %.3f s (target 2000 under 5 s); per "
        "cycle %s; failed %ld%s%s\n",
        cycles, seconds, percentiles(micros).c_str(), failed, failed ? ", first: " : "", firstError.c_str());
}

void measureIdleConnections(uint16_t port, long count) {
    // Owns the connections until the function returns, which keeps them open during the latency
    // run at the end. The pointers let the list grow without moving the clients themselves.
    std::vector<std::unique_ptr<publish::RtspClient>> open;
    std::vector<double> micros;
    long failed = 0;
    std::string firstError;
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        const auto begin = Clock::now();
        auto client = std::make_unique<publish::RtspClient>();
        std::string error;
        if (!openAnswered(*client, port, error)) {
            if (failed++ == 0) firstError = error;
            continue;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        open.push_back(std::move(client));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "idle connections (opened one after another, each until its OPTIONS was answered, and kept): %ld "
        "in %.3f s (target 1300 under 2 s); per connection %s; failed %ld%s%s\n",
        count, seconds, percentiles(micros).c_str(), failed, failed ? ", first: " : "", firstError.c_str());
    // Runs on one more connection while all those that were opened are still held.
    measureLatency(port, 2000);
}

constexpr char kUsage[] =
    "usage: rtsp_options_bench [idle-connections=1000] [clients=100] [seconds=5] [generator-threads=4]\n"
    "       rtsp_options_bench [--connect-cycles N] [--idle-connections N]\n";

struct Arguments {
    long idle = 1000;
    long clients = 100;
    long seconds = 5;
    long threads = 4;
    // With options instead of numbers: the connection bursts alone.
    bool bursts = false;
    // 0 means that this burst was not asked for; the parser accepts only 1 and above, so main can
    // test for it.
    long connectCycles = 0;
    long idleConnections = 0;
};

void parseBurstOptions(int argc, char** argv, Arguments& arguments) {
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        long* target = flag == "--connect-cycles"     ? &arguments.connectCycles
                       : flag == "--idle-connections" ? &arguments.idleConnections
                                                      : nullptr;
        // An unknown flag, a missing value and one outside 1 to 1000000 all end up here. The null
        // test has to come first, since the last condition dereferences the target.
        if (target == nullptr || i + 1 >= argc || !bench::parseLong(argv[i + 1], 1, 1000000, *target))
            bench::failUsage(kUsage, "bad option " + flag);
    }
}

void parseNumbers(int argc, char** argv, Arguments& arguments) {
    struct Number {
        long* value;
        long low, high;
    };
    // The rows are in the order of the usage line, because an argument's position picks its row:
    // 500 50 sets idle and clients and leaves the other two at their defaults.
    const Number numbers[] = {{&arguments.idle, 0, 1000000},
                              {&arguments.clients, 1, 1000000},
                              {&arguments.seconds, 1, 86400},
                              {&arguments.threads, 1, 1024}};
    // Must come before the loop, which would otherwise index past the end of the table.
    if (argc - 1 > int(std::size(numbers))) bench::failUsage(kUsage, "too many arguments");
    for (int i = 1; i < argc; ++i) {
        const Number& number = numbers[i - 1];
        if (!bench::parseLong(argv[i], number.low, number.high, *number.value))
            bench::failUsage(kUsage, std::string("bad argument ") + argv[i]);
    }
}

Arguments parseArguments(int argc, char** argv) {
    Arguments arguments;
    // The first argument alone picks the form, so numbers and options cannot be mixed: each parser
    // refuses what belongs to the other.
    arguments.bursts = argc > 1 && std::strncmp(argv[1], "--", 2) == 0;
    if (arguments.bursts) {
        parseBurstOptions(argc, argv, arguments);
    } else {
        parseNumbers(argc, argv, arguments);
    }
    return arguments;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answerHelp(argc, argv, kUsage);
    const Arguments arguments = parseArguments(argc, argv);
    // Client and server ends share this process, so 1000 idle connections take about 2000
    // descriptors.
    bench::raiseDescriptorLimit();

    // Listed before the start so that the server's loop thread can be told apart as the new one.
    const std::vector<int> before = bench::threadIds();
    const char* url = startRTSPServer();
    loopThreadId = bench::threadStartedSince(before);
    if (!url) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    uint16_t port = portOf(url);
    std::printf("server %s\n", url);
    if (arguments.bursts) {
        // The cycles come first so that they run without the idle connections beside them.
        if (arguments.connectCycles > 0) measureConnectCycles(port, arguments.connectCycles);
        if (arguments.idleConnections > 0) measureIdleConnections(port, arguments.idleConnections);
        stopRTSPServer();
        return 0;
    }

    std::vector<int> idleSockets;
    // Here the connect alone is enough; unlike openAnswered, this does not wait for the server to
    // answer.
    for (long i = 0; i < arguments.idle; ++i) idleSockets.push_back(connectTo(port));
    std::printf("%ld idle connections open\n", arguments.idle);
    measureLatency(port, 20000);
    // The casts lose nothing, as parseNumbers has limited all three values to ranges that fit an
    // int.
    measureThroughput(port, int(arguments.clients), int(arguments.seconds), int(arguments.threads));
    // Closed only now, because both measurements are meant to run with the idle connections open.
    for (int s : idleSockets) close(s);
    stopRTSPServer();
    return 0;
}
