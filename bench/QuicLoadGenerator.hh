// RTP load over QUIC for the benchmarks: sender threads, each driving its share of the flows (one
// publish::QuicClient connection per target), send RTP packets of one size as fast as congestion
// control lets them or paced at a rate per flow. The same packets can go as plain UDP datagrams
// (sendmmsg) instead, so that QUIC and UDP ingest of one stream can be set side by side.
//
// The packets are a valid H.264 stream (RFC 6184): every frame is one NAL unit cut into a fixed
// number of FU-A fragments that fill the packet, the last with the marker bit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hh"
#include "Clock.hh"
#include "QuicClient.hh"
#include "RtpPacketizer.hh"
#include "ThreadUsage.hh"

namespace bench {

enum class Carrier { quic, udp };

constexpr size_t kFuHeadSize = publish::kRtpHeaderSize + 2;  // RTP header, FU indicator, FU header
constexpr unsigned kFragmentsPerFrame = 8;                   // frames of about 9.5 KB with 1200-byte packets
constexpr uint32_t kTimestampPerFrame = 3600;                // 25 frames per second on the 90 kHz clock
constexpr uint8_t kRtpPayloadType = 96;
constexpr uint8_t kSliceHeader = 0x41;  // NRI 2, a non-IDR slice

// The RTP sequence of one flow: writes the head of each next packet.
class FragmentedVideoStream {
public:
    explicit FragmentedVideoStream(uint32_t index)
        : ssrc_((index + 1) * 2654435761u), sequence_(uint16_t(ssrc_ >> 7)), timestamp_(ssrc_ * 3u) {}

    void writeNextHead(uint8_t* head) {
        const bool first = fragment_ == 0;
        const bool last = fragment_ + 1 == kFragmentsPerFrame;
        publish::storeRtpHeader(head, kRtpPayloadType, last, sequence_++, timestamp_, ssrc_);
        publish::storeFragmentPrefix(head + publish::kRtpHeaderSize, publish::PayloadFormat::H264,
                                     &kSliceHeader, first, last);
        if (last) timestamp_ += kTimestampPerFrame;
        fragment_ = last ? 0 : fragment_ + 1;
    }

    uint32_t ssrc() const { return ssrc_; }

private:
    uint32_t ssrc_;
    uint16_t sequence_;
    uint32_t timestamp_;
    unsigned fragment_ = 0;
};

struct QuicLoadOptions {
    Carrier carrier = Carrier::quic;
    std::vector<sockaddr_in> targets;  // one flow each
    unsigned threads = 3;
    double packetsPerSecond = 0;  // per flow; 0 sends as fast as congestion control (UDP: the socket) allows
    size_t packetBytes = 1200;
    std::vector<int> cores;  // thread k runs on cores[k % size]; empty: wherever the system puts it
    unsigned handshakeTimeoutMs = 10000;
};

struct QuicLoadTotals {
    uint64_t packets = 0;      // RTP packets handed to QUIC or to the socket
    unsigned failedFlows = 0;  // connections that failed after the handshake
};

class QuicLoadGenerator {
public:
    explicit QuicLoadGenerator(const QuicLoadOptions& options)
        : options_(options), filler_(options.packetBytes, 0xA5) {
        const size_t threadCount =
            std::max<size_t>(1, std::min<size_t>(options.threads, options.targets.size()));
        for (size_t t = 0; t < threadCount; ++t) threads_.push_back(std::make_unique<SenderThread>());
        for (size_t i = 0; i < options.targets.size(); ++i) {
            threads_[i % threadCount]->flows.push_back(
                std::make_unique<Flow>(uint32_t(i), options.targets[i]));
        }
    }
    QuicLoadGenerator(const QuicLoadGenerator&) = delete;
    QuicLoadGenerator& operator=(const QuicLoadGenerator&) = delete;
    ~QuicLoadGenerator() { stop(); }

    // Starts the threads, which connect their flows; true once every handshake is confirmed (QUIC)
    // or every socket is open (UDP), false with the first error.
    bool connect(std::string& error) {
        for (unsigned t = 0; t < threads_.size(); ++t) {
            threads_[t]->worker = std::thread([this, t] { run(t); });
        }
        while (ready_.load() < threads_.size() && !firstError_.any())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return firstError_.none(error);
    }

    void startSending() {
        startMicros_.store(publish::monotonicMicros());
        sending_.store(true);
    }

    // Finishes every stream, waits briefly for the last acknowledgements, closes, joins the threads.
    void stop() {
        stopping_.store(true);
        for (auto& thread : threads_) {
            if (thread->worker.joinable()) thread->worker.join();
        }
    }

    QuicLoadTotals totals() const {
        QuicLoadTotals sum;
        for (const auto& thread : threads_) {
            sum.packets += thread->packets.load(std::memory_order_relaxed);
            sum.failedFlows += thread->failedFlows.load(std::memory_order_relaxed);
        }
        return sum;
    }

private:
    static constexpr size_t kUnsentTargetBytes = 256 * 1024;  // what a flow keeps ready for the stack
    static constexpr uint64_t kTickMicros = 1000;
    static constexpr uint64_t kStopGraceMicros = 2000000;
    static constexpr unsigned kUdpBatch = 64;
    static constexpr int kMaxEvents = 64;

    struct Flow {
        Flow(uint32_t number, const sockaddr_in& to) : index(number), stream(number), target(to) {}
        uint32_t index;
        FragmentedVideoStream stream;
        sockaddr_in target;
        publish::QuicClient client;
        uint64_t sent = 0;
        uint64_t phaseMicros = 0;
        bool dead = false;
    };

    struct SenderThread {
        std::thread worker;
        std::vector<std::unique_ptr<Flow>> flows;
        int epoll = -1;
        int udpSocket = -1;
        std::atomic<uint64_t> packets{0};
        std::atomic<unsigned> failedFlows{0};
        ~SenderThread() {
            if (epoll >= 0) ::close(epoll);
            if (udpSocket >= 0) ::close(udpSocket);
        }
    };

    void run(unsigned index) {
        SenderThread& thread = *threads_[index];
        if (!options_.cores.empty()) pinThread(0, {options_.cores[index % options_.cores.size()]});
        const bool connected =
            options_.carrier == Carrier::quic ? connectFlows(thread) : openUdpSocket(thread);
        ready_.fetch_add(1);
        if (!connected) return;
        spreadPhases(thread);
        if (options_.carrier == Carrier::quic) {
            runQuic(thread);
        } else {
            runUdp(thread);
        }
    }

    // Flows start their schedules at instants spread over one frame interval, so that their frames
    // end at different times.
    void spreadPhases(SenderThread& thread) {
        if (options_.packetsPerSecond <= 0) return;
        const double interval = 1e6 * kFragmentsPerFrame / options_.packetsPerSecond;
        for (auto& flow : thread.flows) {
            flow->phaseMicros = uint64_t(interval * double(flow->index) / double(options_.targets.size()));
        }
    }

    // ----- QUIC -----

    bool connectFlows(SenderThread& thread) {
        thread.epoll = epoll_create1(EPOLL_CLOEXEC);
        in_addr local{};
        local.s_addr = htonl(INADDR_LOOPBACK);
        for (auto& flow : thread.flows) {
            std::string error;
            if (!flow->client.connect(local, flow->target, error)) {
                firstError_.record("connect: " + error);
                return false;
            }
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = flow.get();
            epoll_ctl(thread.epoll, EPOLL_CTL_ADD, flow->client.fd(), &event);
        }
        const uint64_t deadline = publish::monotonicMicros() + uint64_t(options_.handshakeTimeoutMs) * 1000;
        while (!allConfirmed(thread)) {
            if (publish::monotonicMicros() > deadline) {
                firstError_.record("QUIC handshakes not confirmed in time");
                return false;
            }
            if (!serviceQuic(thread, kTickMicros)) return false;
        }
        return true;
    }

    bool allConfirmed(const SenderThread& thread) const {
        for (const auto& flow : thread.flows) {
            if (!flow->client.handshakeConfirmed()) return false;
        }
        return true;
    }

    // Waits up to maxWaitMicros for input or the earliest QUIC timer and serves both. Before the
    // handshakes are through any failure is fatal; later a failed flow is only counted and left.
    bool serviceQuic(SenderThread& thread, uint64_t maxWaitMicros) {
        const uint64_t now = publish::monotonicMicros();
        uint64_t wake = now + maxWaitMicros;
        for (const auto& flow : thread.flows) {
            if (!flow->dead) wake = std::min(wake, flow->client.nextTimerAt());
        }
        const uint64_t waitMicros = wake > now ? wake - now : 0;
        const timespec timeout{time_t(waitMicros / 1000000), long(waitMicros % 1000000) * 1000};
        epoll_event events[kMaxEvents];
        const int ready = epoll_pwait2(thread.epoll, events, kMaxEvents, &timeout, nullptr);
        for (int i = 0; i < ready; ++i) {
            Flow& flow = *static_cast<Flow*>(events[i].data.ptr);
            if (!flow.dead && !flow.client.processInput() && !noteFailure(thread, flow)) return false;
        }
        for (const auto& flow : thread.flows) {
            if (!flow->dead && !flow->client.handleTimer() && !noteFailure(thread, *flow)) return false;
        }
        return true;
    }

    bool noteFailure(SenderThread& thread, Flow& flow) {
        flow.dead = true;
        if (!sending_.load(std::memory_order_relaxed)) {
            firstError_.record("QUIC connection failed: " + flow.client.error());
            return false;
        }
        thread.failedFlows.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    void runQuic(SenderThread& thread) {
        while (!sending_.load() && !stopping_.load()) serviceQuic(thread, 10 * kTickMicros);
        std::vector<uint8_t> packet(options_.packetBytes);
        std::memcpy(packet.data(), filler_.data(), packet.size());
        const bool paced = options_.packetsPerSecond > 0;
        while (!stopping_.load(std::memory_order_relaxed)) {
            const uint64_t elapsed =
                publish::monotonicMicros() - startMicros_.load(std::memory_order_relaxed);
            for (auto& flow : thread.flows) {
                if (!flow->dead)
                    feedQuicFlow(thread, *flow, packet, paced ? due(*flow, elapsed) : UINT64_MAX);
            }
            serviceQuic(thread, paced ? kTickMicros : 10 * kTickMicros);
        }
        finishQuic(thread);
    }

    // Packets the flow's schedule asks for by elapsed microseconds since the start.
    uint64_t due(const Flow& flow, uint64_t elapsed) const {
        if (elapsed < flow.phaseMicros) return 0;
        return uint64_t(double(elapsed - flow.phaseMicros) * options_.packetsPerSecond / 1e6) + 1;
    }

    // Queues what the schedule asks for (unpaced: enough to keep the stack busy), then flushes.
    void feedQuicFlow(SenderThread& thread, Flow& flow, std::vector<uint8_t>& packet, uint64_t dueCount) {
        uint64_t queued = 0;
        while (flow.sent < dueCount && flow.client.unsentBytes() < kUnsentTargetBytes) {
            flow.stream.writeNextHead(packet.data());
            if (!flow.client.sendPacket(packet.data(), packet.size())) break;
            ++flow.sent;
            ++queued;
        }
        thread.packets.fetch_add(queued, std::memory_order_relaxed);
        if (!flow.client.flush()) noteFailure(thread, flow);
    }

    void finishQuic(SenderThread& thread) {
        for (auto& flow : thread.flows) {
            if (!flow->dead && (!flow->client.finish() || !flow->client.flush())) flow->dead = true;
        }
        const uint64_t deadline = publish::monotonicMicros() + kStopGraceMicros;
        while (!allAcknowledged(thread) && publish::monotonicMicros() < deadline)
            serviceQuic(thread, kTickMicros);
        for (auto& flow : thread.flows) flow->client.close();
    }

    bool allAcknowledged(const SenderThread& thread) const {
        for (const auto& flow : thread.flows) {
            if (!flow->dead && !flow->client.allAcknowledged()) return false;
        }
        return true;
    }

    // ----- UDP -----

    bool openUdpSocket(SenderThread& thread) {
        thread.udpSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in local = loopbackAddress(0);
        if (thread.udpSocket < 0 ||
            bind(thread.udpSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            firstError_.record("UDP sender socket: " + std::string(std::strerror(errno)));
            return false;
        }
        int bufferBytes = 4 << 20;
        setsockopt(thread.udpSocket, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        return true;
    }

    // One datagram per packet, gathered from its own head and the shared filler.
    struct UdpBatch {
        uint8_t heads[kUdpBatch][kFuHeadSize];
        iovec vectors[kUdpBatch][2];
        mmsghdr messages[kUdpBatch];
        unsigned count = 0;
    };

    void runUdp(SenderThread& thread) {
        while (!sending_.load() && !stopping_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto batch = std::make_unique<UdpBatch>();
        const bool paced = options_.packetsPerSecond > 0;
        uint64_t nextTick = publish::monotonicMicros();
        while (!stopping_.load(std::memory_order_relaxed)) {
            const uint64_t elapsed =
                publish::monotonicMicros() - startMicros_.load(std::memory_order_relaxed);
            for (auto& flow : thread.flows) {
                const uint64_t dueCount =
                    paced ? due(*flow, elapsed) : flow->sent + kUdpBatch / thread.flows.size() + 1;
                while (flow->sent < dueCount) {
                    if (batch->count == kUdpBatch) sendUdpBatch(thread, *batch);
                    queueDatagram(*batch, *flow);
                }
            }
            sendUdpBatch(thread, *batch);
            if (paced) {
                nextTick = std::max(nextTick + kTickMicros, publish::monotonicMicros());
                const timespec wake{time_t(nextTick / 1000000), long(nextTick % 1000000) * 1000};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
            }
        }
    }

    void queueDatagram(UdpBatch& batch, Flow& flow) {
        const unsigned i = batch.count++;
        flow.stream.writeNextHead(batch.heads[i]);
        batch.vectors[i][0] = {batch.heads[i], kFuHeadSize};
        batch.vectors[i][1] = {filler_.data() + kFuHeadSize, options_.packetBytes - kFuHeadSize};
        msghdr& header = batch.messages[i].msg_hdr;
        header = msghdr{};
        header.msg_name = &flow.target;
        header.msg_namelen = sizeof flow.target;
        header.msg_iov = batch.vectors[i];
        header.msg_iovlen = 2;
        ++flow.sent;
    }

    void sendUdpBatch(SenderThread& thread, UdpBatch& batch) {
        unsigned sent = 0;
        while (sent < batch.count) {
            const int n = sendmmsg(thread.udpSocket, batch.messages + sent, batch.count - sent, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // loopback refuses nothing but a closed port: the rest is dropped
            sent += unsigned(n);
        }
        thread.packets.fetch_add(sent, std::memory_order_relaxed);
        batch.count = 0;
    }

    QuicLoadOptions options_;
    std::vector<std::unique_ptr<SenderThread>> threads_;
    std::vector<uint8_t> filler_;
    std::atomic<unsigned> ready_{0};
    std::atomic<bool> sending_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> startMicros_{0};
    FirstError firstError_;
};

}  // namespace bench
