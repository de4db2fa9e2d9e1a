// The kernel's floor for a burst of publisher set-ups: one thread on epoll does only what a set-up
// cannot do without (accept each connection, read each request, open and bind an RTP and an RTCP
// socket per SETUP and watch them, answer with the least reply the publisher takes) and nothing
// else. The same burst generator as "ingest_bench --burst" drives it and the same set-up times
// (connect start to RECORD answered 200) are reported, so the two runs give the server's ratio to
// the floor on one machine. Run it in a loopback-only network namespace, for example:
//   unshare -n sh -c 'ip link set lo up; ./setup_floor_bench --transport udp --publishers 1000'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.hh"
#include "PerfRecorder.hh"
#include "RtpLoadGenerator.hh"
#include "ThreadUsage.hh"

namespace {

using bench::Transport;

// Defaults for a run with no arguments. parseOptions holds the numbers to positive ranges, which
// is why main can cast them to unsigned without a check.
struct Options {
    Transport transport = Transport::udp;
    long publishers = 100;
    long threads = 4;
    long kbps = 600;
    bool pin = true;
    std::string perfOutput;
};

constexpr size_t kRequestBytes = 2048;  // an ANNOUNCE with its SDP is well under this
constexpr int kMaxEvents = 256;
constexpr int kReceiveBufferBytes = 10 << 20;
constexpr uint16_t kFirstServerPort = 6970;
// An epoll event carries one 64-bit value: the kind of descriptor in the upper half and its number
// in the lower. Media socket 7 is 0x200000007; an accepted connection has tag 0, so its value is
// just the descriptor.
constexpr uint64_t kListenerTag = uint64_t(1) << 32;
constexpr uint64_t kMediaTag = uint64_t(2) << 32;

// On failure errno is left as bind set it; openPortPair reads it to tell a taken port from other
// errors.
bool bindTo(int sock, uint16_t port) {
    const sockaddr_in address = bench::loopbackAddress(port);
    return bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The value of a header of an RTSP request head (RFC 2326 12), without leading blanks.
std::string_view headerValue(std::string_view head, std::string_view name) {
    // The search starts at the first CRLF, so the request line is never taken for a header. The
    // length test comes before the comparison and keeps it inside the head, and the colon test
    // stops a name from matching a longer one that begins with it. From "...\r\nCSeq: 3\r\n" the
    // name "cseq" gives "3", as case is ignored.
    for (size_t line = head.find("\r\n"); line != std::string_view::npos; line = head.find("\r\n", line)) {
        line += 2;
        if (head.size() > line + name.size() && head[line + name.size()] == ':' &&
            strncasecmp(head.data() + line, name.data(), name.size()) == 0) {
            size_t start = line + name.size() + 1;
            while (start < head.size() && head[start] == ' ') ++start;
            return head.substr(start, head.find("\r\n", start) - start);
        }
    }
    return {};
}

// A transport parameter's value ("client_port", "interleaved"), or empty.
std::string_view parameter(std::string_view transport, std::string_view name) {
    // Walks the items between semicolons; find gives npos for the last one, which min turns into
    // the end of the string. With "RTP/AVP;unicast;client_port=5000-5001" the name "client_port"
    // gives "5000-5001". Names must match in case, and blanks are not skipped.
    for (size_t start = 0; start < transport.size();) {
        const size_t end = std::min(transport.find(';', start), transport.size());
        const std::string_view item = transport.substr(start, end - start);
        if (item.size() > name.size() && item[name.size()] == '=' && item.compare(0, name.size(), name) == 0)
            return item.substr(name.size() + 1);
        start = end + 1;
    }
    return {};
}

// A single-threaded RTSP responder. open() must succeed before port() means anything or run() is
// called; run() then owns all the state, without locks, until its stop flag is seen. Each accepted
// connection has the slot of its descriptor number, and that slot owns the UDP sockets its SETUPs
// opened. The object must outlive the thread in run().
class FloorServer {
public:
    // Slots for descriptors up to expectedDescriptors are made and touched now, not during the burst.
    explicit FloorServer(size_t expectedDescriptors) : connections_(expectedDescriptors) {}
    FloorServer(const FloorServer&) = delete;
    FloorServer& operator=(const FloorServer&) = delete;
    ~FloorServer() {
        // Only slots of accepted connections are marked open. The UDP sockets have descriptor
        // numbers in the same range, but they are closed through the connection that owns them and
        // so never twice.
        for (size_t fd = 0; fd < connections_.size(); ++fd) {
            if (connections_[fd].open) closeConnection(int(fd));
        }
        for (int fd : {listener_, epoll_}) {
            if (fd >= 0) close(fd);
        }
    }

    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back for
    // port(). After a failure the destructor closes whichever of the two descriptors was made.
    bool open() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (epoll_ < 0 || listener_ < 0 || !bindTo(listener_, 0) || listen(listener_, SOMAXCONN) != 0)
            return false;
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        return watch(listener_, kListenerTag);
    }

    uint16_t port() const { return port_; }

    void run(const std::atomic<bool>& stop) {
        epoll_event events[kMaxEvents];
        while (!stop.load(std::memory_order_relaxed)) {
            // The 10 ms limit bounds how long a quiet server takes to notice stop. An interrupted
            // wait returns -1, which skips the inner loop and tries again.
            const int ready = epoll_wait(epoll_, events, kMaxEvents, 10);
            for (int i = 0; i < ready; ++i) {
                const uint64_t tag = events[i].data.u64 & ~uint64_t(0xffffffff);
                const int fd = int(events[i].data.u64 & 0xffffffff);
                if (tag == kListenerTag) {
                    acceptAll();
                } else if (tag == kMediaTag) {
                    drainDatagrams(fd);
                } else {
                    readRequest(fd);
                }
            }
        }
    }

private:
    struct Connection {
        bool open = false;
        size_t used = 0;
        uint32_t session = 0;
        // The number of valid entries at the front of udp. Entries past it may hold descriptors
        // already closed and must not be used.
        unsigned sockets = 0;
        int udp[4] = {-1, -1, -1, -1};  // the RTP and RTCP sockets of two tracks
        char inbound[kRequestBytes];
    };

    bool watch(int fd, uint64_t tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag | uint64_t(uint32_t(fd));
        return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    void acceptAll() {
        // Takes every waiting connection in one go, until the non-blocking accept fails for want
        // of more. Any other error also ends the loop; the listener is level-triggered, so
        // connections still queued are reported again by the next wait.
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            const int one = 1;
            // Without this, Nagle's algorithm could hold back a small reply and add to the
            // measured set-up time.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The reference below is taken after the resize, since growing the vector moves every
            // slot.
            if (size_t(fd) >= connections_.size()) connections_.resize(size_t(fd) + 1);
            Connection& connection = connections_[size_t(fd)];
            // The kernel reuses descriptor numbers, so the slot may hold what an earlier
            // connection left; all but the two arrays is reset, and used and sockets say how much
            // of those counts.
            connection.open = true;
            connection.used = 0;
            connection.session = 0;
            connection.sockets = 0;
            if (!watch(fd, 0)) closeConnection(fd);
        }
    }

    // Media is not the floor's business; it is read and dropped so the level-triggered wait rests.
    static void drainDatagrams(int fd) {
        char buffer[2048];
        // An empty datagram returns 0 and does not end the loop; only an error does, normally
        // EAGAIN once the queue is empty.
        while (recv(fd, buffer, sizeof buffer, 0) >= 0) {
        }
    }

    // Closing a descriptor also takes it out of the epoll set, as none is duplicated here. The
    // slot itself stays for the next connection with the same number.
    void closeConnection(int fd) {
        Connection& connection = connections_[size_t(fd)];
        for (unsigned i = 0; i < connection.sockets; ++i) close(connection.udp[i]);
        connection.sockets = 0;
        connection.open = false;
        close(fd);
    }

    // The generator sends one request and awaits its reply, so a read holds at most one request.
    void readRequest(int fd) {
        Connection& connection = connections_[size_t(fd)];
        // Appends to what earlier reads left, so a request may arrive in pieces. The room asked
        // for is never zero, because a full buffer without a complete request closes the
        // connection below; a result of 0 thus means that the peer closed.
        const ssize_t n = recv(fd, connection.inbound + connection.used, kRequestBytes - connection.used, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) return closeConnection(fd);
        connection.used += size_t(n);
        const std::string_view inbound(connection.inbound, connection.used);
        const size_t headEnd = inbound.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) {
            if (connection.used == kRequestBytes) closeConnection(fd);
            return;
        }
        // Keeps the CRLF of the last header line, so that headerValue finds an end for every
        // value.
        const std::string_view head = inbound.substr(0, headEnd + 2);
        // The value is followed by CRLF, which ends the number.
        const std::string_view length = headerValue(head, "Content-Length");
        // A missing header gives a view with a null pointer, which must not reach strtoul; it
        // counts as no body.
        const size_t bodyBytes = length.empty() ? 0 : std::strtoul(length.data(), nullptr, 10);
        // The blank line takes four bytes after headEnd: with headEnd at 120 and a body of 300,
        // the request is complete at 424 bytes. The body is only waited for, never parsed.
        if (connection.used < headEnd + 4 + bodyBytes) {
            if (connection.used == kRequestBytes) closeConnection(fd);
            return;
        }
        // Resets only the count. The head still points into inbound, whose bytes stay untouched
        // until the next read, so answer can use it.
        connection.used = 0;
        if (!answer(fd, connection, head)) closeConnection(fd);
    }

    // False means that the connection cannot go on, and readRequest then closes it together with
    // any sockets opened for it.
    bool answer(int fd, Connection& connection, std::string_view head) {
        const std::string_view method = head.substr(0, head.find(' '));
        const std::string_view cseq = headerValue(head, "CSeq");
        char reply[512];
        int length;
        if (method == "ANNOUNCE") {
            // The product wraps at 32 bits and spreads consecutive counts over the range; the OR
            // sets bit 28, so the identifier is never 0. The first session is 9E3779B1.
            connection.session = (++sessions_ * 2654435761u) | 0x10000000u;
            length = std::snprintf(reply, sizeof reply,
                                   "RTSP/1.0 200 OK\r\nCSeq: %.*s\r\nSession: %08X;timeout=40\r\n\r\n",
                                   int(cseq.size()), cseq.data(), connection.session);
        } else if (method == "SETUP") {
            uint16_t serverPort = 0;
            // The sockets are opened for TCP publishers too, so both transports pay for them,
            // though only the UDP reply names the ports.
            if (!openPortPair(connection, serverPort)) return false;
            const std::string_view transport = headerValue(head, "Transport");
            const std::string_view channels = parameter(transport, "interleaved");
            const std::string_view clientPorts = parameter(transport, "client_port");
            // An interleaved parameter selects the TCP reply; without one the client's ports are
            // echoed beside the server's pair.
            length = channels.empty()
                         ? std::snprintf(
                               reply, sizeof reply,
                               "RTSP/1.0 200 OK\r\nCSeq: %.*s\r\nTransport: RTP/AVP;unicast;"
                               "client_port=%.*s;server_port=%u-%u\r\nSession: %08X;timeout=40\r\n\r\n",
                               int(cseq.size()), cseq.data(), int(clientPorts.size()), clientPorts.data(),
                               unsigned(serverPort), unsigned(serverPort) + 1, connection.session)
                         : std::snprintf(reply, sizeof reply,
                                         "RTSP/1.0 200 OK\r\nCSeq: %.*s\r\nTransport: RTP/AVP/TCP;unicast;"
                                         "interleaved=%.*s\r\nSession: %08X;timeout=40\r\n\r\n",
                                         int(cseq.size()), cseq.data(), int(channels.size()), channels.data(),
                                         connection.session);
        } else {
            // Any other method, RECORD among them, gets a plain 200 with the session given at
            // ANNOUNCE.
            length =
                std::snprintf(reply, sizeof reply, "RTSP/1.0 200 OK\r\nCSeq: %.*s\r\nSession: %08X\r\n\r\n",
                              int(cseq.size()), cseq.data(), connection.session);
        }
        // A reply this small always fits the empty send buffer of a connection that awaits it.
        return length > 0 && size_t(length) < sizeof reply &&
               send(fd, reply, size_t(length), MSG_NOSIGNAL) == ssize_t(length);
    }

    // An RTP and an RTCP socket on consecutive ports, counted upward as a server hands them out.
    bool openPortPair(Connection& connection, uint16_t& rtpPort) {
        // Each SETUP adds two sockets, so a third SETUP on one connection is refused.
        if (connection.sockets + 2 > 4) return false;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            rtpPort = nextPort_;
            // Steps by two, so RTP ports stay even: 6970, 6972 and so on up to 65532, whose RTCP
            // port is 65533, then back to 6970.
            nextPort_ = nextPort_ >= 65532 ? kFirstServerPort : uint16_t(nextPort_ + 2);
            const int rtp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const int rtcp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (rtp >= 0 && rtcp >= 0 && bindTo(rtp, rtpPort) && bindTo(rtcp, uint16_t(rtpPort + 1))) {
                const int bufferBytes = kReceiveBufferBytes;
                // A request only: Linux caps it at the system's limit, and the result is not
                // checked.
                setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
                // Stored before they are watched, so that if watch fails closeConnection still
                // closes both.
                connection.udp[connection.sockets++] = rtp;
                connection.udp[connection.sockets++] = rtcp;
                return watch(rtp, kMediaTag) && watch(rtcp, kMediaTag);
            }
            // Saved first, because close may overwrite errno. Only a taken port is worth another
            // attempt with the next pair.
            const int reason = errno;
            if (rtp >= 0) close(rtp);
            if (rtcp >= 0) close(rtcp);
            if (reason != EADDRINUSE) return false;
        }
        return false;
    }

    std::vector<Connection> connections_;  // by descriptor
    int epoll_ = -1;
    int listener_ = -1;
    uint16_t port_ = 0;
    uint16_t nextPort_ = kFirstServerPort;
    uint32_t sessions_ = 0;
};

// Reads another thread's CPU clock, so the thread must not have been joined yet. Gives 0 if the
// clock cannot be read.
int64_t threadCpuNs(std::thread& thread) {
    clockid_t clock;
    timespec used{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0)
        return 0;
    return int64_t(used.tv_sec) * 1000000000 + used.tv_nsec;
}

constexpr char kUsage[] =
    "usage: setup_floor_bench [--transport udp|tcp] [--publishers N] [--threads T] [--kbps K]"
    " [--pin on|off] [--perf FILE]\n";

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        // The loop reads argv[i + 1] next, which is null here, so this relies on failUsage not
        // returning.
        if (i + 1 >= argc) bench::failUsage(kUsage, "missing value of " + std::string(argv[i]));
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        bool ok = true;
        // A transport other than udp or tcp fails this test, matches no later name and ends in the
        // last branch as a bad option.
        if (name == "--transport" && (std::strcmp(value, "udp") == 0 || std::strcmp(value, "tcp") == 0))
            options.transport = std::strcmp(value, "udp") == 0 ? Transport::udp : Transport::tcp;
        else if (name == "--publishers")
            ok = bench::parseLong(value, 1, 15000, options.publishers);
        else if (name == "--threads")
            ok = bench::parseLong(value, 1, 1024, options.threads);
        else if (name == "--kbps")
            ok = bench::parseLong(value, 1, 1000000, options.kbps);
        else if (name == "--pin")
            ok = bench::parseSwitch(value, options.pin);
        else if (name == "--perf")
            options.perfOutput = value;
        else
            ok = false;
        if (!ok) bench::failUsage(kUsage, "bad option " + name + " " + value);
    }
    return options;
}

// As ingest_bench --burst reports them: the sorted set-up times of the publishers that recorded.
void printSetUp(const std::vector<bench::PublisherResult>& results) {
    std::vector<int64_t> times;
    for (const bench::PublisherResult& result : results) {
        if (result.setupNs > 0) times.push_back(result.setupNs);
    }
    std::sort(times.begin(), times.end());
    // Takes the element at the rounded-down rank: of 1000 times, p50 is index 499 and p99 is index
    // 989. The test for an empty list is needed because size() - 1 would wrap around.
    auto at = [&](double fraction) {
        return times.empty() ? 0.0 : double(times[size_t(fraction * double(times.size() - 1))]) / 1e6;
    };
    std::printf(
        "     burst set-up (connect start to RECORD answered 200): p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
        "failed %zu\n",
        at(0.5), at(0.99), at(1.0), results.size() - times.size());
}

}  // namespace

int main(int argc, char** argv) {
    bench::answerHelp(argc, argv, kUsage);
    const Options options = parseOptions(argc, argv);
    // The generator and the server share this process and its descriptor limit: 1000 publishers
    // over UDP need about 6000.
    bench::raiseDescriptorLimit();
    // Each publisher: the generator's connection, the accepted one and four UDP sockets.
    FloorServer server(size_t(options.publishers) * 6 + 256);
    if (!server.open()) {
        std::perror("setup_floor_bench: listener");
        return 1;
    }
    const bench::CoreSplit cores = options.pin ? bench::splitCores() : bench::CoreSplit{};
    std::atomic<bool> stop{false};
    // Stays 0 until the server thread has pinned itself and stored its id, so when the wait below
    // ends the pinning is done and perf has a thread to attach to.
    std::atomic<int> serverTid{0};
    std::thread serverThread([&] {
        bench::pinThread(0, cores.measured);
        serverTid.store(int(gettid()));
        server.run(stop);
    });
    // The generator's threads inherit this thread's cores.
    bench::pinThread(0, cores.others);
    while (serverTid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    bench::GeneratorOptions generatorOptions;
    generatorOptions.transport = options.transport;
    generatorOptions.publishers = unsigned(options.publishers);
    generatorOptions.threads = unsigned(options.threads);
    generatorOptions.kbps = unsigned(options.kbps);
    generatorOptions.burst = true;
    generatorOptions.rtspPort = server.port();
    bench::RtpLoadGenerator generator(generatorOptions);

    bench::PerfRecorder profiler;
    if (!options.perfOutput.empty()) {
        if (!profiler.start(options.perfOutput, serverTid.load(), 3))
            std::fprintf(stderr, "perf did not start\n");
        std::this_thread::sleep_for(std::chrono::seconds(1));  // until perf is attached
    }
    // Read after the pause for perf, so that the thread's idle wake-ups during it are not charged
    // to the burst.
    const int64_t cpuBefore = threadCpuNs(serverThread);
    const int64_t start = bench::monotonicNanos();
    std::string error;
    generator.setUp(error);
    const int64_t wall = bench::monotonicNanos() - start;
    const int64_t cpu = threadCpuNs(serverThread) - cpuBefore;
    const std::vector<bench::PublisherResult> results = generator.results();

    std::printf(
        "setup floor: %s, %ld publishers, %ld generator threads, server thread %s\n",
        options.transport == Transport::udp ? "udp" : "tcp", options.publishers, options.threads,
        cores.measured.empty() ? "not pinned" : ("on core " + std::to_string(cores.measured[0])).c_str());
    printSetUp(results);
    std::printf("     all set up in %.1f ms; server thread CPU %.1f ms\n", double(wall) / 1e6,
                double(cpu) / 1e6);
    // The figures are flushed before the wait for the profiler, so they appear without delay.
    std::fflush(stdout);
    // The server thread must live until the profiler is done with it, and it must be joined before
    // main returns, since it uses stop, serverTid and server by reference.
    profiler.wait();
    generator.stop();
    stop.store(true);
    serverThread.join();
    // Succeeds only if every publisher reached RECORD, so a script can tell a partial burst from a
    // complete one.
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.setupNs > 0; }) ? 0 : 1;
}
