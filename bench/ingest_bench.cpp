// Ingest throughput of one server event loop: N publishers (H.264 + AAC at K kbit/s) set up over
// RTSP and streaming RTP over UDP or interleaved TCP from an in-process load generator, with the
// server started through the host exports. Reports the loop thread's CPU per Mbit/s and per 1000
// RTP packets, packets per second into the loop, frames lost per session, the delay from a frame's
// last packet to its callback, and heap allocations on the loop thread per packet. With --sweep it
// bisects for the largest N that passes (no frame lost, and the loop kept up with its input) and
// measures the delay at half of that load. With --burst every generator thread connects all of its
// publishers at once and drives their set-ups together; the run then also reports the set-up time
// of each publisher (connect start to RECORD answered 200) and how many failed.
//
//   ingest_bench [--transport udp|tcp] [--publishers N] [--kbps K] [--seconds S] [--sweep] [--burst]
//                [--threads T] [--payload BYTES] [--batch N] [--warmup S] [--perf FILE]
//                [--alloc-traces N] [--deadline S] [--pin on|off]
//
// Run it in a loopback-only network namespace: unshare -n sh -c 'ip link set lo up; ingest_bench ...'
// There the server finds no address of its own and repeats that search for every socket it opens
// (two log lines each); a host name that is an address literal stands in for a configured host
// without sending anything: unshare -n -u sh -c 'hostname 192.0.2.1; ip link set lo up; ...'
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hh"
#include "DelayHistogram.hh"
#include "LoopThread.hh"
#include "PerfRecorder.hh"
#include "RtpLoadGenerator.hh"
#include "SessionFrameTable.hh"
#include "ThreadUsage.hh"
#include "korvid/ingest.h"

// ----- heap allocations on the server's loop thread -----

namespace {

// Set on the loop thread by the first session-start callback, which always runs there.
thread_local bool onLoopThread = false;
std::atomic<bool> countingAllocations{false};
std::atomic<uint64_t> loopAllocations{0};
std::atomic<uint64_t> loopFrees{0};
std::atomic<int> allocationTracesLeft{0};
thread_local bool tracingAllocation = false;

// Writes the call stack of a counted allocation to standard error (addresses resolve with addr2line).
void traceAllocation(size_t size) {
    if (tracingAllocation || allocationTracesLeft.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
    tracingAllocation = true;
    void* frames[24];
    const int depth = backtrace(frames, 24);
    std::fprintf(stderr, "loop-thread allocation of %zu bytes:\n", size);
    backtrace_symbols_fd(frames, depth, 2);
    tracingAllocation = false;
}

void* allocate(size_t size, size_t alignment) {
    if (onLoopThread && countingAllocations.load(std::memory_order_relaxed)) {
        loopAllocations.fetch_add(1, std::memory_order_relaxed);
        traceAllocation(size);
    }
    if (size == 0) size = 1;
    void* block = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        block = std::malloc(size);
    } else if (posix_memalign(&block, alignment, size) != 0) {
        block = nullptr;
    }
    return block;
}

void release(void* block) {
    if (block == nullptr) return;
    if (onLoopThread && countingAllocations.load(std::memory_order_relaxed)) {
        loopFrees.fetch_add(1, std::memory_order_relaxed);
    }
    std::free(block);
}

void* allocateOrThrow(size_t size, size_t alignment) {
    void* block = allocate(size, alignment);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(size_t size) {
    return allocateOrThrow(size, 0);
}
void* operator new[](size_t size) {
    return allocateOrThrow(size, 0);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, size_t(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, size_t(alignment));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, size_t(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, size_t(alignment));
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, size_t) noexcept {
    release(block);
}
void operator delete[](void* block, size_t) noexcept {
    release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete(void* block, size_t, std::align_val_t) noexcept {
    release(block);
}
void operator delete[](void* block, size_t, std::align_val_t) noexcept {
    release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}

namespace {

using bench::GeneratorOptions;
using bench::GeneratorTotals;
using bench::monotonicNs;
using bench::readThreadUsage;
using bench::RtpLoadGenerator;
using bench::ThreadUsage;
using bench::Transport;

constexpr double kMaxBacklogMs = 50;
constexpr double kMaxP99DelayMicros = 100000;

// ----- what the host callbacks see (all written on the loop thread) -----

bench::SessionFrameTable sessionFrames;
std::atomic<uint64_t> sessionsStarted{0};
std::atomic<uint64_t> sessionsEnded{0};
std::atomic<uint64_t> framesDelivered{0};
std::atomic<uint64_t> framesOfUnknownSessions{0};
std::atomic<uint64_t> logLines{0};

// Arrival-to-callback delay.
bench::DelayHistogram delayHistogram;
std::atomic<bool> measuringDelay{false};
// The worst delay of each 100 ms of the window, to tell stalls from steady queueing.
constexpr size_t kDelaySlots = 600;
constexpr int64_t kDelaySlotNs = 100000000;
std::atomic<int64_t> worstDelayOfSlot[kDelaySlots];
std::atomic<int64_t> windowStartNs{0};
std::atomic<uint64_t> untimedFrames{0};

// Only the loop thread writes these counters: a plain load and store avoids a locked increment.
void bump(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void onSessionStart(uint32_t sessionId, uint32_t, uint32_t) {
    onLoopThread = true;
    sessionFrames.add(sessionId);
    bump(sessionsStarted);
}

void onSessionEnd(uint32_t) {
    sessionsEnded.fetch_add(1, std::memory_order_relaxed);
}

void onFrame(uint32_t sessionId, uint32_t, const uint8_t* data, uint32_t size, uint32_t) {
    if (!sessionFrames.countFrame(sessionId)) bump(framesOfUnknownSessions);
    bump(framesDelivered);
    if (!measuringDelay.load(std::memory_order_relaxed)) return;
    const uint64_t sentNs = bench::readTrailer(data, size);
    if (sentNs == 0) {
        bump(untimedFrames);
        return;
    }
    const int64_t now = monotonicNs();
    const int64_t delay = now - int64_t(sentNs);
    const size_t slot = size_t((now - windowStartNs.load(std::memory_order_relaxed)) / kDelaySlotNs);
    if (slot < kDelaySlots && delay > worstDelayOfSlot[slot].load(std::memory_order_relaxed)) {
        worstDelayOfSlot[slot].store(delay, std::memory_order_relaxed);
    }
    delayHistogram.add(delay);
}

void onLogLine(const char*) {
    logLines.fetch_add(1, std::memory_order_relaxed);
}

void resetHostCounters(unsigned publishers) {
    sessionFrames.reset(publishers);
    delayHistogram.clear();
    for (auto& worst : worstDelayOfSlot) worst.store(0, std::memory_order_relaxed);
    for (auto* counter : {&sessionsStarted, &sessionsEnded, &framesDelivered, &framesOfUnknownSessions,
                          &logLines, &untimedFrames, &loopAllocations, &loopFrees}) {
        counter->store(0);
    }
}

// ----- the server's loop thread and the namespace's UDP counters -----

// Datagrams that applications of this network namespace have read (counted by the kernel at read).
uint64_t datagramsRead() {
    uint64_t count = 0;
    FILE* file = std::fopen("/proc/net/snmp", "r");
    if (!file) return count;
    char names[1024], values[1024];
    while (std::fgets(names, sizeof names, file) && std::fgets(values, sizeof values, file)) {
        unsigned long long inDatagrams;
        if (std::strncmp(names, "Udp:", 4) == 0 && std::sscanf(values, "Udp: %llu", &inDatagrams) == 1) {
            count = inDatagrams;
            break;
        }
    }
    std::fclose(file);
    return count;
}

// Datagrams dropped on full receive buffers by the UDP sockets of the server: all but the generator's.
uint64_t serverSocketDrops(const std::vector<uint16_t>& generatorPorts) {
    uint64_t drops = 0;
    FILE* file = std::fopen("/proc/net/udp", "r");
    if (!file) return drops;
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        unsigned port = 0;
        unsigned long long socketDrops = 0;
        if (std::sscanf(line, " %*u: %*x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*u %*u %*u %*s %llu", &port,
                        &socketDrops) != 2) {
            continue;
        }
        if (std::find(generatorPorts.begin(), generatorPorts.end(), port) == generatorPorts.end()) {
            drops += socketDrops;
        }
    }
    std::fclose(file);
    return drops;
}

// ----- one measured run -----

struct RunConfig {
    Transport transport = Transport::udp;
    unsigned publishers = 100;
    unsigned kbps = 600;
    unsigned seconds = 5;
    unsigned warmupSeconds = 12;  // a track's receive pool is first touched over its first 514 packets
    unsigned threads = 4;
    unsigned maxPayload = publish::kMaxRtpPayloadSize;
    unsigned udpBatch = 32;
    bool burst = false;
    bool pin = false;
    std::string perfOutput;
};

struct RunResult {
    bool started = false;
    std::string error;
    unsigned publishers = 0;
    double setupSeconds = 0;
    // --burst: per publisher from connect start to RECORD answered 200
    double setupP50Ms = 0;
    double setupP99Ms = 0;
    double setupMaxMs = 0;
    unsigned setupFailures = 0;
    std::string firstSetupFailure;
    double windowSeconds = 0;
    double loopCpuSeconds = 0;
    double wakeupsPerSecond = 0;
    double preemptionsPerSecond = 0;
    double settleSeconds = 0;  // beyond the warm-up, until the loop had caught up with its input
    double megabitsPerSecond = 0;
    double packetsPerSecondSent = 0;
    double packetsPerSecondIntoLoop = 0;
    uint64_t windowPackets = 0;  // RTP packets sent in the window
    uint64_t loopPackets = 0;    // packets the loop read in the window (UDP), or windowPackets (TCP)
    double backlogMs = 0;        // input not yet delivered when the generator stopped
    uint64_t framesSent = 0;
    uint64_t windowFrames = 0;
    uint64_t framesLost = 0;
    uint64_t framesExtra = 0;  // delivered beyond what was sent: duplicates or stray frames
    unsigned sessionsWithLoss = 0;
    uint64_t framesSkipped = 0;
    uint64_t udpDrops = 0;
    double maxGeneratorLagMs = 0;
    double delayMedianMicros = -1;
    double delayP99Micros = -1;
    double delayP90Micros = -1;
    double delayP999Micros = -1;
    double delayMaxMicros = -1;
    uint64_t untimedFrames = 0;
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t logLinesSetup = 0;
    uint64_t logLinesWindow = 0;

    bool noFrameLost() const { return started && error.empty() && framesLost == 0 && framesSkipped == 0; }
    // Huge socket buffers hide a loop that falls behind for many seconds: it must also keep up.
    bool keptUp() const { return backlogMs < kMaxBacklogMs && delayP99Micros < kMaxP99DelayMicros; }
    bool passed() const { return noFrameLost() && keptUp() && setupFailures == 0; }
    double cpuMicrosPerThousandPackets() const {
        return loopPackets == 0 ? 0 : loopCpuSeconds * 1e6 / (double(loopPackets) / 1000.0);
    }
    double loopBusyPercent() const { return windowSeconds > 0 ? 100.0 * loopCpuSeconds / windowSeconds : 0; }
    double corePercentPer100Megabits() const {
        return megabitsPerSecond > 0 ? loopBusyPercent() / (megabitsPerSecond / 100.0) : 0;
    }
    double allocationsPerPacket() const {
        return loopPackets == 0 ? 0 : double(allocations) / double(loopPackets);
    }
};

const char* transportName(Transport transport) {
    return transport == Transport::udp ? "udp" : "tcp";
}

uint16_t portOf(const char* url) {
    const char* colon = std::strrchr(url, ':');
    return colon ? uint16_t(std::atoi(colon + 1)) : 554;
}

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// After the generator stops, frames behind a lost packet may still be held for the reordering
// wait (3 s); everything else arrives within milliseconds.
void awaitDelivery(uint64_t expected) {
    const int64_t deadline = monotonicNs() + 4000000000;
    while (framesDelivered.load() < expected && monotonicNs() < deadline) sleepSeconds(0.01);
}

// Input sent but not yet delivered, in milliseconds of input at the given frame rate.
double backlogMs(uint64_t framesSent, uint64_t framesPerSecond) {
    const uint64_t delivered = framesDelivered.load();
    if (framesSent <= delivered || framesPerSecond == 0) return 0;
    return double(framesSent - delivered) * 1000.0 / double(framesPerSecond);
}

// The first packets of every track fault in its receive pool, and the loop falls behind: the
// measurement starts once it has caught up (or after 30 s more, and the run will then fail).
double settle(const RtpLoadGenerator& generator) {
    const int64_t start = monotonicNs();
    uint64_t previousFrames = generator.totals().frames;
    while (monotonicNs() - start < 30000000000) {
        sleepSeconds(0.1);
        const uint64_t frames = generator.totals().frames;
        const uint64_t framesPerSecond = (frames - previousFrames) * 10;
        previousFrames = frames;
        if (backlogMs(frames, framesPerSecond) < kMaxBacklogMs / 5) break;
    }
    return double(monotonicNs() - start) / 1e9;
}

// The step that ended a publisher's set-up, as "SETUP 453" or "connect closed".
std::string failedStep(const bench::PublisherResult& publisher) {
    for (unsigned step = bench::kConnect; step <= bench::kRecord; ++step) {
        const int status = publisher.steps[step].status;
        if (status == 200 || status == bench::kConnected) continue;
        const char* what = status == bench::kClosed     ? "closed"
                           : status == bench::kSilent   ? "silent"
                           : status == bench::kUnusable ? "unusable reply"
                           : status == bench::kNotSent  ? "not sent"
                                                        : nullptr;
        return std::string(bench::stepName(step)) + " " + (what ? what : std::to_string(status));
    }
    return "?";
}

void summariseBurst(const RtpLoadGenerator& generator, RunResult& result) {
    std::vector<int64_t> times;
    for (const bench::PublisherResult& publisher : generator.results()) {
        if (publisher.setupNs > 0) {
            times.push_back(publisher.setupNs);
        } else if (result.setupFailures++ == 0) {
            result.firstSetupFailure = failedStep(publisher);
        }
    }
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    auto at = [&](double fraction) {
        return double(times[size_t(fraction * double(times.size() - 1))]) / 1e6;
    };
    result.setupP50Ms = at(0.5);
    result.setupP99Ms = at(0.99);
    result.setupMaxMs = at(1.0);
}

void countLosses(const RtpLoadGenerator& generator, RunResult& result) {
    for (const bench::PublisherResult& publisher : generator.results()) {
        const uint64_t delivered = sessionFrames.frames(publisher.sessionId);
        result.framesSent += publisher.framesSent;
        if (delivered < publisher.framesSent) {
            result.framesLost += publisher.framesSent - delivered;
            ++result.sessionsWithLoss;
        } else {
            result.framesExtra += delivered - publisher.framesSent;
        }
    }
    result.framesExtra += framesOfUnknownSessions.load();
}

struct WindowMark {
    int64_t timeNs;
    ThreadUsage loop;
    GeneratorTotals generator;
    uint64_t datagramsRead;
    uint64_t framesDelivered;
};

WindowMark markWindow(int loopTid, const RtpLoadGenerator& generator) {
    return {monotonicNs(), readThreadUsage(loopTid), generator.totals(), datagramsRead(),
            framesDelivered.load()};
}

void measureWindow(const RunConfig& config, const WindowMark& start, const WindowMark& end,
                   RunResult& result) {
    result.windowSeconds = double(end.timeNs - start.timeNs) / 1e9;
    result.loopCpuSeconds = end.loop.cpuSeconds - start.loop.cpuSeconds;
    result.wakeupsPerSecond =
        double(end.loop.voluntarySwitches - start.loop.voluntarySwitches) / result.windowSeconds;
    result.preemptionsPerSecond =
        double(end.loop.involuntarySwitches - start.loop.involuntarySwitches) / result.windowSeconds;
    result.windowPackets = end.generator.packets - start.generator.packets;
    result.megabitsPerSecond =
        double(end.generator.bytes - start.generator.bytes) * 8 / 1e6 / result.windowSeconds;
    result.packetsPerSecondSent = double(result.windowPackets) / result.windowSeconds;
    result.windowFrames = end.generator.frames - start.generator.frames;
    if (config.transport == Transport::udp) {
        // RTP and RTCP that the server read: the namespace's reads less the generator's own.
        result.loopPackets =
            (end.datagramsRead - start.datagramsRead) - (end.generator.received - start.generator.received);
    } else if (result.windowFrames > 0) {
        // What the loop took from the connections, in proportion to the frames it delivered.
        result.loopPackets =
            uint64_t(double(result.windowPackets) * double(end.framesDelivered - start.framesDelivered) /
                     double(result.windowFrames));
    }
    result.packetsPerSecondIntoLoop = double(result.loopPackets) / result.windowSeconds;
}

RunResult runOnce(const RunConfig& config) {
    RunResult result;
    result.publishers = config.publishers;
    resetHostCounters(config.publishers);
    const bench::CoreSplit cores = config.pin ? bench::splitCores() : bench::CoreSplit{};
    // The generator's threads inherit the main thread's cores.
    bench::pinThread(0, cores.others);
    const std::vector<int> before = bench::threadIds();
    const char* url = startRTSPServer();
    int loopTid = bench::threadStartedSince(before);
    bench::pinThread(loopTid, cores.measured);
    if (url == nullptr || loopTid == 0) {
        result.error = url == nullptr ? "server did not start" : "loop thread not found";
        if (url != nullptr) stopRTSPServer();
        return result;
    }

    std::fprintf(stderr, "ingest_bench: %s, %u publishers, loop thread %d\n", transportName(config.transport),
                 config.publishers, loopTid);
    GeneratorOptions options;
    options.transport = config.transport;
    options.publishers = config.publishers;
    options.kbps = config.kbps;
    options.threads = config.threads;
    options.maxPayload = config.maxPayload;
    options.udpBatch = config.udpBatch;
    options.burst = config.burst;
    options.rtspPort = portOf(url);
    auto generator = std::make_unique<RtpLoadGenerator>(options);
    const int64_t setupStart = monotonicNs();
    std::string error;
    const bool ready = generator->setUp(error);
    result.setupSeconds = double(monotonicNs() - setupStart) / 1e9;
    result.logLinesSetup = logLines.load();
    if (ready && config.burst) summariseBurst(*generator, result);
    if (ready && config.burst && result.setupFailures == config.publishers) error = result.firstSetupFailure;
    if (!ready || !error.empty()) {
        result.error = error;
        generator.reset();
        stopRTSPServer();
        return result;
    }
    result.started = true;
    generator->startSending();
    sleepSeconds(config.warmupSeconds + 0.005);
    result.settleSeconds = settle(*generator);

    const uint64_t logLinesBefore = logLines.load();
    windowStartNs.store(monotonicNs());
    measuringDelay.store(true);
    countingAllocations.store(true);
    const WindowMark start = markWindow(loopTid, *generator);
    bench::PerfRecorder profiler;
    if (!config.perfOutput.empty()) profiler.start(config.perfOutput, loopTid, config.seconds);
    sleepSeconds(config.seconds);
    const WindowMark end = markWindow(loopTid, *generator);
    countingAllocations.store(false);
    measuringDelay.store(false);
    result.allocations = loopAllocations.load();
    result.frees = loopFrees.load();
    result.logLinesWindow = logLines.load() - logLinesBefore;
    measureWindow(config, start, end, result);

    generator->stop();
    const GeneratorTotals totals = generator->totals();
    result.backlogMs = backlogMs(totals.frames, uint64_t(double(result.windowFrames) / result.windowSeconds));
    awaitDelivery(totals.frames);
    countLosses(*generator, result);
    result.framesSkipped = totals.skippedFrames;
    result.maxGeneratorLagMs = double(totals.maxLagNs) / 1e6;
    result.udpDrops = serverSocketDrops(generator->clientPorts());
    result.delayMedianMicros = delayHistogram.percentileMicros(0.5);
    result.delayP99Micros = delayHistogram.percentileMicros(0.99);
    result.delayP90Micros = delayHistogram.percentileMicros(0.90);
    result.delayP999Micros = delayHistogram.percentileMicros(0.999);
    result.delayMaxMicros = delayHistogram.percentileMicros(1.0);
    result.untimedFrames = untimedFrames.load();
    profiler.wait();
    generator.reset();
    stopRTSPServer();
    return result;
}

// ----- output -----

// The 100 ms stretches of the window whose worst delay exceeded 5 ms, as "t+SECONDS:MILLISECONDS".
std::string delayStalls(unsigned windowSeconds) {
    std::string text;
    unsigned count = 0;
    for (size_t slot = 0; slot < kDelaySlots && slot < size_t(windowSeconds) * 10; ++slot) {
        const int64_t worst = worstDelayOfSlot[slot].load();
        if (worst < 5000000) continue;
        if (++count <= 12) {
            char item[48];
            std::snprintf(item, sizeof item, " t+%.1f:%.0f", double(slot) / 10, double(worst) / 1e6);
            text += item;
        }
    }
    return std::to_string(count) + text;
}

void printHeader() {
    std::printf("%-4s %6s %6s %8s %8s %9s %9s %6s %9s %8s %10s %8s %6s %8s %8s %9s %9s %7s %9s\n", "tr",
                "pubs", "kbps", "setup_s", "Mbit/s", "pkt/s_in", "pkt/s_tx", "loop%", "us/1kpkt", "%/100Mb",
                "frames", "missing", "ses_l", "drops", "backl_ms", "p50_us", "p99_us", "lag_ms", "alloc/pk");
}

void printRow(const RunConfig& config, const RunResult& r) {
    if (!r.started) {
        std::printf("%-4s %6u %6u  set-up failed after %.1f s: %s\n", transportName(config.transport),
                    r.publishers, config.kbps, r.setupSeconds, r.error.c_str());
        std::fflush(stdout);
        return;
    }
    std::printf(
        "%-4s %6u %6u %8.1f %8.1f %9.0f %9.0f %6.1f %9.1f %8.2f %10llu %8llu %6u %8llu %8.1f %9.1f %9.1f "
        "%7.1f "
        "%9.4f %s\n",
        transportName(config.transport), r.publishers, config.kbps, r.setupSeconds, r.megabitsPerSecond,
        r.packetsPerSecondIntoLoop, r.packetsPerSecondSent, r.loopBusyPercent(),
        r.cpuMicrosPerThousandPackets(), r.corePercentPer100Megabits(), (unsigned long long)r.framesSent,
        (unsigned long long)r.framesLost, r.sessionsWithLoss, (unsigned long long)r.udpDrops, r.backlogMs,
        r.delayMedianMicros, r.delayP99Micros, r.maxGeneratorLagMs, r.allocationsPerPacket(),
        r.passed() ? "pass" : "FAIL");
    if (config.burst) {
        std::printf(
            "     burst set-up (connect start to RECORD answered 200): p50 %.1f ms, p99 %.1f ms, max %.1f "
            "ms; failed %u%s%s\n",
            r.setupP50Ms, r.setupP99Ms, r.setupMaxMs, r.setupFailures,
            r.setupFailures > 0 ? ", first at " : "", r.firstSetupFailure.c_str());
    }
    std::printf(
        "     delay p90 %.1f us, p99.9 %.1f us, max %.1f us; sends of %u datagrams; 100 ms stretches "
        "with a delay over 5 ms (s:ms): %s\n",
        r.delayP90Micros, r.delayP999Micros, r.delayMaxMicros,
        config.transport == Transport::udp ? config.udpBatch : 0, delayStalls(config.seconds).c_str());
    std::printf(
        "     settled %.1f s after the warm-up; loop preempted %.0f/s; wake-ups %.0f/s; allocations %llu, "
        "frees %llu on the loop thread over %llu packets; "
        "log lines %llu at set-up, %llu in the window; frames skipped by TCP back-pressure %llu, "
        "extra %llu, untimed %llu\n",
        r.settleSeconds, r.preemptionsPerSecond, r.wakeupsPerSecond, (unsigned long long)r.allocations,
        (unsigned long long)r.frees, (unsigned long long)r.loopPackets, (unsigned long long)r.logLinesSetup,
        (unsigned long long)r.logLinesWindow, (unsigned long long)r.framesSkipped,
        (unsigned long long)r.framesExtra, (unsigned long long)r.untimedFrames);
    std::fflush(stdout);
}

void printLegend() {
    std::printf(
        "setup_s: time to ANNOUNCE, SETUP and RECORD all publishers. Mbit/s, pkt/s_tx: RTP sent in the "
        "window. pkt/s_in: packets the loop read (UDP: RTP and RTCP datagrams, counted by the kernel; TCP: "
        "RTP sent, scaled by the share of frames delivered in the window). loop%%: loop thread utime+stime "
        "over the window. us/1kpkt: loop CPU per 1000 packets "
        "in. %%/100Mb: loop busy %% per 100 Mbit/s. frames: NAL units and AAC units sent. missing: sent "
        "but not delivered 4 s after the generator stopped. ses_l: sessions with missing frames. drops: "
        "datagrams the server's sockets dropped on full "
        "buffers. backl_ms: input not yet delivered when the generator stopped. p50/p99: last packet of a "
        "frame sent to its callback. lag_ms: worst lateness of the generator. alloc/pk: operator new calls "
        "on the loop thread per packet in. pass: no frame missing, backl_ms below %.0f and p99 below %.0f "
        "ms.\n",
        kMaxBacklogMs, kMaxP99DelayMicros / 1000);
}

// ----- command line -----

struct Arguments {
    RunConfig run;
    bool sweep = false;
    unsigned deadlineSeconds = 3600;
    unsigned allocationTraces = 0;
};

constexpr char kUsage[] =
    "usage: ingest_bench [--transport udp|tcp] [--publishers N] [--kbps K] [--seconds S]\n"
    "                    [--sweep] [--burst] [--threads T] [--payload BYTES] [--batch N] [--warmup S]\n"
    "                    [--perf FILE] [--alloc-traces N] [--deadline S] [--pin on|off]\n";

unsigned positive(const char* text, const char* name) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > 1000000)
        bench::failUsage(kUsage, std::string("bad ") + name);
    return unsigned(value);
}

Arguments parseArguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--sweep" || flag == "--burst") {
            (flag == "--sweep" ? arguments.sweep : arguments.run.burst) = true;
            continue;
        }
        if (i + 1 >= argc) bench::failUsage(kUsage, "missing value of " + flag);
        const char* value = argv[++i];
        if (flag == "--transport") {
            if (std::strcmp(value, "udp") != 0 && std::strcmp(value, "tcp") != 0)
                bench::failUsage(kUsage, "transport is udp or tcp");
            arguments.run.transport = std::strcmp(value, "udp") == 0 ? Transport::udp : Transport::tcp;
        } else if (flag == "--publishers") {
            arguments.run.publishers = positive(value, "publishers");
        } else if (flag == "--kbps") {
            arguments.run.kbps = positive(value, "kbps");
        } else if (flag == "--seconds") {
            arguments.run.seconds = positive(value, "seconds");
        } else if (flag == "--warmup") {
            arguments.run.warmupSeconds = positive(value, "warmup");
        } else if (flag == "--threads") {
            arguments.run.threads = positive(value, "threads");
        } else if (flag == "--payload") {
            arguments.run.maxPayload = std::max(64u, positive(value, "payload"));
        } else if (flag == "--batch") {
            arguments.run.udpBatch = std::min(256u, positive(value, "batch"));
        } else if (flag == "--perf") {
            arguments.run.perfOutput = value;
        } else if (flag == "--alloc-traces") {
            arguments.allocationTraces = positive(value, "alloc-traces");
        } else if (flag == "--deadline") {
            arguments.deadlineSeconds = positive(value, "deadline");
        } else if (flag == "--pin") {
            if (!bench::parseSwitch(value, arguments.run.pin)) bench::failUsage(kUsage, "pin is on or off");
        } else {
            bench::failUsage(kUsage, "unknown option " + flag);
        }
    }
    return arguments;
}

// Each publisher holds a server RTSP connection, four server UDP sockets (SETUP binds a port pair
// per track on either transport) and a generator connection.
unsigned publisherLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t spare = 128;
    const unsigned byDescriptors = limit.rlim_cur > spare ? unsigned((limit.rlim_cur - spare) / 6) : 0;
    const unsigned byPorts = (65535 - 6970) / 4;  // server UDP port pairs from 6970 upward
    return std::min(byDescriptors, byPorts);
}

// Ends the process if the whole benchmark overruns its time budget.
void startWatchdog(unsigned seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::fprintf(stderr, "ingest_bench: deadline of %u s exceeded\n", seconds);
        std::fflush(stdout);
        _exit(3);
    }).detach();
}

// Bisects for the largest publisher count that passes (no frame lost, loop kept up), up to the count given.
unsigned sweep(RunConfig config, double& bestPacketsPerSecond) {
    config.perfOutput.clear();
    unsigned passing = 0;
    unsigned failing = config.publishers + 1;
    unsigned next = config.publishers;
    for (int step = 0; step < 8 && next > passing && next < failing; ++step) {
        config.publishers = next;
        const RunResult result = runOnce(config);
        printRow(config, result);
        if (result.passed()) {
            passing = next;
            bestPacketsPerSecond = std::max(bestPacketsPerSecond, result.packetsPerSecondIntoLoop);
        } else {
            failing = next;
        }
        if (failing - passing <= std::max(1u, failing / 20)) break;
        next = passing + (failing - passing) / 2;
    }
    return passing;
}

void printTargets(const RunConfig& config, const RunResult& delayRun, unsigned maxPublishers, bool swept,
                  double bestPacketsPerSecond) {
    std::printf("\ntargets (%s, %u kbit/s per publisher):\n", transportName(config.transport), config.kbps);
    std::printf("  >= 1000000 RTP packets/s into the loop: %.0f at the largest passing load measured\n",
                bestPacketsPerSecond);
    if (swept) {
        std::printf("  3000 publishers without a lost frame: largest passing count %u (searched up to %u)\n",
                    maxPublishers, config.publishers);
    } else {
        std::printf("  3000 publishers without a lost frame: %u publishers %s, %s\n", config.publishers,
                    delayRun.noFrameLost() ? "lost no frame" : "lost frames",
                    delayRun.keptUp() ? "the loop kept up" : "the loop fell behind");
    }
    std::printf("  p99 delay < 50 us at half load: median %.1f us, p99 %.1f us with %u publishers%s\n",
                delayRun.delayMedianMicros, delayRun.delayP99Micros, delayRun.publishers,
                swept ? "" : " (this run's load)");
    std::printf("  0 allocations per packet: %.4f (%llu allocations over %llu packets)\n",
                delayRun.allocationsPerPacket(), (unsigned long long)delayRun.allocations,
                (unsigned long long)delayRun.loopPackets);
    if (config.burst) {
        std::printf("  burst set-up p99 < 100 ms: p99 %.1f ms, %u of %u failed\n", delayRun.setupP99Ms,
                    delayRun.setupFailures, delayRun.publishers);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::answerHelp(argc, argv, kUsage);
    Arguments arguments = parseArguments(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    const unsigned limit = publisherLimit();
    if (arguments.run.publishers > limit) {
        std::fprintf(stderr, "ingest_bench: %u publishers exceed the descriptor and port limits; using %u\n",
                     arguments.run.publishers, limit);
        arguments.run.publishers = limit;
    }
    startWatchdog(arguments.deadlineSeconds);
    if (arguments.allocationTraces > 0) {
        void* frame;
        backtrace(&frame, 1);  // loads the unwinder now, not inside a traced allocation
        allocationTracesLeft.store(int(arguments.allocationTraces));
    }
    setLogCallback(onLogLine);
    setSessionCallback(onSessionStart, onFrame, onSessionEnd);
    printLegend();
    printHeader();

    RunConfig config = arguments.run;
    if (!arguments.sweep) {
        const RunResult result = runOnce(config);
        printRow(config, result);
        printTargets(config, result, config.publishers, false,
                     result.passed() ? result.packetsPerSecondIntoLoop : 0);
        return result.started ? 0 : 1;
    }
    double bestPacketsPerSecond = 0;
    const unsigned maxPublishers = sweep(config, bestPacketsPerSecond);
    // One datagram per send call, so that each trailer stamp is the send time of its own packet.
    RunConfig half = config;
    half.publishers = std::max(1u, maxPublishers / 2);
    half.udpBatch = 1;
    const RunResult delayRun = runOnce(half);
    printRow(half, delayRun);
    printTargets(config, delayRun, maxPublishers, true, bestPacketsPerSecond);
    return 0;
}
