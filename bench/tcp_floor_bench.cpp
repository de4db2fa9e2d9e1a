// The kernel's floor for interleaved-TCP ingest: how cheaply ONE thread can read "$" frames from N
// RTSP connections with epoll and recv while doing nothing with them but finding frame boundaries.
// The senders are ingest_bench's own load generator (same media, rates, payloads and connection
// count); this receiver answers its ANNOUNCE, SETUP and RECORD with a bare 200 and then only reads.
// Run it in a loopback-only network namespace, for example:
//   unshare -n sh -c 'ip link set lo up; ./tcp_floor_bench --publishers 500 --kbps 600'
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hh"
#include "RtpLoadGenerator.hh"
#include "ThreadUsage.hh"

namespace {

using bench::monotonicNanos;

// The main thread sets up a loopback listener, a load generator and one receiver thread, then
// publishes the edges of a measuring window for that thread to notice. Readiness events flow from
// the receiver's epoll loop either to accepting connections or to draining one. Drained bytes go
// through a small per-connection state machine that separates set-up text from frames. Running
// counters are copied at both edges of the window, and the report is computed from the differences
// once the receiver thread has been joined.
constexpr int kMaxEvents = 256;
// An idle wait ends after this long, so the loop still notices the stop flag and the window's
// edges when no data arrives.
constexpr int kEpollTimeoutMs = 10;
constexpr size_t kReadBufferBytes = 64 * 1024;
// At 64 KiB a read, one readiness event handles at most 256 KiB of a connection before the next
// one gets its turn.
constexpr int kMaxReadsPerReadiness = 4;
constexpr size_t kFrameHeaderBytes = publish::kInterleavedPrefixSize;
// Connections are tagged with their index in the table, so the largest 32-bit value is left free
// to mark the listener.
constexpr uint32_t kListenerTag = std::numeric_limits<uint32_t>::max();

struct Options {
    long publishers = 500;
    long kbps = 600;
    long payload = long(publish::kMaxRtpPayloadSize);
    long threads = 4;
    double seconds = 5;
    double warmup = 2;
    bool pin = true;
};

constexpr char kUsage[] =
    "usage: tcp_floor_bench [--publishers N] [--kbps K] [--payload BYTES] [--threads T] [--seconds S]\n"
    "                       [--warmup S] [--pin on|off]\n";

// Arguments are taken as name and value pairs. A name without a value, an unknown name or a
// rejected value makes the whole parse fail, and options may already be partly changed by then.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        bool ok = false;
        if (name == "--publishers")
            ok = bench::parseLong(value, 1, 100000, options.publishers);
        else if (name == "--kbps")
            ok = bench::parseLong(value, 1, 1000000, options.kbps);
        else if (name == "--payload")
            ok = bench::parseLong(value, 64, long(publish::kMaxRtpPayloadSize), options.payload);
        else if (name == "--threads")
            ok = bench::parseLong(value, 1, 1024, options.threads);
        else if (name == "--seconds")
            ok = bench::parseDouble(value, 0.001, 86400, options.seconds);
        else if (name == "--warmup")
            ok = bench::parseDouble(value, 0, 86400, options.warmup);
        else if (name == "--pin")
            ok = bench::parseSwitch(value, options.pin);
        if (!ok) return false;
    }
    return true;
}

// A non-blocking listener on an ephemeral loopback port; answers -1 on failure.
int openListener(uint16_t& port) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    sockaddr_in bound = bench::loopbackAddress(0);
    // Port 0 lets the kernel choose, so getsockname has to read the chosen port back into the same
    // structure after bind.
    socklen_t length = sizeof bound;
    if (bind(sock, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || listen(sock, SOMAXCONN) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        close(sock);
        return -1;
    }
    port = ntohs(bound.sin_port);
    // The caller owns the descriptor; main closes it after the receiver thread has ended.
    return sock;
}

// The value of a header as the generator writes it ("Name: value\r\n"), or empty.
std::string headerValue(const std::string& head, const char* name) {
    const size_t at = head.find(name);
    if (at == std::string::npos) return "";
    const size_t start = at + std::strlen(name);
    // The last header has no line end, because the caller cuts the head before the blank line.
    // find then gives npos, and substr clamps the huge count to the end of the string.
    return head.substr(start, head.find("\r\n", start) - start);
}

// One publisher's connection: where its byte stream stands between frames, and the RTSP text of
// its set-up (empty once it streams).
struct Connection {
    int fd = -1;
    // While this is above zero, incoming bytes are payload and are passed over without being
    // looked at.
    uint32_t skip = 0;  // bytes of the current frame still to come
    uint8_t head[kFrameHeaderBytes] = {};
    // Above zero only when a read ended inside a frame header; the next read continues filling
    // head from this position.
    size_t headHave = 0;
    std::string text;
};

// Totals since the receiver started, not rates; only the difference between two of them is
// meaningful.
struct Snapshot {
    uint64_t nanos = 0;
    int64_t cpuNanos = 0;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t reads = 0;
    uint64_t sent = 0;
};

// The one reading thread: accepts, answers the set-up requests, then counts frames.
class Receiver {
public:
    Receiver(int listener, const bench::RtpLoadGenerator& generator)
        : listener_(listener), generator_(generator), buffer_(kReadBufferBytes) {}

    // Must succeed before run starts, since the loop waits on the descriptor created here.
    bool open() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        return epoll_ >= 0 && watch(listener_, kListenerTag);
    }

    // Closes the accepted connections and the epoll descriptor, but not the listener, which
    // belongs to main.
    ~Receiver() {
        for (const Connection& connection : connections_) close(connection.fd);
        if (epoll_ >= 0) close(epoll_);
    }

    // Runs until stop, snapshotting at the window's edges once main has set them.
    void run(const std::atomic<bool>& stop) {
        std::array<epoll_event, kMaxEvents> events{};
        bool started = false;
        while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t now = monotonicNanos();
            // The edges are checked between batches of events, so a snapshot can be late by one
            // wait or one batch. It carries its own time, which keeps the rates correct all the
            // same.
            if (!started && now >= windowStart.load(std::memory_order_relaxed)) {
                first = snapshot();
                started = true;
            }
            if (now >= windowEnd.load(std::memory_order_relaxed)) {
                last = snapshot();
                return;
            }
            const int ready = epoll_wait(epoll_, events.data(), kMaxEvents, kEpollTimeoutMs);
            for (int i = 0; i < ready; ++i) dispatch(events[size_t(i)].data.u32);
        }
    }

    // Both edges start at the largest value, so nothing is snapshotted until main stores real
    // times.
    std::atomic<uint64_t> windowStart{std::numeric_limits<uint64_t>::max()};
    std::atomic<uint64_t> windowEnd{std::numeric_limits<uint64_t>::max()};
    // Plain fields written by the receiver thread; main reads them only after joining it.
    Snapshot first;
    Snapshot last;

private:
    bool watch(int fd, uint32_t tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        // The tag is an index rather than a pointer because the connection table moves its
        // elements when it grows.
        event.data.u32 = tag;
        return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    void dispatch(uint32_t tag) {
        if (tag == kListenerTag) {
            acceptAll();
        } else {
            drain(connections_[tag]);
        }
    }

    // Connections arrive only during the set-up, so the table grows before the window.
    void acceptAll() {
        int fd;
        // The listener is non-blocking, so accept4 fails once the queue is empty and that ends the
        // loop.
        while ((fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            connections_.emplace_back();
            connections_.back().fd = fd;
            watch(fd, uint32_t(connections_.size() - 1));
        }
    }

    // Reads while the buffer comes back full, a bounded number of times so no connection starves others.
    void drain(Connection& connection) {
        for (int i = 0; i < kMaxReadsPerReadiness; ++i) {
            const ssize_t got = recv(connection.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            // Counts every recv call, including those that return nothing, so reads per packet
            // reflects the real number of system calls.
            ++reads_;
            if (got <= 0) {
                // A closed peer stays readable for good under level-triggered epoll and would wake
                // the loop constantly, so it is deregistered. The descriptor stays open until the
                // destructor.
                if (got == 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
                return;
            }
            bytes_ += uint64_t(got);
            consume(connection, buffer_.data(), size_t(got));
            // A short read means the socket was just emptied, so stopping here saves a recv that
            // would most likely find nothing.
            if (size_t(got) < buffer_.size()) return;
        }
    }

    // Walks frame boundaries; anything outside a frame is set-up text.
    void consume(Connection& connection, const uint8_t* data, size_t size) {
        while (size > 0) {
            if (connection.skip > 0) {
                // A payload may span reads: with 1400 bytes to skip and 1000 in hand, 400 remain
                // for the next call.
                const size_t step = std::min<size_t>(connection.skip, size);
                connection.skip -= uint32_t(step);
                data += step;
                size -= step;
            } else if (connection.headHave > 0 || (connection.text.empty() && *data == '$')) {
                const size_t step = std::min(kFrameHeaderBytes - connection.headHave, size);
                std::memcpy(connection.head + connection.headHave, data, step);
                connection.headHave += step;
                data += step;
                size -= step;
                if (connection.headHave == kFrameHeaderBytes) {
                    // The length is big-endian in the third and fourth header bytes: 0x05 0x78
                    // gives 5 * 256 + 120 = 1400. A frame counts as soon as its header is
                    // complete, and a zero length leads straight to the next header.
                    connection.skip = uint32_t(connection.head[2]) << 8 | connection.head[3];
                    connection.headHave = 0;
                    ++frames_;
                }
            } else {
                // Takes all remaining bytes, as a request may be incomplete. While text is
                // pending, a '$' at the start of a read is still treated as text.
                connection.text.append(reinterpret_cast<const char*>(data), size);
                answerRequests(connection);
                return;
            }
        }
    }

    // Answers each complete request with a 200; frames that follow the last one go back to consume.
    void answerRequests(Connection& connection) {
        for (;;) {
            const size_t end = connection.text.find("\r\n\r\n");
            if (end == std::string::npos) return;
            const std::string head = connection.text.substr(0, end);
            // A missing Content-Length gives an empty string, which atol turns into 0. With the
            // blank line found at 200 and a body of 150 bytes, the request takes 200 + 4 + 150 =
            // 354 bytes.
            const size_t total = end + 4 + size_t(std::atol(headerValue(head, "Content-Length: ").c_str()));
            if (connection.text.size() < total) return;
            reply(connection, headerValue(head, "CSeq: "));
            connection.text.erase(0, total);
            if (!connection.text.empty() && connection.text[0] == '$') {
                const std::string rest = std::move(connection.text);
                // consume recognises a '$' only when text is empty, and a moved-from string has no
                // guaranteed content, hence the explicit clear. The bytes live on in rest while
                // consume walks them.
                connection.text.clear();
                consume(connection, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
                return;
            }
        }
    }

    void reply(const Connection& connection, const std::string& cseq) {
        char text[128];
        // The session is the descriptor plus one in hex, so it is the same in every reply on a
        // connection and differs between open ones: descriptor 9 gives 0000000A.
        const int length =
            std::snprintf(text, sizeof text, "RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: %08X\r\n\r\n",
                          cseq.c_str(), unsigned(connection.fd + 1));
        send(connection.fd, text, size_t(length), MSG_NOSIGNAL);
    }

    Snapshot snapshot() const {
        Snapshot result;
        result.nanos = monotonicNanos();
        // Measures the thread that calls it, so snapshot has to run on the receiver thread for the
        // CPU figures to mean anything.
        result.cpuNanos = bench::callingThreadCpuNs();
        result.frames = frames_;
        result.bytes = bytes_;
        result.reads = reads_;
        result.sent = generator_.totals().packets;
        return result;
    }

    int listener_;
    const bench::RtpLoadGenerator& generator_;
    int epoll_ = -1;
    std::vector<uint8_t> buffer_;
    std::vector<Connection> connections_;
    uint64_t frames_ = 0;
    uint64_t bytes_ = 0;
    uint64_t reads_ = 0;
};

bench::GeneratorOptions loadOptions(const Options& options, uint16_t port) {
    bench::GeneratorOptions load;
    load.transport = bench::Transport::tcp;
    load.publishers = unsigned(options.publishers);
    load.kbps = unsigned(options.kbps);
    load.threads = unsigned(options.threads);
    load.maxPayload = unsigned(options.payload);
    load.rtspPort = port;
    return load;
}

void printReport(const Options& options, const Snapshot& first, const Snapshot& last) {
    // Uses the measured distance between the snapshots, not the requested length of the window.
    const double seconds = double(last.nanos - first.nanos) / 1e9;
    const double frames = double(last.frames - first.frames);
    const double cpuNanos = double(last.cpuNanos - first.cpuNanos);
    // Zero frames would divide by zero; the per-packet columns then print 0. As an example, 250000
    // frames in 5 s for 2.5 s of CPU give 50000 rx_pkt/s, 50.0 rx_cpu% and 10000 ns/pkt.
    const double perFrame = frames > 0 ? 1 / frames : 0;
    std::printf("%7s %6s %7s %7s %10s %10s %7s %7s %9s %9s\n", "conns", "kbps", "payload", "senders",
                "rx_pkt/s", "tx_pkt/s", "rx_cpu%", "ns/pkt", "reads/pkt", "Mbit/s");
    std::printf("%7ld %6ld %7ld %7ld %10.0f %10.0f %7.1f %7.1f %9.4f %9.1f\n", options.publishers,
                options.kbps, options.payload, options.threads, frames / seconds,
                double(last.sent - first.sent) / seconds, 100 * cpuNanos / (seconds * 1e9),
                cpuNanos * perFrame, double(last.reads - first.reads) * perFrame,
                double(last.bytes - first.bytes) * 8 / 1e6 / seconds);
    std::printf(
        "# rx_pkt/s: interleaved frames (RTP and RTCP) read by the one receiver thread over %.2f s; "
        "tx_pkt/s: "
        "RTP packets the generator sent; rx_cpu%%, ns/pkt: receiver thread CPU; reads/pkt: recv calls per "
        "frame; Mbit/s: bytes read, prefixes included\n",
        seconds);
}

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

int main(int argc, char** argv) {
    bench::answerHelp(argc, argv, kUsage);
    Options options;
    if (!parseOptions(argc, argv, options)) bench::failUsage(kUsage);
    // The generator's sockets live in this process too, and a write to a closed connection should
    // return an error rather than kill the benchmark.
    signal(SIGPIPE, SIG_IGN);
    // Both ends of each connection are open in this one process, so 500 publishers need at least
    // 1000 descriptors.
    bench::raiseDescriptorLimit();
    uint16_t port = 0;
    const int listener = openListener(port);
    if (listener < 0) {
        std::perror("listener");
        return 1;
    }
    const bench::CoreSplit cores = options.pin ? bench::splitCores() : bench::CoreSplit{};
    // The generator's threads inherit the main thread's cores.
    bench::pinThread(0, cores.others);
    bench::RtpLoadGenerator generator(loadOptions(options, port));
    Receiver receiver(listener, generator);
    if (!receiver.open()) {
        std::perror("epoll");
        return 1;
    }
    std::atomic<bool> stop{false};
    // Has to be running before setUp, because the generator's set-up requests are answered by this
    // thread.
    std::thread receiverThread([&] {
        bench::pinThread(0, cores.measured);
        receiver.run(stop);
    });
    std::string error;
    const bool ready = generator.setUp(error);
    if (ready) {
        generator.startSending();
        // Sending starts before the window does: with the defaults it opens 2 s from now and
        // closes at 7 s, and main sleeps 7.1 s so the receiver can take its last snapshot before
        // stop is set.
        const uint64_t start = monotonicNanos() + uint64_t(options.warmup * 1e9);
        receiver.windowEnd.store(start + uint64_t(options.seconds * 1e9));
        receiver.windowStart.store(start);
        sleepSeconds(options.warmup + options.seconds + 0.1);
    }
    stop.store(true);
    receiverThread.join();
    generator.stop();
    close(listener);
    // Without a completed set-up the window was never published, so there are no snapshots to
    // report.
    if (!ready) {
        std::fprintf(stderr, "tcp_floor_bench: %s\n", error.c_str());
        return 1;
    }
    printReport(options, receiver.first, receiver.last);
    return 0;
}
