// A light RTSP publisher load generator for the ingest benchmarks. Each generator thread sets up
// its share of the publishers (ANNOUNCE with an H.264 + AAC SDP, SETUP of both tracks over UDP or
// interleaved TCP, RECORD) and then sends their pre-packetized RTP at the chosen bitrate: UDP from
// one socket per thread with sendmmsg (the server accepts RTP from the publisher's address, not its
// port), TCP as "$" frames with one gathered sendmsg per connection and tick. Only the RTP header
// and the frame trailers are written per send; payload bytes are never copied except into the
// backlog of a TCP connection that the server does not drain fast enough.
//
// Set-up is one publisher after another per thread, or with burst all of a thread's connects at
// once, each conversation then driven on an epoll as its replies come. runStaggered instead starts
// the publishers over a ramp while the earlier ones stream, streams each for a while after its
// RECORD and tears it down; a publisher whose request meets an error reply, a closed connection or
// silence stops there. Every request's outcome and reply time is kept per publisher.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.hh"
#include "Clock.hh"
#include "MediaTemplate.hh"
#include "RtcpPackets.hh"
#include "RtpPacketizer.hh"
#include "RtspClient.hh"
#include "RtspMessage.hh"
#include "Sockets.hh"

namespace bench {

enum class Transport { udp, tcp };

inline int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct GeneratorOptions {
    Transport transport = Transport::udp;
    unsigned publishers = 100;
    unsigned kbps = 600;
    unsigned threads = 4;
    unsigned maxPayload = publish::kMaxRtpPayloadSize;
    unsigned udpBatch = 32;  // datagrams per sendmmsg; the trailer stamps are taken just before the call
    uint16_t rtspPort = 8554;
    int replyTimeoutSeconds = 60;
    bool burst = false;
    // Publisher i is named "pub" + (nameOffset + i * nameStride): generators in several processes
    // interleave their publishers, and a staggered run places them on the ramp by that number.
    unsigned nameOffset = 0;
    unsigned nameStride = 1;
};

// Counters summed over all generator threads; each only grows while the generator runs.
struct GeneratorTotals {
    uint64_t packets = 0;        // RTP packets
    uint64_t bytes = 0;          // RTP packets with their headers, without interleaving prefixes
    uint64_t frames = 0;         // NAL units and access units sent: the frames the server must deliver
    uint64_t skippedFrames = 0;  // not sent because a TCP connection's backlog was full
    uint64_t received = 0;       // datagrams or bytes that the server sent back (RTCP)
    int64_t maxLagNs = 0;        // how late the generator sent a frame at worst
};

// The steps of a publisher's conversation; connect counts as one.
enum Step : unsigned { kConnect, kAnnounce, kSetUpVideo, kSetUpAudio, kRecord, kTeardown, kStepCount };
inline const char* stepName(unsigned step) {
    static const char* const names[kStepCount] = {"connect", "ANNOUNCE", "SETUP",
                                                  "SETUP",   "RECORD",   "TEARDOWN"};
    return step < kStepCount ? names[step] : "?";
}

// A step's outcome: an RTSP status, or one of these.
constexpr int kNotSent = 0;
constexpr int kConnected = 1;
constexpr int kClosed = -1;      // the connection closed (or the connect was refused)
constexpr int kSilent = -2;      // no reply within the reply time-out
constexpr int kUnusable = -3;    // a 200 without the session or server ports it must carry
constexpr int kLocalError = -4;  // the generator itself could not go on (no descriptor)

struct StepOutcome {
    int32_t status = kNotSent;
    uint32_t micros = 0;  // from sending the request (starting the connect) to its outcome
};

// Plain data, so that a generator process can hand it over through a pipe.
struct PublisherResult {
    uint32_t sessionId = 0;
    uint64_t framesSent = 0;
    int64_t setupNs = 0;  // connect start to RECORD's 200; 0 unless recorded
    StepOutcome steps[kStepCount];
};

class RtpLoadGenerator {
public:
    explicit RtpLoadGenerator(const GeneratorOptions& options)
        : options_(options),
          media_(options.kbps, options.maxPayload),
          publishers_(options.publishers),
          threads_(std::max(1u, options.threads)) {
        for (unsigned i = 0; i < options.publishers; ++i) initialisePublisher(i, publishers_[i]);
        for (unsigned t = 0; t < threads_.size(); ++t) threads_[t] = std::make_unique<SenderThread>();
    }
    RtpLoadGenerator(const RtpLoadGenerator&) = delete;
    RtpLoadGenerator& operator=(const RtpLoadGenerator&) = delete;
    ~RtpLoadGenerator() {
        stop();
        for (auto& thread : threads_) {
            for (int fd : {thread->rtpSocket, thread->rtcpSocket, thread->epoll}) {
                if (fd >= 0) close(fd);
            }
        }
    }

    const MediaTemplate& media() const { return media_; }

    // Sets every publisher up, on all generator threads at once. The threads keep the recorded
    // sessions alive with sender reports until startSending. Without burst the first error ends
    // the set-up and answers false; with burst a publisher's failure is only kept in its results.
    bool setUp(std::string& error) {
        for (unsigned t = 0; t < threads_.size(); ++t) {
            threads_[t]->worker = std::thread([this, t] { run(t); });
        }
        while (setUpFinished_.load() < threads_.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return firstError_.none(error);
    }

    void startSending() {
        startNs_.store(monotonicNs() + 5000000);
        sending_.store(true);
    }

    // Connects the publishers over rampNs (by their names' numbers), streams each for streamNs
    // from its RECORD, then tears it down; returns once every publisher is done.
    bool runStaggered(int64_t rampNs, int64_t streamNs, std::string& error) {
        staggered_ = true;
        streamNs_ = streamNs;
        const int64_t start = monotonicNs() + 5000000;
        const double slots = double(publishers_.size()) * double(std::max(1u, options_.nameStride));
        for (Publisher& publisher : publishers_)
            publisher.dueNs = start + int64_t(double(rampNs) * double(publisher.nameIndex) / slots);
        startNs_.store(start);
        sending_.store(true);
        for (unsigned t = 0; t < threads_.size(); ++t) {
            threads_[t]->worker = std::thread([this, t] { run(t); });
        }
        joinThreads();
        return firstError_.none(error);
    }

    void stop() {
        stopping_.store(true);
        joinThreads();
    }

    GeneratorTotals totals() const {
        GeneratorTotals sum;
        for (const auto& thread : threads_) {
            sum.packets += thread->packets.load(std::memory_order_relaxed);
            sum.bytes += thread->bytes.load(std::memory_order_relaxed);
            sum.frames += thread->frames.load(std::memory_order_relaxed);
            sum.skippedFrames += thread->skippedFrames.load(std::memory_order_relaxed);
            sum.received += thread->received.load(std::memory_order_relaxed);
            sum.maxLagNs = std::max(sum.maxLagNs, thread->maxLagNs.load(std::memory_order_relaxed));
        }
        return sum;
    }

    // The generator's UDP ports (its RTP and RTCP client ports).
    std::vector<uint16_t> clientPorts() const {
        std::vector<uint16_t> ports;
        for (const auto& thread : threads_) {
            if (thread->rtpSocket < 0) continue;
            ports.push_back(thread->clientPort);
            ports.push_back(uint16_t(thread->clientPort + 1));
        }
        return ports;
    }

    // Per publisher; call after stop, or after setUp for the set-up figures.
    std::vector<PublisherResult> results() const {
        std::vector<PublisherResult> out;
        for (const Publisher& publisher : publishers_) {
            PublisherResult result;
            result.sessionId = publisher.sessionId;
            result.framesSent = publisher.framesSent;
            result.setupNs = publisher.setupNs;
            std::copy(std::begin(publisher.steps), std::end(publisher.steps), result.steps);
            out.push_back(result);
        }
        return out;
    }

private:
    void joinThreads() {
        for (auto& thread : threads_) {
            if (thread->worker.joinable()) thread->worker.join();
        }
    }

    static constexpr int64_t kTickNs = 1000000;
    static constexpr int64_t kVideoFrameNs = 1000000000 / kVideoFramesPerSecond;
    static constexpr int64_t kReportIntervalNs = 5000000000;
    // Between a staggered publisher's last media and its TEARDOWN: what is in flight gets delivered.
    static constexpr int64_t kLingerNs = 500000000;
    static constexpr int64_t kSilenceCheckNs = 100000000;
    static constexpr size_t kTcpBacklogLimit = 4 << 20;
    static constexpr unsigned kUdpBatch = 256;
    static constexpr unsigned kTcpBatch = 128;  // packets per gathered write; three iovecs each
    static constexpr std::string_view kCname = "bench";
    static constexpr size_t kReportSize = publish::senderReportSize(kCname.size());
    // Interleaving prefix and RTP header, or an RTCP report behind the prefix.
    static constexpr size_t kHeadRoom = publish::kInterleavedPrefixSize + kReportSize;

    using Track = TemplateTrack;

    // waiting: its connect is not due yet; conversing: a connect or request is outstanding;
    // recorded: RECORD answered 200; lingering: its stream is over, TEARDOWN is due at dueNs.
    enum class Phase { waiting, conversing, recorded, lingering, done };

    struct Publisher {
        unsigned nameIndex = 0;
        uint32_t sessionId = 0;
        std::string session;  // the "Session:" value to send back
        publish::RtspClient rtsp;
        bool recording = false;  // sending media
        Phase phase = Phase::waiting;
        unsigned step = kConnect;
        int64_t stepStartNs = 0;
        int64_t connectStartNs = 0;
        int64_t dueNs = 0;  // staggered: the connect, the end of the stream, the TEARDOWN
        int64_t setupNs = 0;
        StepOutcome steps[kStepCount];
        Track video;
        Track audio;
        int64_t phaseNs = 0;
        unsigned gopOffset = 0;
        uint64_t videoFramesDone = 0;
        uint64_t audioUnitsDone = 0;
        int64_t nextReportNs = 0;
        uint64_t framesSent = 0;
        std::vector<uint8_t> backlog;  // TCP bytes the socket did not take yet
        size_t backlogSent = 0;
    };

    // One packet being gathered: its header bytes, the shared payload and the frame trailer.
    struct PacketSlot {
        uint8_t head[kHeadRoom];
        uint8_t trailer[kTrailerSize];
        bool hasTrailer;
    };

    struct SenderThread {
        std::thread worker;
        int rtpSocket = -1;
        int rtcpSocket = -1;
        int epoll = -1;  // the non-blocking conversations
        uint16_t clientPort = 0;
        unsigned conversing = 0;  // publishers with a connect or request outstanding
        unsigned finished = 0;    // publishers done (refused, failed or torn down)
        unsigned share = 0;       // publishers of this thread
        int64_t nextSilenceCheckNs = 0;
        std::atomic<uint64_t> packets{0};
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint64_t> frames{0};
        std::atomic<uint64_t> skippedFrames{0};
        std::atomic<uint64_t> received{0};
        std::atomic<int64_t> maxLagNs{0};
        PacketSlot slots[kUdpBatch > kTcpBatch ? kUdpBatch : kTcpBatch];
        mmsghdr messages[kUdpBatch];
        iovec iovecs[3 * (kUdpBatch > kTcpBatch ? kUdpBatch : kTcpBatch)];
        unsigned queued = 0;
        unsigned iovecCount = 0;
        size_t queuedBytes = 0;  // TCP: bytes gathered for the current connection
        uint64_t queuedRtpBytes = 0;
        unsigned queuedRtpPackets = 0;
    };

    struct Request {
        const char* method;
        std::string url;
        std::string headers;
        std::string body;
    };

    // Deterministic per-publisher values: sessions differ without any clock or random seed.
    void initialisePublisher(unsigned index, Publisher& publisher) {
        publisher.nameIndex = options_.nameOffset + index * std::max(1u, options_.nameStride);
        const uint32_t mix = (publisher.nameIndex + 1) * 2654435761u;
        publisher.video.ssrc = mix ^ 0x5644454fu;
        publisher.audio.ssrc = mix ^ 0x41554449u;
        publisher.video.sequence = uint16_t(mix >> 7);
        publisher.audio.sequence = uint16_t(mix >> 13);
        publisher.video.timestampBase = mix * 3u;
        publisher.audio.timestampBase = mix * 5u;
        publisher.video.clockRate = kVideoClockRate;
        publisher.audio.clockRate = kAudioClockRate;
        publisher.video.payloadType = publish::kVideoPayloadType;
        publisher.audio.payloadType = publish::kAudioPayloadType;
        publisher.audio.rtpChannel = 2;
        publisher.audio.rtcpChannel = 3;
        // Spread the publishers' frame bursts evenly over one video frame interval, and their key
        // frames over the GOP: encoders that started together would still not share key frame times.
        publisher.phaseNs =
            int64_t(uint64_t(index) * uint64_t(kVideoFrameNs) / std::max(1u, options_.publishers));
        publisher.gopOffset = index % kGopFrames;
    }

    std::string sessionDescription() const { return media_.sessionDescription(); }

    void run(unsigned threadIndex) {
        SenderThread& thread = *threads_[threadIndex];
        for (unsigned i = threadIndex; i < publishers_.size(); i += unsigned(threads_.size())) ++thread.share;
        const bool conversations = staggered_ || options_.burst;
        bool ready = options_.transport == Transport::tcp || openClientSockets(thread);
        if (ready && conversations && (thread.epoll = epoll_create1(EPOLL_CLOEXEC)) < 0) {
            firstError_.record("epoll_create1 failed");
            ready = false;
        }
        if (staggered_) {
            if (ready) sendUntilStopped(thread, threadIndex);
            return;
        }
        if (ready && options_.burst) {
            burstSetUp(thread, threadIndex);
        } else {
            for (unsigned i = threadIndex; ready && i < publishers_.size(); i += unsigned(threads_.size())) {
                if (firstError_.any() || stopping_.load()) break;
                std::string error;
                if (!setUpPublisher(thread, publishers_[i], error)) {
                    firstError_.record("publisher " + std::to_string(i) + ": " + error);
                    break;
                }
                keepAlive(thread, threadIndex);
            }
        }
        setUpFinished_.fetch_add(1);
        while (!sending_.load() && !stopping_.load()) {
            keepAlive(thread, threadIndex);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (stopping_.load()) return;
        for (unsigned i = threadIndex; i < publishers_.size(); i += unsigned(threads_.size())) {
            Publisher& publisher = publishers_[i];
            if (options_.transport == Transport::tcp && publisher.recording)
                fcntl(publisher.rtsp.fd(), F_SETFL, O_NONBLOCK);
            publisher.nextReportNs = startNs_.load() + int64_t(i % 5000) * 1000000;
        }
        sendUntilStopped(thread, threadIndex);
    }

    // An RTP and an RTCP socket on consecutive ports: the client_port pair of this thread's SETUPs.
    bool openClientSockets(SenderThread& thread) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int rtp = socket(AF_INET, SOCK_DGRAM, 0);
            const int rtcp = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (bind(rtp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                getsockname(rtp, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                ntohs(address.sin_port) % 2 == 0) {
                const uint16_t port = ntohs(address.sin_port);
                address.sin_port = htons(uint16_t(port + 1));
                if (bind(rtcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    // Clock pings and receiver reports of thousands of tracks arrive between drains.
                    int bufferBytes = 4 << 20;
                    setsockopt(rtp, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
                    setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
                    setsockopt(rtcp, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
                    thread.rtpSocket = rtp;
                    thread.rtcpSocket = rtcp;
                    thread.clientPort = port;
                    return true;
                }
            }
            close(rtp);
            close(rtcp);
        }
        firstError_.record("no free client port pair");
        return false;
    }

    // ----- the conversation's requests, shared by the blocking and the non-blocking set-up -----

    Request requestFor(const SenderThread& thread, const Publisher& publisher, unsigned step) const {
        const std::string base = "rtsp://127.0.0.1:" + std::to_string(options_.rtspPort) + "/pub" +
                                 std::to_string(publisher.nameIndex);
        const std::string sessionHeader = "Session: " + publisher.session + "\r\n";
        switch (step) {
            case kAnnounce:
                return {"ANNOUNCE", base, "Content-Type: application/sdp\r\n", sessionDescription()};
            case kSetUpVideo:
            case kSetUpAudio: {
                const Track& track = step == kSetUpVideo ? publisher.video : publisher.audio;
                const std::string transport =
                    options_.transport == Transport::tcp
                        ? "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(track.rtpChannel) + "-" +
                              std::to_string(track.rtcpChannel)
                        : "RTP/AVP;unicast;client_port=" + std::to_string(thread.clientPort) + "-" +
                              std::to_string(thread.clientPort + 1);
                return {"SETUP",
                        base + "/" + (step == kSetUpVideo ? publish::kVideoControl : publish::kAudioControl),
                        sessionHeader + "Transport: " + transport + "\r\n", ""};
            }
            case kRecord:
                return {"RECORD", base, sessionHeader + "Range: npt=0.000-\r\n", ""};
            default:
                return {"TEARDOWN", base, sessionHeader, ""};
        }
    }

    // Takes what a 200 carries; false when it lacks the session or the server ports.
    bool applyReply(Publisher& publisher, unsigned step, const publish::RtspResponse& reply) {
        if (step == kAnnounce) {
            publisher.session = publish::parseSessionHeader(reply.header("Session")).id;
            publisher.sessionId = uint32_t(std::strtoul(publisher.session.c_str(), nullptr, 16));
            return !publisher.session.empty();
        }
        if ((step != kSetUpVideo && step != kSetUpAudio) || options_.transport == Transport::tcp) return true;
        const publish::TransportReply ports = publish::parseTransportReply(reply.header("Transport"));
        if (ports.serverRtpPort <= 0) return false;
        const int rtcpPort = ports.serverRtcpPort > 0 ? ports.serverRtcpPort : ports.serverRtpPort + 1;
        Track& track = step == kSetUpVideo ? publisher.video : publisher.audio;
        track.rtpDestination = loopbackAddress(uint16_t(ports.serverRtpPort));
        track.rtcpDestination = loopbackAddress(uint16_t(rtcpPort));
        return true;
    }

    bool setUpPublisher(SenderThread& thread, Publisher& publisher, std::string& error) {
        const int timeoutMs = options_.replyTimeoutSeconds * 1000;
        if (!publisher.rtsp.connect(loopbackAddress(options_.rtspPort), timeoutMs, -1, error)) return false;
        for (unsigned step = kAnnounce; step <= kRecord; ++step) {
            const Request request = requestFor(thread, publisher, step);
            publish::RtspResponse reply;
            if (!publisher.rtsp.exchange(request.method, request.url, request.headers, request.body,
                                         timeoutMs, reply, error))
                return false;
            if (!applyReply(publisher, step, reply)) {
                error = std::string(request.method) +
                        " reply without session or server_port: " + reply.header("Transport");
                return false;
            }
        }
        publisher.recording = true;
        publisher.phase = Phase::recorded;
        publisher.nextReportNs = monotonicNs() + kReportIntervalNs;
        return true;
    }

    // ----- non-blocking conversations -----

    void setPhase(SenderThread& thread, Publisher& publisher, Phase phase) {
        if (publisher.phase == Phase::conversing) --thread.conversing;
        if (phase == Phase::conversing) ++thread.conversing;
        if (phase == Phase::done) ++thread.finished;
        publisher.phase = phase;
    }

    void beginStep(SenderThread& thread, Publisher& publisher, unsigned step, int64_t now) {
        publisher.step = step;
        publisher.stepStartNs = now;
        setPhase(thread, publisher, Phase::conversing);
    }

    void endStep(Publisher& publisher, int status, int64_t now) {
        publisher.steps[publisher.step] = {status, uint32_t((now - publisher.stepStartNs) / 1000)};
    }

    // The publisher stops here: an error reply, a closed connection, silence, or its TEARDOWN's end.
    void finish(SenderThread& thread, Publisher& publisher, int status, int64_t now) {
        endStep(publisher, status, now);
        publisher.rtsp.close();
        publisher.recording = false;
        setPhase(thread, publisher, Phase::done);
    }

    void watch(SenderThread& thread, unsigned index, uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        event.data.u32 = index;
        epoll_ctl(thread.epoll, operation, publishers_[index].rtsp.fd(), &event);
    }

    void beginConversation(SenderThread& thread, unsigned index) {
        Publisher& publisher = publishers_[index];
        const int64_t now = monotonicNs();
        publisher.connectStartNs = now;
        beginStep(thread, publisher, kConnect, now);
        std::string error;
        if (!publisher.rtsp.startConnect(loopbackAddress(options_.rtspPort), error)) {
            // No descriptor or no local port is the generator's own failure, not a refusal.
            const bool refused = errno == ECONNREFUSED || errno == ECONNRESET;
            finish(thread, publisher, refused ? kClosed : kLocalError, monotonicNs());
            return;
        }
        watch(thread, index, EPOLLOUT | EPOLLIN, EPOLL_CTL_ADD);
    }

    void sendStep(SenderThread& thread, Publisher& publisher, unsigned step) {
        const Request request = requestFor(thread, publisher, step);
        beginStep(thread, publisher, step, monotonicNs());
        uint32_t cseq;
        std::string error;
        if (!publisher.rtsp.sendRequest(request.method, request.url, request.headers, request.body, cseq,
                                        error))
            finish(thread, publisher, kClosed, monotonicNs());
    }

    void onConversationEvent(SenderThread& thread, unsigned index) {
        Publisher& publisher = publishers_[index];
        if (publisher.phase != Phase::conversing) return;
        if (publisher.step == kConnect) {
            const int64_t now = monotonicNs();
            std::string error;
            if (!publisher.rtsp.finishConnect(error)) return finish(thread, publisher, kClosed, now);
            endStep(publisher, kConnected, now);
            watch(thread, index, EPOLLIN, EPOLL_CTL_MOD);
            return sendStep(thread, publisher, kAnnounce);
        }
        std::string error;
        const bool open = publisher.rtsp.readAvailable(error);
        const int64_t now = monotonicNs();
        publish::RtspClient::Reply answer;
        if (!publisher.rtsp.takeReply(answer)) {
            if (!open) finish(thread, publisher, kClosed, now);
            return;
        }
        const publish::RtspResponse& reply = answer.response;
        if (reply.status != 200 || publisher.step == kTeardown)
            return finish(thread, publisher, reply.status, now);
        if (!applyReply(publisher, publisher.step, reply)) return finish(thread, publisher, kUnusable, now);
        endStep(publisher, 200, now);
        if (publisher.step < kRecord) return sendStep(thread, publisher, publisher.step + 1);
        epoll_ctl(thread.epoll, EPOLL_CTL_DEL, publisher.rtsp.fd(), nullptr);
        publisher.setupNs = now - publisher.connectStartNs;
        publisher.recording = true;
        setPhase(thread, publisher, Phase::recorded);
        if (staggered_) {
            publisher.phaseNs = now - startNs_.load();
            publisher.nextReportNs = now;
            publisher.dueNs = now + streamNs_;
        } else {
            publisher.nextReportNs = now + kReportIntervalNs;
        }
    }

    // Handles what has arrived (waiting up to timeoutMs) and, now and then, ends silent conversations.
    void pumpConversations(SenderThread& thread, unsigned threadIndex, int timeoutMs) {
        epoll_event events[256];
        const int n = epoll_wait(thread.epoll, events, 256, timeoutMs);
        for (int i = 0; i < n; ++i) onConversationEvent(thread, events[i].data.u32);
        const int64_t now = monotonicNs();
        if (now < thread.nextSilenceCheckNs) return;
        thread.nextSilenceCheckNs = now + kSilenceCheckNs;
        const int64_t limit = int64_t(options_.replyTimeoutSeconds) * 1000000000;
        for (unsigned i = threadIndex; i < publishers_.size(); i += unsigned(threads_.size())) {
            Publisher& publisher = publishers_[i];
            if (publisher.phase == Phase::conversing && now - publisher.stepStartNs > limit)
                finish(thread, publisher, kSilent, now);
        }
    }

    // All connects of this thread at once, then every conversation as its replies come.
    void burstSetUp(SenderThread& thread, unsigned threadIndex) {
        for (unsigned i = threadIndex; i < publishers_.size(); i += unsigned(threads_.size()))
            beginConversation(thread, i);
        int64_t nextKeepAlive = monotonicNs();
        while (thread.conversing > 0 && !stopping_.load()) {
            pumpConversations(thread, threadIndex, 10);
            if (monotonicNs() >= nextKeepAlive) {
                keepAlive(thread, threadIndex);
                nextKeepAlive = monotonicNs() + 20 * kTickNs;
            }
        }
    }

    // Staggered runs, once per tick: connects that are due, replies, ends of streams, TEARDOWNs.
    void converse(SenderThread& thread, unsigned threadIndex, int64_t now) {
        pumpConversations(thread, threadIndex, 0);
        for (unsigned i = threadIndex; i < publishers_.size(); i += unsigned(threads_.size())) {
            Publisher& publisher = publishers_[i];
            if (now < publisher.dueNs) continue;
            if (publisher.phase == Phase::waiting) {
                beginConversation(thread, i);
            } else if (publisher.phase == Phase::recorded) {
                publisher.recording = false;
                publisher.dueNs = now + kLingerNs;
                setPhase(thread, publisher, Phase::lingering);
            } else if (publisher.phase == Phase::lingering) {
                watch(thread, i, EPOLLIN, EPOLL_CTL_ADD);
                sendStep(thread, publisher, kTeardown);
            }
        }
    }

    // Sender reports keep the recorded sessions alive while the others are still being set up.
    void keepAlive(SenderThread& thread, unsigned threadIndex) {
        const int64_t now = monotonicNs();
        for (unsigned i = threadIndex; i < publishers_.size(); i += unsigned(threads_.size())) {
            Publisher& publisher = publishers_[i];
            if (!publisher.recording || now < publisher.nextReportNs) continue;
            publisher.nextReportNs = now + kReportIntervalNs;
            for (Track* track : {&publisher.video, &publisher.audio}) {
                uint8_t report[kHeadRoom];
                const size_t size = buildReport(*track, track->timestampBase, report);
                sendReportNow(thread, publisher, *track, report, size);
            }
        }
        drainReplies(thread, threadIndex);
    }

    void sendReportNow(SenderThread& thread, Publisher& publisher, const Track& track, uint8_t* report,
                       size_t size) {
        if (options_.transport == Transport::udp) {
            sendto(thread.rtpSocket, report + publish::kInterleavedPrefixSize,
                   size - publish::kInterleavedPrefixSize, 0,
                   reinterpret_cast<const sockaddr*>(&track.rtcpDestination), sizeof track.rtcpDestination);
        } else {
            send(publisher.rtsp.fd(), report, size, MSG_NOSIGNAL);
        }
    }

    // A sender report with its CNAME behind room for the interleaving prefix, which the TCP path
    // sends and the UDP path skips.
    static size_t buildReport(const Track& track, uint32_t rtpTimestamp, uint8_t* out) {
        const size_t rtcpBytes = publish::buildSenderReport(track.senderInfo(rtpTimestamp), kCname,
                                                            out + publish::kInterleavedPrefixSize);
        publish::storeInterleavedPrefix(out, track.rtcpChannel, rtcpBytes);
        return publish::kInterleavedPrefixSize + rtcpBytes;
    }

    // Receiver reports and clock pings from the server are read and dropped.
    void drainReplies(SenderThread& thread, unsigned threadIndex) {
        uint8_t buffer[65536];
        uint64_t count = 0;
        if (options_.transport == Transport::udp) {
            for (int fd : {thread.rtpSocket, thread.rtcpSocket}) {
                while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
            }
        } else {
            for (unsigned i = threadIndex; i < publishers_.size(); i += unsigned(threads_.size())) {
                // Connections still being set up keep their bytes: those are replies.
                const int fd = publishers_[i].recording ? publishers_[i].rtsp.fd() : -1;
                ssize_t n;
                while (fd >= 0 && (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                    count += uint64_t(n);
            }
        }
        thread.received.fetch_add(count, std::memory_order_relaxed);
    }

    void sendUntilStopped(SenderThread& thread, unsigned threadIndex) {
        const int64_t start = startNs_.load();
        // Threads tick at staggered instants so that their bursts do not reach the server together.
        int64_t nextTick = start + int64_t(threadIndex) * kTickNs / int64_t(threads_.size());
        int64_t nextDrain = start;
        while (!stopping_.load(std::memory_order_relaxed) &&
               !(staggered_ && thread.finished == thread.share)) {
            timespec wake{time_t(nextTick / 1000000000), long(nextTick % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
            const int64_t now = monotonicNs();
            if (staggered_) converse(thread, threadIndex, now);
            for (unsigned i = threadIndex; i < publishers_.size(); i += unsigned(threads_.size())) {
                sendDue(thread, publishers_[i], now - start);
            }
            if (options_.transport == Transport::udp) flushDatagrams(thread);
            if (now >= nextDrain) {
                drainReplies(thread, threadIndex);
                nextDrain = now + 50 * kTickNs;
            }
            nextTick = std::max(nextTick + kTickNs, now - kTickNs);
        }
    }

    unsigned batchCapacity() const {
        return options_.transport == Transport::udp ? std::min(std::max(options_.udpBatch, 1u), kUdpBatch)
                                                    : kTcpBatch;
    }

    static int64_t audioUnitNs(uint64_t unit) {
        return int64_t(unit * kAudioSamplesPerUnit * 1000000000ull / kAudioClockRate);
    }

    // Queues everything of one publisher that is due at elapsed nanoseconds since the start.
    void sendDue(SenderThread& thread, Publisher& publisher, int64_t elapsed) {
        if (!publisher.recording) return;
        const int64_t sinceStart = elapsed - publisher.phaseNs;
        if (sinceStart < 0) return;
        const uint64_t videoDue = uint64_t(sinceStart / kVideoFrameNs) + 1;
        uint64_t audioDue = publisher.audioUnitsDone;
        while (audioUnitNs(audioDue) <= sinceStart) ++audioDue;
        if (videoDue == publisher.videoFramesDone && audioDue == publisher.audioUnitsDone &&
            startNs_.load(std::memory_order_relaxed) + elapsed < publisher.nextReportNs)
            return;
        noteLag(thread, sinceStart, publisher, videoDue, audioDue);
        if (options_.transport == Transport::tcp && !flushBacklog(publisher)) {
            skipFrames(thread, publisher, videoDue, audioDue);
            return;
        }
        while (publisher.videoFramesDone < videoDue)
            queueVideoFrame(thread, publisher, publisher.videoFramesDone++);
        while (publisher.audioUnitsDone < audioDue)
            queueAudioUnit(thread, publisher, publisher.audioUnitsDone++);
        const int64_t now = startNs_.load(std::memory_order_relaxed) + elapsed;
        if (now >= publisher.nextReportNs) {
            publisher.nextReportNs = now + kReportIntervalNs;
            queueReport(thread, publisher, publisher.video, uint64_t(sinceStart));
            queueReport(thread, publisher, publisher.audio, uint64_t(sinceStart));
        }
        if (options_.transport == Transport::tcp) flushConnection(thread, publisher);
    }

    // How long after its due time the oldest frame that is due now goes out.
    void noteLag(SenderThread& thread, int64_t sinceStart, const Publisher& publisher, uint64_t videoDue,
                 uint64_t audioDue) {
        int64_t lag = 0;
        if (videoDue > publisher.videoFramesDone) {
            lag = sinceStart - int64_t(publisher.videoFramesDone) * kVideoFrameNs;
        }
        if (audioDue > publisher.audioUnitsDone) {
            lag = std::max(lag, sinceStart - audioUnitNs(publisher.audioUnitsDone));
        }
        if (lag > thread.maxLagNs.load(std::memory_order_relaxed))
            thread.maxLagNs.store(lag, std::memory_order_relaxed);
    }

    // A connection whose backlog is full drops whole frames at the source: the server sees no gap.
    void skipFrames(SenderThread& thread, Publisher& publisher, uint64_t videoDue, uint64_t audioDue) {
        uint64_t skipped = 0;
        for (; publisher.videoFramesDone < videoDue; ++publisher.videoFramesDone) {
            skipped +=
                media_.videoFrames()[(publisher.videoFramesDone + publisher.gopOffset) % kGopFrames].nalUnits;
        }
        skipped += audioDue - publisher.audioUnitsDone;
        publisher.audioUnitsDone = audioDue;
        thread.skippedFrames.fetch_add(skipped, std::memory_order_relaxed);
    }

    void queueVideoFrame(SenderThread& thread, Publisher& publisher, uint64_t frameIndex) {
        const VideoFrameTemplate& frame =
            media_.videoFrames()[(frameIndex + publisher.gopOffset) % kGopFrames];
        const uint32_t timestamp =
            publisher.video.timestampBase + uint32_t(frameIndex * (kVideoClockRate / kVideoFramesPerSecond));
        for (uint32_t p = 0; p < frame.packetCount; ++p) {
            queuePacket(thread, publisher, publisher.video, media_.packets()[frame.firstPacket + p],
                        timestamp);
        }
        publisher.framesSent += frame.nalUnits;
        thread.frames.fetch_add(frame.nalUnits, std::memory_order_relaxed);
    }

    void queueAudioUnit(SenderThread& thread, Publisher& publisher, uint64_t unitIndex) {
        const uint32_t timestamp = publisher.audio.timestampBase + uint32_t(unitIndex * kAudioSamplesPerUnit);
        queuePacket(thread, publisher, publisher.audio, media_.audioPacket(), timestamp);
        publisher.framesSent += 1;
        thread.frames.fetch_add(1, std::memory_order_relaxed);
    }

    // Sends what the thread has gathered once its batch is full.
    void makeRoom(SenderThread& thread, Publisher& publisher) {
        if (thread.queued < batchCapacity()) return;
        if (options_.transport == Transport::udp) {
            flushDatagrams(thread);
        } else {
            flushConnection(thread, publisher);
        }
    }

    // Writes the RTP header into a slot and gathers header, payload and trailer.
    void queuePacket(SenderThread& thread, Publisher& publisher, Track& track, const TemplatePacket& packet,
                     uint32_t timestamp) {
        makeRoom(thread, publisher);
        PacketSlot& slot = thread.slots[thread.queued];
        constexpr size_t kHeader = publish::kRtpHeaderSize;
        const size_t rtpBytes = kHeader + packet.payload.size() + (packet.endsFrame ? kTrailerSize : 0);
        const size_t prefix = options_.transport == Transport::tcp ? publish::kInterleavedPrefixSize : 0;
        track.writeNextHeader(slot.head + prefix, packet.marker, timestamp, rtpBytes - kHeader);
        if (prefix != 0) publish::storeInterleavedPrefix(slot.head, track.rtpChannel, rtpBytes);
        slot.hasTrailer = packet.endsFrame;
        iovec* io = &thread.iovecs[thread.iovecCount];
        io[0] = {slot.head, prefix + kHeader};
        io[1] = {const_cast<uint8_t*>(packet.payload.data()), packet.payload.size()};
        const unsigned parts = packet.endsFrame ? 3 : 2;
        if (packet.endsFrame) io[2] = {slot.trailer, kTrailerSize};
        if (options_.transport == Transport::udp) {
            msghdr& message = thread.messages[thread.queued].msg_hdr;
            message = msghdr{};
            message.msg_name = &track.rtpDestination;
            message.msg_namelen = sizeof track.rtpDestination;
            message.msg_iov = io;
            message.msg_iovlen = parts;
        }
        thread.iovecCount += parts;
        thread.queuedBytes += prefix + rtpBytes;
        thread.queuedRtpBytes += rtpBytes;
        ++thread.queuedRtpPackets;
        ++thread.queued;
    }

    void queueReport(SenderThread& thread, Publisher& publisher, Track& track, uint64_t sinceStartNs) {
        makeRoom(thread, publisher);
        PacketSlot& slot = thread.slots[thread.queued];
        const uint32_t rtpTimestamp =
            track.timestampBase + uint32_t(sinceStartNs * track.clockRate / 1000000000u);
        const size_t size = buildReport(track, rtpTimestamp, slot.head);
        slot.hasTrailer = false;
        const size_t unusedPrefix =
            options_.transport == Transport::tcp ? 0 : publish::kInterleavedPrefixSize;
        iovec* io = &thread.iovecs[thread.iovecCount];
        io[0] = {slot.head + unusedPrefix, size - unusedPrefix};
        if (options_.transport == Transport::udp) {
            msghdr& message = thread.messages[thread.queued].msg_hdr;
            message = msghdr{};
            message.msg_name = &track.rtcpDestination;
            message.msg_namelen = sizeof track.rtcpDestination;
            message.msg_iov = io;
            message.msg_iovlen = 1;
        }
        thread.iovecCount += 1;
        thread.queuedBytes += size - unusedPrefix;
        ++thread.queued;
    }

    void stampTrailers(SenderThread& thread) {
        const uint64_t now = uint64_t(monotonicNs());
        for (unsigned i = 0; i < thread.queued; ++i) {
            if (thread.slots[i].hasTrailer) writeTrailer(thread.slots[i].trailer, now);
        }
    }

    void countSent(SenderThread& thread) {
        thread.packets.fetch_add(thread.queuedRtpPackets, std::memory_order_relaxed);
        thread.bytes.fetch_add(thread.queuedRtpBytes, std::memory_order_relaxed);
        thread.queuedRtpPackets = 0;
        thread.queued = 0;
        thread.iovecCount = 0;
        thread.queuedBytes = 0;
        thread.queuedRtpBytes = 0;
    }

    void flushDatagrams(SenderThread& thread) {
        if (thread.queued == 0) return;
        stampTrailers(thread);
        unsigned sent = 0;
        while (sent < thread.queued) {
            const int n = sendmmsg(thread.rtpSocket, thread.messages + sent, thread.queued - sent, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // loopback refuses nothing but a closed server port; drop the rest
            sent += unsigned(n);
        }
        countSent(thread);
    }

    // Sends what this connection has gathered; whatever the socket does not take goes to its backlog.
    void flushConnection(SenderThread& thread, Publisher& publisher) {
        if (thread.queued == 0) return;
        stampTrailers(thread);
        size_t written = 0;
        if (publisher.backlog.size() == publisher.backlogSent) {
            msghdr message{};
            message.msg_iov = thread.iovecs;
            message.msg_iovlen = thread.iovecCount;
            const ssize_t n = sendmsg(publisher.rtsp.fd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            written = n > 0 ? size_t(n) : 0;
        }
        if (written < thread.queuedBytes) appendToBacklog(thread, publisher, written);
        countSent(thread);
    }

    void appendToBacklog(const SenderThread& thread, Publisher& publisher, size_t skip) {
        if (publisher.backlogSent == publisher.backlog.size()) {
            publisher.backlog.clear();
            publisher.backlogSent = 0;
        }
        for (unsigned i = 0; i < thread.iovecCount; ++i) {
            const iovec& io = thread.iovecs[i];
            const size_t drop = std::min(skip, io.iov_len);
            skip -= drop;
            const uint8_t* bytes = static_cast<const uint8_t*>(io.iov_base);
            publisher.backlog.insert(publisher.backlog.end(), bytes + drop, bytes + io.iov_len);
        }
    }

    // Writes out the backlog; false while it is still above the limit.
    bool flushBacklog(Publisher& publisher) {
        while (publisher.backlogSent < publisher.backlog.size()) {
            const ssize_t n =
                send(publisher.rtsp.fd(), publisher.backlog.data() + publisher.backlogSent,
                     publisher.backlog.size() - publisher.backlogSent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            publisher.backlogSent += size_t(n);
        }
        return publisher.backlog.size() - publisher.backlogSent < kTcpBacklogLimit;
    }

    GeneratorOptions options_;
    MediaTemplate media_;
    std::vector<Publisher> publishers_;
    std::vector<std::unique_ptr<SenderThread>> threads_;
    std::atomic<unsigned> setUpFinished_{0};
    std::atomic<bool> sending_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> startNs_{0};
    bool staggered_ = false;
    int64_t streamNs_ = 0;
    FirstError firstError_;
};

}  // namespace bench
