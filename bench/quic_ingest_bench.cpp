// The ingest server's loop CPU per RTP packet over QUIC, and over UDP for the very same stream, to
// be set beside quic_floor_bench. N publishers are set up over RTSP (ANNOUNCE of H.264 + AAC, SETUP
// of both tracks with RTP/AVP/QUIC or RTP/AVP, RECORD) with a server started through the host
// exports in this process; then the load generator of the floor benchmark sends 1200-byte RTP packets
// (H.264 FU-A fragments, 8 to a frame) to each video track: over one QUIC connection per track, to
// the track's first server port, or as UDP datagrams there. Unpaced it sends as fast as congestion
// control lets it (UDP: as fast as the sockets take them); --kbps paces every publisher.
//
//   quic_ingest_bench [--transport quic|udp] [--publishers N] [--kbps K] [--seconds S] [--warmup S]
//                     [--threads T] [--pin on|off] [--perf FILE]
//
// Run it in a loopback-only network namespace: unshare -n sh -c 'ip link set lo up; quic_ingest_bench ...'
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.hh"
#include "Clock.hh"
#include "LoopThread.hh"
#include "QuicLoadGenerator.hh"
#include "RtcpPackets.hh"
#include "RtspClient.hh"
#include "RtspMessage.hh"
#include "SessionDescription.hh"
#include "ThreadUsage.hh"
#include "korvid/ingest.h"

namespace {

using bench::monotonicNanos;
using bench::raiseDescriptorLimit;

// Bounds the connect and, separately, each RTSP exchange of the set-up.
constexpr int kReplyTimeoutMs = 30000;
// Five seconds leaves room for several lost or late reports before the server's 40 s time-out.
constexpr int64_t kReportIntervalNs = 5000000000;
// Used twice in loadOptions: as the size of each packet and to turn kbps into packets per second.
// The footnote in printReport spells out 1200, so a new value has to be put there too.
constexpr size_t kPacketBytes = 1200;
// keepSessionsAlive sizes its report buffer by the length of this name, so sendReport has to build
// its reports with the same one.
constexpr std::string_view kCname = "bench";

struct Config {
    bench::Carrier carrier = bench::Carrier::quic;
    unsigned publishers = 3;
    double kbps = 0;  // per publisher; 0: unpaced
    double seconds = 5;
    double warmup = 2;
    // Sending threads of the load generator; the server's loop thread is not among them.
    unsigned threads = 3;
    bool pin = true;
    // Empty means that no profiler is started.
    std::string perfOutput;
};

// ----- what the host callbacks see (written on the loop thread only) -----

std::atomic<uint64_t> framesDelivered{0};
std::atomic<uint64_t> frameBytesDelivered{0};
std::atomic<uint64_t> sessionsStarted{0};
std::atomic<uint64_t> logLines{0};

// A separate load and store is enough because only the loop thread writes these counters; the
// atomics just let the main thread read them meanwhile. With a second writer, two calls could load
// the same value and one of the counts would be lost.
void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

void onSessionStart(uint32_t, uint32_t, uint32_t) {
    bump(sessionsStarted);
}

// Only counts the frame and its size and leaves the data alone: this runs on the loop thread, so
// work done here would add to the CPU time being measured.
void onFrame(uint32_t, uint32_t, const uint8_t*, uint32_t size, uint32_t) {
    bump(framesDelivered);
    bump(frameBytesDelivered, size);
}

// Uses a real atomic add, unlike bump, so the count stays right from whichever thread a line is
// logged.
void onLogLine(const char*) {
    logLines.fetch_add(1, std::memory_order_relaxed);
}

// ----- publishers -----

struct TrackPorts {
    uint16_t rtp = 0;
    uint16_t rtcp = 0;
};

struct Publisher {
    std::unique_ptr<publish::RtspClient> rtsp;
    TrackPorts video;
    TrackPorts audio;
};

// The client_port pair that every SETUP names: the server's receiver reports and clock pings go to
// its second port, and the sender reports that keep the sessions alive leave from it.
struct ClientPorts {
    // -1 marks a socket that is not open, which is what the destructor and open() go by.
    int rtp = -1;
    int rtcp = -1;
    uint16_t port = 0;

    ~ClientPorts() {
        if (rtp >= 0) close(rtp);
        if (rtcp >= 0) close(rtcp);
    }

    // Lets the kernel pick a port and keeps it only if it is even and the next one is free as
    // well, since RTP conventionally takes the even port and RTCP the odd one above. If the kernel
    // gives 40001 it is closed at once; 40002 is kept if 40003 can be bound. After 100 attempts it
    // gives up.
    bool open() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            rtp = bindLoopback(0);
            sockaddr_in bound{};
            socklen_t length = sizeof bound;
            getsockname(rtp, reinterpret_cast<sockaddr*>(&bound), &length);
            port = ntohs(bound.sin_port);
            // The second socket is only tried for an even port. If that bind fails, rtcp becomes
            // -1 again, so no descriptor is left over for the next attempt.
            if (port % 2 == 0 && (rtcp = bindLoopback(uint16_t(port + 1))) >= 0) return true;
            close(rtp);
            rtp = -1;
        }
        return false;
    }

    // Port 0 asks the kernel for a free port. On failure the socket is closed here, so the caller
    // gets either a bound descriptor to own or -1.
    static int bindLoopback(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in address = bench::loopbackAddress(port);
        if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        if (fd >= 0) close(fd);
        return -1;
    }
};

// H.264 and AAC (48 kHz stereo), as the reference publisher announces them.
std::string sessionDescription() {
    publish::AudioTrackInfo audio;
    audio.sampleRate = 48000;
    audio.config = 0x1190;
    return publish::buildSessionDescription(publish::VideoTrackInfo{}, audio, "127.0.0.1", "127.0.0.1");
}

// Only the RTP port is required. If the reply names no RTCP port, the next port up is assumed:
// 6970 alone gives 6970 and 6971.
bool parseServerPorts(const std::string& transport, TrackPorts& ports, std::string& error) {
    const publish::TransportReply reply = publish::parseTransportReply(transport);
    if (reply.serverRtpPort <= 0) {
        error = "SETUP reply without server_port: " + transport;
        return false;
    }
    ports.rtp = uint16_t(reply.serverRtpPort);
    ports.rtcp = uint16_t(reply.serverRtcpPort > 0 ? reply.serverRtcpPort : reply.serverRtpPort + 1);
    return true;
}

// The session header must already end in CRLF, since the Transport line is appended straight to
// it. The ports are parsed only if the exchange succeeded, so the error text is that of the step
// that failed.
bool setUpTrack(publish::RtspClient& rtsp, const std::string& url, const std::string& sessionHeader,
                const std::string& transport, TrackPorts& ports, std::string& error) {
    publish::RtspResponse reply;
    return rtsp.exchange("SETUP", url, sessionHeader + "Transport: " + transport + "\r\n", "",
                         kReplyTimeoutMs, reply, error) &&
           parseServerPorts(reply.header("Transport"), ports, error);
}

// Walks one RTSP connection through ANNOUNCE, SETUP of video, SETUP of audio and RECORD, and stops
// at the first failure. The index makes each path distinct (/quic0, /quic1, ...), with the same
// names for UDP runs. The client stays in the Publisher, so it lives on through the measurement.
bool setUpPublisher(uint16_t rtspPort, unsigned index, const std::string& transport, Publisher& publisher,
                    std::string& error) {
    publisher.rtsp = std::make_unique<publish::RtspClient>();
    publish::RtspClient& rtsp = *publisher.rtsp;
    if (!rtsp.connect(bench::loopbackAddress(rtspPort), kReplyTimeoutMs, -1, error)) return false;
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/quic" + std::to_string(index);
    publish::RtspResponse reply;
    if (!rtsp.exchange("ANNOUNCE", base, "Content-Type: application/sdp\r\n", sessionDescription(),
                       kReplyTimeoutMs, reply, error))
        return false;
    // The session id comes from the ANNOUNCE reply and goes into each later request. A Session
    // header may carry parameters after the id, such as a timeout, so only the parsed id is sent
    // back.
    const std::string sessionHeader =
        "Session: " + publish::parseSessionHeader(reply.header("Session")).id + "\r\n";
    return setUpTrack(rtsp, base + "/" + publish::kVideoControl, sessionHeader, transport, publisher.video,
                      error) &&
           setUpTrack(rtsp, base + "/" + publish::kAudioControl, sessionHeader, transport, publisher.audio,
                      error) &&
           rtsp.exchange("RECORD", base, sessionHeader + "Range: npt=0.000-\r\n", "", kReplyTimeoutMs, reply,
                         error);
}

// The two carriers differ only in the profile. For QUIC and port 40002 the result is
// RTP/AVP/QUIC;unicast;client_port=40002-40003, the pair that ClientPorts::open reserved.
std::string transportHeader(bench::Carrier carrier, uint16_t clientPort) {
    const char* profile = carrier == bench::Carrier::quic ? "RTP/AVP/QUIC" : "RTP/AVP";
    return std::string(profile) + ";unicast;client_port=" + std::to_string(clientPort) + "-" +
           std::to_string(clientPort + 1);
}

// Goes out as a plain UDP datagram whichever carrier the media uses. The buffer must hold
// senderReportSize(kCname.size()) bytes. The result of sendto is not checked: a report that is
// dropped is made good by the next round.
void sendReport(const ClientPorts& client, const TrackPorts& track, uint32_t ssrc, uint8_t* report) {
    publish::SenderInfo info;
    info.ssrc = ssrc;
    info.wallclockMicros = publish::wallclockMicros();
    const size_t size = publish::buildSenderReport(info, kCname, report);
    const sockaddr_in to = bench::loopbackAddress(track.rtcp);
    sendto(client.rtcp, report, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Reports on both tracks of every publisher keep the sessions past the server's 40 s time-out;
// what the server sent to the client ports is read and dropped.
void keepSessionsAlive(const ClientPorts& client, const std::vector<Publisher>& publishers) {
    uint8_t report[publish::senderReportSize(kCname.size())];
    for (size_t i = 0; i < publishers.size(); ++i) {
        // The stream object is built only to get the SSRC that belongs to index i, which is also
        // the publisher's place among the targets in loadOptions.
        const uint32_t videoSsrc = bench::FragmentedVideoStream(uint32_t(i)).ssrc();
        sendReport(client, publishers[i].video, videoSsrc, report);
        // Flipping the lowest bit gives audio an SSRC different from the video one. No audio
        // packets are sent, so these reports are the only traffic this program sends to the audio
        // track.
        sendReport(client, publishers[i].audio, videoSsrc ^ 1, report);
    }
    uint8_t sink[2048];
    for (int fd : {client.rtp, client.rtcp}) {
        // Reads until recv fails, which on an empty queue it does at once instead of waiting.
        // Without this the queues would fill up with the server's reports. Longer datagrams are
        // cut to the buffer, which does no harm as the contents are dropped.
        while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) >= 0) {
        }
    }
}

// ----- one run -----

struct Mark {
    // The values are running totals, so only the difference between two marks says something about
    // a window.
    int64_t nanos = 0;
    bench::ThreadUsage loop;
    bench::QuicLoadTotals sent;
    uint64_t frames = 0;
    uint64_t frameBytes = 0;
};

Mark mark(int loopTid, const bench::QuicLoadGenerator& generator) {
    // The braces initialise the fields in declaration order, so this list must follow the order in
    // Mark. They are also evaluated left to right: both marks read the clock first and the
    // counters after it, which keeps the small delay between them alike at both ends.
    return {monotonicNanos(), bench::readThreadUsage(loopTid), generator.totals(), framesDelivered.load(),
            frameBytesDelivered.load()};
}

// Sleeps for the given time in slices, sending the keep-alive reports when they are due.
void waitKeepingAlive(double seconds, const ClientPorts& client, const std::vector<Publisher>& publishers,
                      int64_t& nextReportNs) {
    const int64_t end = monotonicNanos() + int64_t(seconds * 1e9);
    for (int64_t now = monotonicNanos(); now < end; now = monotonicNanos()) {
        // The due time belongs to the caller, so the rhythm of the reports carries over from the
        // warm-up into the measured window instead of starting afresh.
        if (now >= nextReportNs) {
            keepSessionsAlive(client, publishers);
            nextReportNs = now + kReportIntervalNs;
        }
        // Sleeps 100 ms or whatever is left, if that is less: 0.25 s becomes about 100, 100 and 50
        // ms. The slices bound how late a due report can go out.
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(end - now, 100000000)));
    }
}

uint16_t portOf(const char* url) {
    const char* colon = std::strrchr(url, ':');
    return colon ? uint16_t(std::atoi(colon + 1)) : 554;
}

bench::QuicLoadOptions loadOptions(const Config& config, const std::vector<Publisher>& publishers,
                                   const std::vector<int>& cores) {
    bench::QuicLoadOptions load;
    load.carrier = config.carrier;
    // One target per publisher, in the same order, and only its video track.
    for (const Publisher& publisher : publishers)
        load.targets.push_back(bench::loopbackAddress(publisher.video.rtp));
    load.threads = config.threads;
    // Kilobits to bytes to packets: 4800 kbps is 600000 bytes/s, or 500 packets of 1200 bytes a
    // second. 0 kbps stays 0, the unpaced case.
    load.packetsPerSecond = config.kbps * 1000 / 8 / double(kPacketBytes);
    load.packetBytes = kPacketBytes;
    load.cores = cores;
    return load;
}

// Everything except the failed connections is the difference between the two marks, so the warm-up
// does not count.
void printReport(const Config& config, const Mark& first, const Mark& last) {
    const double seconds = double(last.nanos - first.nanos) / 1e9;
    const double sent = double(last.sent.packets - first.sent.packets);
    // Received packets are worked out from whole frames: 1000 frames of 8 fragments count as 8000
    // packets. Packets of a frame that never reached the host are therefore missing here, though
    // they are in the sent count.
    const double delivered = double(last.frames - first.frames) * bench::kFragmentsPerFrame;
    const double cpu = last.loop.cpuSeconds - first.loop.cpuSeconds;
    std::printf("%-4s %5s %8s %11s %11s %8s %6s %8s %9s %8s\n", "tr", "pubs", "kbps", "tx_pkt/s", "rx_pkt/s",
                "Gbit/s", "loop%", "us/pkt", "wakeups/s", "preempt/s");
    // With 2.5 s of loop CPU in a 5 s window and a million packets delivered, this prints 50% and
    // 2.5 us per packet. If nothing was delivered the cost is printed as 0 to avoid dividing by
    // zero.
    std::printf("%-4s %5u %8.0f %11.0f %11.0f %8.3f %6.1f %8.3f %9.0f %8.0f\n",
                config.carrier == bench::Carrier::quic ? "quic" : "udp", config.publishers, config.kbps,
                sent / seconds, delivered / seconds,
                double(last.frameBytes - first.frameBytes) * 8 / seconds / 1e9, 100 * cpu / seconds,
                delivered > 0 ? cpu * 1e6 / delivered : 0,
                double(last.loop.voluntarySwitches - first.loop.voluntarySwitches) / seconds,
                double(last.loop.involuntarySwitches - first.loop.involuntarySwitches) / seconds);
    std::printf(
        "# over %.2f s; kbps: pacing per publisher (0 = unpaced); tx_pkt/s: 1200-byte RTP packets sent; "
        "rx_pkt/s: packets of the frames the host received (%u to a frame); Gbit/s: frame bytes received; "
        "loop%%, us/pkt: the server loop thread's CPU, per received packet; wakeups/s, preempt/s: its "
        "voluntary and involuntary context switches\n",
        seconds, bench::kFragmentsPerFrame);
    // This is the total since the generator began, not a difference, so connections lost during
    // set-up or warm-up show up too.
    if (last.sent.failedFlows > 0) std::printf("# %u QUIC connections failed\n", last.sent.failedFlows);
}

// All publishers name the same client port pair. The first failure ends the set-up, and its error
// is prefixed with the publisher's index.
bool setUpPublishers(const Config& config, uint16_t rtspPort, const ClientPorts& client,
                     std::vector<Publisher>& publishers, std::string& error) {
    const std::string transport = transportHeader(config.carrier, client.port);
    for (unsigned i = 0; i < publishers.size(); ++i) {
        if (!setUpPublisher(rtspPort, i, transport, publishers[i], error)) {
            error = "publisher " + std::to_string(i) + ": " + error;
            return false;
        }
    }
    return true;
}

// Sends for the warm-up, then measures the window (under "perf record" when asked) and reports.
void measure(const Config& config, int loopTid, bench::QuicLoadGenerator& generator,
             const ClientPorts& client, const std::vector<Publisher>& publishers) {
    generator.startSending();
    // Zero makes the first report due immediately.
    int64_t nextReportNs = 0;
    waitKeepingAlive(config.warmup, client, publishers, nextReportNs);
    // Started after the warm-up, just before the first mark, and given the window's length, so
    // that the profile and the figures cover nearly the same seconds.
    const pid_t profiler = config.perfOutput.empty()
                               ? -1
                               : bench::startThreadProfiler(config.perfOutput, loopTid, config.seconds);
    const Mark first = mark(loopTid, generator);
    waitKeepingAlive(config.seconds, client, publishers, nextReportNs);
    // Taken before the generator stops, so that winding down the load stays out of the window.
    const Mark last = mark(loopTid, generator);
    generator.stop();
    // Waits for the profiler to finish before the server and its loop thread go away. The test
    // also keeps -1 from reaching waitpid, where it would mean any child.
    if (profiler > 0) waitpid(profiler, nullptr, 0);
    printReport(config, first, last);
}

int run(const Config& config) {
    // The loop thread is found as the one that was not there before the start, so nothing else may
    // start a thread between these lines.
    const std::vector<int> before = bench::threadIds();
    const char* url = startRTSPServer();
    const int loopTid = bench::threadStartedSince(before);
    if (url == nullptr || loopTid == 0) {
        std::fprintf(stderr, "quic_ingest_bench: %s\n",
                     url == nullptr ? "server did not start" : "no loop thread");
        // The server may be running even though its loop thread was not found, so it still has to
        // be stopped.
        if (url != nullptr) stopRTSPServer();
        return 1;
    }
    const bench::CoreSplit cores = config.pin ? bench::splitCores() : bench::CoreSplit{};
    bench::pinThread(loopTid, cores.measured);
    ClientPorts client;
    std::vector<Publisher> publishers(config.publishers);
    // ClientPorts::open gives no reason of its own, so this text is what gets printed when it
    // fails; later steps replace it with theirs.
    std::string error = "no client port pair";
    const bool recording = client.open() && setUpPublishers(config, portOf(url), client, publishers, error);
    // Built even when the set-up failed, but it connects only once all publishers are recording,
    // because the targets need the server ports from the SETUP replies.
    bench::QuicLoadGenerator generator(loadOptions(config, publishers, cores.others));
    const bool ready = recording && generator.connect(error);
    if (ready) {
        std::fprintf(stderr, "quic_ingest_bench: %u publishers recording, loop thread %d\n",
                     config.publishers, loopTid);
        measure(config, loopTid, generator, client, publishers);
    } else {
        std::fprintf(stderr, "quic_ingest_bench: set-up failed: %s\n", error.c_str());
    }
    // Covers the path on which measure did not run; otherwise it is a second stop. It comes before
    // the server's, so that no load is still being sent while the server shuts down.
    generator.stop();
    stopRTSPServer();
    return ready ? 0 : 1;
}

// ----- command line -----

constexpr char kUsage[] =
    "usage: quic_ingest_bench [--transport quic|udp] [--publishers N] [--kbps K] [--seconds S] [--warmup S]\n"
    "                         [--threads T] [--pin on|off] [--perf FILE]\n";

// The whole text must be a number: an empty string leaves end at the start, and 5x leaves it at
// the x. The range test is written as a negation so that NaN, which fails every comparison, is
// refused too.
double number(const char* text, const char* name, double low, double high) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low && value <= high))
        bench::failUsage(kUsage, std::string("bad ") + name);
    return value;
}

Config parseArguments(int argc, char** argv) {
    Config config;
    // Each option is a flag and a value, hence steps of two. If a flag is repeated the last value
    // wins.
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) bench::failUsage(kUsage, "missing value of " + flag);
        const std::string value = argv[i + 1];
        // The value is part of the condition, so an unknown transport falls through to the last
        // branch and is reported together with its flag.
        if (flag == "--transport" && (value == "quic" || value == "udp")) {
            config.carrier = value == "quic" ? bench::Carrier::quic : bench::Carrier::udp;
        } else if (flag == "--publishers") {
            // Fractions are cut off: 2.7 becomes 2 publishers.
            config.publishers = unsigned(number(value.c_str(), "publishers", 1, 5000));
        } else if (flag == "--kbps") {
            config.kbps = number(value.c_str(), "kbps", 0, 1e8);
        } else if (flag == "--seconds") {
            config.seconds = number(value.c_str(), "seconds", 0.1, 3600);
        } else if (flag == "--warmup") {
            config.warmup = number(value.c_str(), "warmup", 0, 3600);
        } else if (flag == "--threads") {
            config.threads = unsigned(number(value.c_str(), "threads", 1, 256));
        } else if (flag == "--pin" && (value == "on" || value == "off")) {
            config.pin = value == "on";
        } else if (flag == "--perf") {
            config.perfOutput = value;
        } else {
            bench::failUsage(kUsage, "bad option " + flag + " " + value);
        }
    }
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answerHelp(argc, argv, kUsage);
    const Config config = parseArguments(argc, argv);
    // Writing to a connection that the peer has closed then returns an error instead of ending the
    // process, which holds both the server and its clients.
    signal(SIGPIPE, SIG_IGN);
    // Both ends of every RTSP connection live in this process, so thousands of publishers need far
    // more descriptors than a usual soft limit allows.
    raiseDescriptorLimit();
    setLogCallback(onLogLine);
    // Registered before run starts the server, so the counters see every session and frame from
    // the first on.
    setSessionCallback(onSessionStart, onFrame, nullptr);
    return run(config);
}
