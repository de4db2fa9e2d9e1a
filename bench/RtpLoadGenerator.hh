// A light RTSP publisher load generator for the ingest benchmark. Each generator thread sets up
// its share of the publishers (ANNOUNCE with an H.264 + AAC SDP, SETUP of both tracks over UDP or
// interleaved TCP, RECORD) and then sends their pre-packetized RTP at the chosen bitrate: UDP from
// one socket per thread with sendmmsg (the server accepts RTP from the publisher's address, not its
// port), TCP as "$" frames with one gathered sendmsg per connection and tick. Only the RTP header
// and the frame trailers are written per send; payload bytes are never copied except into the
// backlog of a TCP connection that the server does not drain fast enough.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaTemplate.hh"
#include "RtspSetupClient.hh"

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
    unsigned maxPayload = 1400;
    unsigned udpBatch = 32;  // datagrams per sendmmsg; the trailer stamps are taken just before the call
    uint16_t rtspPort = 8554;
    int replyTimeoutSeconds = 60;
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

struct PublisherResult {
    uint32_t sessionId = 0;
    uint64_t framesSent = 0;
};

class RtpLoadGenerator {
public:
    explicit RtpLoadGenerator(const GeneratorOptions& options)
        : options_(options),
          media_(options.kbps, options.maxPayload),
          threads_(std::max(1u, options.threads)) {
        publishers_.resize(options.publishers);
        for (unsigned i = 0; i < options.publishers; ++i) initialisePublisher(i, publishers_[i]);
        for (unsigned t = 0; t < threads_.size(); ++t) threads_[t] = std::make_unique<SenderThread>();
    }
    RtpLoadGenerator(const RtpLoadGenerator&) = delete;
    RtpLoadGenerator& operator=(const RtpLoadGenerator&) = delete;
    ~RtpLoadGenerator() {
        stop();
        for (Publisher& publisher : publishers_) {
            if (publisher.rtspSocket >= 0) close(publisher.rtspSocket);
        }
        for (auto& thread : threads_) {
            if (thread->rtpSocket >= 0) close(thread->rtpSocket);
            if (thread->rtcpSocket >= 0) close(thread->rtcpSocket);
        }
    }

    const MediaTemplate& media() const { return media_; }

    // Sets every publisher up, on all generator threads at once; false with the first error. The
    // threads keep the recorded sessions alive with sender reports until startSending.
    bool setUp(std::string& error) {
        for (unsigned t = 0; t < threads_.size(); ++t) {
            threads_[t]->worker = std::thread([this, t] { run(t); });
        }
        while (setUpFinished_.load() < threads_.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> lock(errorMutex_);
        error = firstError_;
        return firstError_.empty();
    }

    void startSending() {
        startNs_.store(monotonicNs() + 5000000);
        sending_.store(true);
    }

    void stop() {
        stopping_.store(true);
        for (auto& thread : threads_) {
            if (thread->worker.joinable()) thread->worker.join();
        }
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

    // Frames sent per session; call after stop.
    std::vector<PublisherResult> results() const {
        std::vector<PublisherResult> out;
        for (const Publisher& publisher : publishers_)
            out.push_back({publisher.sessionId, publisher.framesSent});
        return out;
    }

private:
    static constexpr int64_t kTickNs = 1000000;
    static constexpr int64_t kVideoFrameNs = 1000000000 / kVideoFramesPerSecond;
    static constexpr int64_t kReportIntervalNs = 5000000000;
    static constexpr size_t kTcpBacklogLimit = 4 << 20;
    static constexpr unsigned kUdpBatch = 256;
    static constexpr unsigned kTcpBatch = 128;  // packets per gathered write; three iovecs each
    static constexpr size_t kHeadRoom = 64;     // interleaving prefix and RTP header, or an RTCP report
    static constexpr uint8_t kVideoPayloadType = 96;
    static constexpr uint8_t kAudioPayloadType = 97;

    struct Track {
        uint32_t ssrc = 0;
        uint16_t sequence = 0;
        uint32_t timestampBase = 0;
        uint32_t clockRate = 0;
        uint8_t payloadType = 0;
        uint8_t rtpChannel = 0;
        uint8_t rtcpChannel = 1;
        sockaddr_in rtpDestination{};
        sockaddr_in rtcpDestination{};
        uint32_t packetCount = 0;
        uint32_t octetCount = 0;
    };

    struct Publisher {
        uint32_t sessionId = 0;
        int rtspSocket = -1;
        bool recording = false;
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
        uint16_t clientPort = 0;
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

    // Deterministic per-publisher values: sessions differ without any clock or random seed.
    void initialisePublisher(unsigned index, Publisher& publisher) {
        const uint32_t mix = (index + 1) * 2654435761u;
        publisher.video.ssrc = mix ^ 0x5644454fu;
        publisher.audio.ssrc = mix ^ 0x41554449u;
        publisher.video.sequence = uint16_t(mix >> 7);
        publisher.audio.sequence = uint16_t(mix >> 13);
        publisher.video.timestampBase = mix * 3u;
        publisher.audio.timestampBase = mix * 5u;
        publisher.video.clockRate = kVideoClockRate;
        publisher.audio.clockRate = kAudioClockRate;
        publisher.video.payloadType = kVideoPayloadType;
        publisher.audio.payloadType = kAudioPayloadType;
        publisher.audio.rtpChannel = 2;
        publisher.audio.rtcpChannel = 3;
        // Spread the publishers' frame bursts evenly over one video frame interval, and their key
        // frames over the GOP: encoders that started together would still not share key frame times.
        publisher.phaseNs =
            int64_t(uint64_t(index) * uint64_t(kVideoFrameNs) / std::max(1u, options_.publishers));
        publisher.gopOffset = index % kGopFrames;
    }

    std::string sessionDescription() const {
        return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=ingest bench\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=video 0 RTP/AVP 96\r\nb=AS:" +
               std::to_string(media_.videoKbps()) +
               "\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:trackID=1\r\n"
               "m=audio 0 RTP/AVP 97\r\nb=AS:" +
               std::to_string(media_.audioKbps()) +
               "\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
               "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1190;sizelength=13;"
               "indexlength=3;indexdeltalength=3\r\na=control:trackID=2\r\n";
    }

    void recordError(const std::string& error) {
        std::lock_guard<std::mutex> lock(errorMutex_);
        if (firstError_.empty()) firstError_ = error;
    }

    bool failed() {
        std::lock_guard<std::mutex> lock(errorMutex_);
        return !firstError_.empty();
    }

    void run(unsigned threadIndex) {
        SenderThread& thread = *threads_[threadIndex];
        bool ready = options_.transport == Transport::tcp || openClientSockets(thread);
        for (unsigned i = threadIndex; ready && i < publishers_.size(); i += unsigned(threads_.size())) {
            if (failed() || stopping_.load()) break;
            std::string error;
            if (!setUpPublisher(thread, i, publishers_[i], error)) {
                recordError("publisher " + std::to_string(i) + ": " + error);
                break;
            }
            keepAlive(thread, threadIndex);
        }
        setUpFinished_.fetch_add(1);
        while (!sending_.load() && !stopping_.load()) {
            keepAlive(thread, threadIndex);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (stopping_.load()) return;
        for (unsigned i = threadIndex; i < publishers_.size(); i += unsigned(threads_.size())) {
            if (options_.transport == Transport::tcp) fcntl(publishers_[i].rtspSocket, F_SETFL, O_NONBLOCK);
            publishers_[i].nextReportNs = startNs_.load() + int64_t(i % 5000) * 1000000;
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
        recordError("no free client port pair");
        return false;
    }

    bool setUpPublisher(SenderThread& thread, unsigned index, Publisher& publisher, std::string& error) {
        RtspSetupClient client;
        if (!client.connectTo(options_.rtspPort, options_.replyTimeoutSeconds, error)) return false;
        const std::string base =
            "rtsp://127.0.0.1:" + std::to_string(options_.rtspPort) + "/pub" + std::to_string(index);
        RtspReply reply;
        if (!client.exchange("ANNOUNCE", base, "Content-Type: application/sdp\r\n", sessionDescription(),
                             reply, error))
            return false;
        publisher.sessionId = uint32_t(std::strtoul(reply.session.c_str(), nullptr, 16));
        const std::string sessionHeader = "Session: " + reply.session + "\r\n";
        if (!setUpTrack(client, thread, base + "/trackID=1", sessionHeader, publisher.video, error))
            return false;
        if (!setUpTrack(client, thread, base + "/trackID=2", sessionHeader, publisher.audio, error))
            return false;
        if (!client.exchange("RECORD", base, sessionHeader + "Range: npt=0.000-\r\n", "", reply, error))
            return false;
        publisher.rtspSocket = client.releaseSocket();
        publisher.recording = true;
        publisher.nextReportNs = monotonicNs() + kReportIntervalNs;
        return true;
    }

    bool setUpTrack(RtspSetupClient& client, const SenderThread& thread, const std::string& url,
                    const std::string& sessionHeader, Track& track, std::string& error) {
        std::string transport;
        if (options_.transport == Transport::tcp) {
            transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(track.rtpChannel) + "-" +
                        std::to_string(track.rtcpChannel);
        } else {
            transport = "RTP/AVP;unicast;client_port=" + std::to_string(thread.clientPort) + "-" +
                        std::to_string(thread.clientPort + 1);
        }
        RtspReply reply;
        if (!client.exchange("SETUP", url, sessionHeader + "Transport: " + transport + "\r\n", "", reply,
                             error))
            return false;
        if (options_.transport == Transport::tcp) return true;
        const size_t ports = reply.transport.find("server_port=");
        if (ports == std::string::npos) {
            error = "SETUP reply without server_port: " + reply.transport;
            return false;
        }
        char* end = nullptr;
        const unsigned long rtpPort = std::strtoul(reply.transport.c_str() + ports + 12, &end, 10);
        const unsigned long rtcpPort = *end == '-' ? std::strtoul(end + 1, nullptr, 10) : rtpPort + 1;
        track.rtpDestination = loopbackAddress(uint16_t(rtpPort));
        track.rtcpDestination = loopbackAddress(uint16_t(rtcpPort));
        return true;
    }

    static sockaddr_in loopbackAddress(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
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
            sendto(thread.rtpSocket, report + 4, size - 4, 0,
                   reinterpret_cast<const sockaddr*>(&track.rtcpDestination), sizeof track.rtcpDestination);
        } else {
            send(publisher.rtspSocket, report, size, MSG_NOSIGNAL);
        }
    }

    // A sender report with an SDES CNAME (RFC 3550 6.4.1, 6.5), preceded by four bytes for the
    // interleaving prefix ("$", channel, length) that the TCP path sends and the UDP path skips.
    static size_t buildReport(Track& track, uint32_t rtpTimestamp, uint8_t* out) {
        timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        const uint32_t ntpSeconds = uint32_t(wall.tv_sec) + 2208988800u;
        const uint32_t ntpFraction = uint32_t((uint64_t(wall.tv_nsec) << 32) / 1000000000u);
        uint8_t* p = out + 4;
        const uint8_t senderReport[8] = {0x80, 200, 0, 6};
        std::memcpy(p, senderReport, 4);
        putWord(p + 4, track.ssrc);
        putWord(p + 8, ntpSeconds);
        putWord(p + 12, ntpFraction);
        putWord(p + 16, rtpTimestamp);
        putWord(p + 20, track.packetCount);
        putWord(p + 24, track.octetCount);
        const uint8_t sdes[16] = {0x81, 202, 0, 3, 0, 0, 0, 0, 1, 5, 'b', 'e', 'n', 'c', 'h', 0};
        std::memcpy(p + 28, sdes, sizeof sdes);
        putWord(p + 32, track.ssrc);
        const size_t rtcpBytes = 44;
        out[0] = '$';
        out[1] = track.rtcpChannel;
        out[2] = uint8_t(rtcpBytes >> 8);
        out[3] = uint8_t(rtcpBytes);
        return rtcpBytes + 4;
    }

    static void putWord(uint8_t* p, uint32_t value) {
        p[0] = uint8_t(value >> 24);
        p[1] = uint8_t(value >> 16);
        p[2] = uint8_t(value >> 8);
        p[3] = uint8_t(value);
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
                const int fd = publishers_[i].rtspSocket;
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
        while (!stopping_.load(std::memory_order_relaxed)) {
            timespec wake{time_t(nextTick / 1000000000), long(nextTick % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
            const int64_t now = monotonicNs();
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

    // Writes the RTP header (RFC 3550 5.1) into a slot and gathers header, payload and trailer.
    void queuePacket(SenderThread& thread, Publisher& publisher, Track& track, const TemplatePacket& packet,
                     uint32_t timestamp) {
        if (thread.queued == batchCapacity()) {
            if (options_.transport == Transport::udp) {
                flushDatagrams(thread);
            } else {
                flushConnection(thread, publisher);
            }
        }
        PacketSlot& slot = thread.slots[thread.queued];
        const size_t rtpBytes = 12 + packet.payload.size() + (packet.endsFrame ? kTrailerSize : 0);
        const size_t prefix = options_.transport == Transport::tcp ? 4 : 0;
        uint8_t* header = slot.head + prefix;
        header[0] = 0x80;
        header[1] = uint8_t((packet.marker ? 0x80 : 0) | track.payloadType);
        header[2] = uint8_t(track.sequence >> 8);
        header[3] = uint8_t(track.sequence);
        putWord(header + 4, timestamp);
        putWord(header + 8, track.ssrc);
        if (prefix != 0) {
            slot.head[0] = '$';
            slot.head[1] = track.rtpChannel;
            slot.head[2] = uint8_t(rtpBytes >> 8);
            slot.head[3] = uint8_t(rtpBytes);
        }
        ++track.sequence;
        ++track.packetCount;
        track.octetCount += uint32_t(rtpBytes - 12);
        slot.hasTrailer = packet.endsFrame;
        iovec* io = &thread.iovecs[thread.iovecCount];
        io[0] = {slot.head, prefix + 12};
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
        if (thread.queued == batchCapacity()) {
            if (options_.transport == Transport::udp) {
                flushDatagrams(thread);
            } else {
                flushConnection(thread, publisher);
            }
        }
        PacketSlot& slot = thread.slots[thread.queued];
        const uint32_t rtpTimestamp =
            track.timestampBase + uint32_t(sinceStartNs * track.clockRate / 1000000000u);
        const size_t size = buildReport(track, rtpTimestamp, slot.head);
        slot.hasTrailer = false;
        const size_t unusedPrefix = options_.transport == Transport::tcp ? 0 : 4;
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
            const ssize_t n = sendmsg(publisher.rtspSocket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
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
                send(publisher.rtspSocket, publisher.backlog.data() + publisher.backlogSent,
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
    std::mutex errorMutex_;
    std::string firstError_;
};

}  // namespace bench
