// Descriptor exhaustion. This process hosts the server through the exports with its descriptor
// limit (soft and hard) set to --fd-limit, counting frames per session in the frame callback; its
// own pipes count against that limit, as a host's files would. The load runs in processes of its
// own, forked before any thread starts: --generators processes share --publishers UDP publishers
// (H.264 + AAC at --kbps), which connect spread over --ramp seconds, stream for --seconds from
// their RECORD and then TEARDOWN, recording every request's reply (status, "closed", or "silent"
// after 15 s) and reply time; a publisher stops at its first refusal. A prober process opens a
// fresh connection for one OPTIONS every 500 ms, until 5 s after the generators are done.
//
// The run fails (exit 1) unless: every publisher whose RECORD was answered 200 got >= 99.9 % of its
// frames delivered; every other one was refused with a reply or a close within 2 s of its request;
// no request met silence; every probe was answered within 2 s; stopRTSPServer returned within 10 s.
//
//   overload_bench [--fd-limit N] [--generators G] [--publishers P] [--kbps K] [--ramp S]
//                  [--seconds T] [--threads T] [--perf FILE] [--perf-seconds S] [--deadline S]
//
// Run it in a loopback-only network namespace: unshare -n sh -c 'ip link set lo up; overload_bench'
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchSupport.hh"
#include "LoopThread.hh"
#include "PerfRecorder.hh"
#include "RtpLoadGenerator.hh"
#include "RtspClient.hh"
#include "SessionFrameTable.hh"
#include "korvid/ingest.h"

namespace {

using bench::monotonicNs;
using bench::PublisherResult;

constexpr int kSilenceSeconds = 15;
constexpr int64_t kPromptNs = 2000000000;  // a refusal, and a probe's answer, within this
constexpr double kDeliveredShare = 0.999;
constexpr int64_t kProbeIntervalNs = 500000000;
constexpr int kProbeTimeoutMs = 2000;
constexpr int64_t kProbeTailNs = 5000000000;
constexpr int64_t kStopLimitNs = 10000000000;
constexpr size_t kDistinctLogLines = 100000;

struct Config {
    long fdLimit = 20000;
    long generators = 2;
    long publishers = 4200;
    long kbps = 300;
    long rampSeconds = 4;
    long seconds = 20;
    long threads = 4;  // per generator process
    std::string perfOutput;
    long perfSeconds = 10;
    long deadlineSeconds = 0;  // 0: ramp + seconds + 120
};

// ----- what the host callbacks see -----

bench::SessionFrameTable sessionFrames;
std::mutex logMutex;
std::unordered_map<std::string, uint64_t> logCounts;
uint64_t logLines = 0;
uint64_t logLinesUncounted = 0;  // beyond kDistinctLogLines distinct texts
std::atomic<uint64_t> sessionsStarted{0};
std::atomic<uint64_t> framesDelivered{0};

void onSessionStart(uint32_t sessionId, uint32_t, uint32_t) {
    sessionFrames.add(sessionId);
    sessionsStarted.fetch_add(1, std::memory_order_relaxed);
}

void onFrame(uint32_t sessionId, uint32_t, const uint8_t*, uint32_t, uint32_t) {
    sessionFrames.countFrame(sessionId);
    framesDelivered.store(framesDelivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void onLogLine(const char* line) {
    std::lock_guard<std::mutex> lock(logMutex);
    ++logLines;
    auto found = logCounts.find(line);
    if (found != logCounts.end()) {
        ++found->second;
    } else if (logCounts.size() < kDistinctLogLines) {
        logCounts.emplace(line, 1);
    } else {
        ++logLinesUncounted;
    }
}

// ----- pipes between the processes -----

bool writeAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

bool readAll(int fd, void* data, size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

struct GeneratorHeader {
    uint32_t publishers = 0;
    uint64_t framesSent = 0;
    char error[200] = {};
};

struct ProbeReport {
    uint32_t probes = 0;
    uint32_t ok = 0;            // 200 within the time-out
    uint32_t errorReplies = 0;  // another status
    uint32_t failed = 0;        // connect failed, closed, or no reply within the time-out
    uint32_t late = 0;          // answered, but after kPromptNs
    uint32_t worstMicros = 0;
    char firstFailure[160] = {};
};

// A child's end of the link: the server's port arrives on control, the report leaves on report.
struct ChildLink {
    pid_t pid = -1;
    int control[2] = {-1, -1};
    int report[2] = {-1, -1};
};

// ----- the child processes -----

int runGenerator(const Config& config, unsigned index, uint16_t port, int reportFd) {
    bench::GeneratorOptions options;
    options.transport = bench::Transport::udp;
    options.publishers = unsigned(config.publishers / config.generators) +
                         (index < unsigned(config.publishers % config.generators) ? 1 : 0);
    options.kbps = unsigned(config.kbps);
    options.threads = unsigned(config.threads);
    options.rtspPort = port;
    options.replyTimeoutSeconds = kSilenceSeconds;
    options.nameOffset = index;
    options.nameStride = unsigned(config.generators);
    bench::RtpLoadGenerator generator(options);
    std::string error;
    generator.runStaggered(config.rampSeconds * 1000000000, config.seconds * 1000000000, error);
    const std::vector<PublisherResult> results = generator.results();
    GeneratorHeader header;
    header.publishers = uint32_t(results.size());
    header.framesSent = generator.totals().frames;
    std::snprintf(header.error, sizeof header.error, "%s", error.c_str());
    const bool sent = writeAll(reportFd, &header, sizeof header) &&
                      writeAll(reportFd, results.data(), results.size() * sizeof(PublisherResult));
    return sent ? 0 : 1;
}

int runProber(uint16_t port, int controlFd, int reportFd) {
    fcntl(controlFd, F_SETFL, O_NONBLOCK);
    ProbeReport report;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/";
    int64_t next = monotonicNs();
    int64_t stopAt = INT64_MAX;
    while (monotonicNs() < stopAt) {
        const int64_t begin = monotonicNs();
        publish::RtspClient client;
        publish::RtspResponse reply;
        std::string error;
        const bool ok = client.connect(bench::loopbackAddress(port), kProbeTimeoutMs, -1, error) &&
                        client.exchange("OPTIONS", url, "", "", kProbeTimeoutMs, reply, error);
        const int64_t took = monotonicNs() - begin;
        ++report.probes;
        report.worstMicros = std::max(report.worstMicros, uint32_t(took / 1000));
        if (ok) {
            ++report.ok;
        } else if (reply.status > 0) {
            ++report.errorReplies;
        } else if (report.failed++ == 0) {
            std::snprintf(report.firstFailure, sizeof report.firstFailure, "%s", error.c_str());
        }
        if (reply.status > 0 && took > kPromptNs) ++report.late;
        char note;
        const ssize_t n = read(controlFd, &note, 1);
        if ((n == 1 || n == 0) && stopAt == INT64_MAX) stopAt = monotonicNs() + (n == 1 ? kProbeTailNs : 0);
        next = std::max(next + kProbeIntervalNs, monotonicNs());
        const timespec wake{time_t(next / 1000000000), long(next % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
    return writeAll(reportFd, &report, sizeof report) ? 0 : 1;
}

// Forks one child that waits for the server's port and then runs body; the parent keeps its ends.
template <typename Body>
bool forkChild(std::vector<ChildLink>& links, size_t self, Body body) {
    ChildLink& link = links[self];
    std::fflush(stdout);
    std::fflush(stderr);
    link.pid = fork();
    if (link.pid < 0) return false;
    if (link.pid == 0) {
        for (size_t i = 0; i < links.size(); ++i) {
            for (int fd : {links[i].control[1], links[i].report[0]}) close(fd);
            if (i == self) continue;
            for (int fd : {links[i].control[0], links[i].report[1]}) close(fd);
        }
        bench::raiseDescriptorLimit();
        uint16_t port = 0;
        const int status =
            readAll(link.control[0], &port, sizeof port) ? body(port, link.control[0], link.report[1]) : 1;
        _exit(status);
    }
    close(link.control[0]);
    close(link.report[1]);
    link.control[0] = link.report[1] = -1;
    return true;
}

void killChildren(const std::vector<ChildLink>& links) {
    for (const ChildLink& link : links) {
        if (link.pid > 0) kill(link.pid, SIGKILL);
    }
}

// ----- the summary -----

const char* outcomeText(int status, char* buffer, size_t size) {
    switch (status) {
        case bench::kClosed:
            return "closed";
        case bench::kSilent:
            return "silent";
        case bench::kUnusable:
            return "unusable 200";
        case bench::kLocalError:
            return "generator error";
        case bench::kNotSent:
            return "not sent";
        default:
            std::snprintf(buffer, size, "%d", status);
            return buffer;
    }
}

// The step that ended a publisher that never recorded, or kStepCount.
unsigned refusingStep(const PublisherResult& publisher) {
    for (unsigned step = bench::kConnect; step <= bench::kRecord; ++step) {
        const int status = publisher.steps[step].status;
        if (status != 200 && status != bench::kConnected) return step;
    }
    return bench::kStepCount;
}

struct Summary {
    unsigned publishers = 0;
    unsigned recorded = 0;
    unsigned recordedComplete = 0;
    uint64_t recordedFramesSent = 0;
    uint64_t recordedFramesDelivered = 0;
    unsigned refused = 0;
    unsigned refusedPromptly = 0;
    unsigned silent = 0;  // publishers with a silent step, TEARDOWN included
    unsigned otherOutcomes = 0;
    std::map<std::string, unsigned> refusals;  // "SETUP 453" -> publishers
    std::map<std::string, unsigned> teardowns;
    std::map<std::string, unsigned> silences;
    double worstRefusalMs = 0;
    std::vector<uint32_t> replyMicros[bench::kStepCount];  // every outcome but silence
};

std::string stepOutcome(unsigned step, int status) {
    char buffer[16];
    return std::string(bench::stepName(step)) + " " + outcomeText(status, buffer, sizeof buffer);
}

void summarise(const std::vector<PublisherResult>& results, Summary& summary) {
    for (const PublisherResult& publisher : results) {
        ++summary.publishers;
        for (unsigned step = 0; step < bench::kStepCount; ++step) {
            const int status = publisher.steps[step].status;
            if (status != bench::kNotSent && status != bench::kSilent)
                summary.replyMicros[step == bench::kSetUpAudio ? unsigned(bench::kSetUpVideo) : step]
                    .push_back(publisher.steps[step].micros);
        }
        for (unsigned step = 0; step < bench::kStepCount; ++step) {
            if (publisher.steps[step].status == bench::kSilent) {
                ++summary.silent;
                ++summary.silences[bench::stepName(step)];
                break;
            }
        }
        if (publisher.steps[bench::kRecord].status == 200) {
            ++summary.recorded;
            const uint64_t delivered =
                std::min<uint64_t>(sessionFrames.frames(publisher.sessionId), publisher.framesSent);
            summary.recordedFramesSent += publisher.framesSent;
            summary.recordedFramesDelivered += delivered;
            if (double(delivered) >= kDeliveredShare * double(publisher.framesSent))
                ++summary.recordedComplete;
            ++summary.teardowns[stepOutcome(bench::kTeardown, publisher.steps[bench::kTeardown].status)];
            continue;
        }
        const unsigned step = refusingStep(publisher);
        const bench::StepOutcome outcome = publisher.steps[step];
        ++summary.refusals[stepOutcome(step, outcome.status)];
        if (outcome.status == bench::kClosed || outcome.status >= 100) {
            ++summary.refused;
            if (int64_t(outcome.micros) * 1000 <= kPromptNs) ++summary.refusedPromptly;
            summary.worstRefusalMs = std::max(summary.worstRefusalMs, outcome.micros / 1000.0);
        } else if (outcome.status != bench::kSilent) {
            ++summary.otherOutcomes;
        }
    }
}

std::string listCounts(const std::map<std::string, unsigned>& counts) {
    std::vector<std::pair<unsigned, std::string>> sorted;
    for (const auto& entry : counts) sorted.emplace_back(entry.second, entry.first);
    std::sort(sorted.rbegin(), sorted.rend());
    std::string text;
    for (const auto& entry : sorted)
        text += (text.empty() ? "" : ", ") + entry.second + ": " + std::to_string(entry.first);
    return text.empty() ? "none" : text;
}

// p50/p99/max of each request's reply (or close) time; both SETUPs together.
std::string replyTimes(Summary& summary) {
    std::string text;
    for (unsigned step = 0; step < bench::kStepCount; ++step) {
        std::vector<uint32_t>& micros = summary.replyMicros[step];
        if (micros.empty()) continue;
        std::sort(micros.begin(), micros.end());
        char item[96];
        std::snprintf(item, sizeof item, "%s%s %.1f/%.1f/%.1f", text.empty() ? "" : ", ",
                      bench::stepName(step), micros[(micros.size() - 1) / 2] / 1000.0,
                      micros[(micros.size() - 1) * 99 / 100] / 1000.0, micros.back() / 1000.0);
        text += item;
    }
    return text.empty() ? "none" : text;
}

void printLogLines() {
    std::lock_guard<std::mutex> lock(logMutex);
    std::vector<std::pair<uint64_t, std::string>> sorted;
    for (const auto& entry : logCounts) sorted.emplace_back(entry.second, entry.first);
    const size_t shown = std::min<size_t>(10, sorted.size());
    std::partial_sort(sorted.begin(), sorted.begin() + shown, sorted.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::printf("server log lines: %llu, %zu distinct%s; the most frequent:\n", (unsigned long long)logLines,
                logCounts.size(),
                logLinesUncounted
                    ? (" (" + std::to_string(logLinesUncounted) + " beyond the distinct ones kept)").c_str()
                    : "");
    for (size_t i = 0; i < shown; ++i) {
        std::printf("  %10llu  %.110s\n", (unsigned long long)sorted[i].first, sorted[i].second.c_str());
    }
}

bool verdict(const char* what, bool held) {
    std::printf("  %-4s %s\n", held ? "ok" : "FAIL", what);
    return held;
}

// ----- command line -----

constexpr char kUsage[] =
    "usage: overload_bench [--fd-limit N] [--generators G] [--publishers P] [--kbps K] [--ramp S]\n"
    "                      [--seconds T] [--threads T] [--perf FILE] [--perf-seconds S] [--deadline S]\n";

Config parseArguments(int argc, char** argv) {
    Config config;
    struct Option {
        const char* flag;
        long* value;
        long low, high;
    };
    const Option options[] = {{"--fd-limit", &config.fdLimit, 64, 1 << 20},
                              {"--generators", &config.generators, 1, 64},
                              {"--publishers", &config.publishers, 1, 14000},
                              {"--kbps", &config.kbps, 16, 100000},
                              {"--ramp", &config.rampSeconds, 0, 3600},
                              {"--seconds", &config.seconds, 1, 3600},
                              {"--threads", &config.threads, 1, 64},
                              {"--perf-seconds", &config.perfSeconds, 1, 600},
                              {"--deadline", &config.deadlineSeconds, 1, 86400}};
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) bench::failUsage(kUsage, "missing value of " + flag);
        if (flag == "--perf") {
            config.perfOutput = argv[i + 1];
            continue;
        }
        const Option* option = nullptr;
        for (const Option& candidate : options) {
            if (flag == candidate.flag) option = &candidate;
        }
        if (option == nullptr) bench::failUsage(kUsage, "unknown option " + flag);
        if (!bench::parseLong(argv[i + 1], option->low, option->high, *option->value))
            bench::failUsage(kUsage, "bad " + flag);
    }
    if (config.deadlineSeconds == 0) config.deadlineSeconds = config.rampSeconds + config.seconds + 120;
    return config;
}

uint16_t portOf(const char* url) {
    const char* colon = std::strrchr(url, ':');
    return colon ? uint16_t(std::atoi(colon + 1)) : 554;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answerHelp(argc, argv, kUsage);
    const Config config = parseArguments(argc, argv);
    signal(SIGPIPE, SIG_IGN);

    // Children first, while this process has no thread and its own limit is still untouched.
    std::vector<ChildLink> links(size_t(config.generators) + 1);
    for (ChildLink& link : links) {
        if (pipe2(link.control, O_CLOEXEC) != 0 || pipe2(link.report, O_CLOEXEC) != 0) {
            std::perror("pipe2");
            return 2;
        }
    }
    const size_t proberIndex = links.size() - 1;
    bool forked = true;
    for (size_t g = 0; g < proberIndex; ++g) {
        forked = forked && forkChild(links, g, [&](uint16_t port, int, int report) {
                     return runGenerator(config, unsigned(g), port, report);
                 });
    }
    forked = forked && forkChild(links, proberIndex, [](uint16_t port, int control, int report) {
                 return runProber(port, control, report);
             });
    if (!forked) {
        std::perror("fork");
        killChildren(links);
        return 2;
    }

    rlimit limit{rlim_t(config.fdLimit), rlim_t(config.fdLimit)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        killChildren(links);
        return 2;
    }
    std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(config.deadlineSeconds));
        std::fprintf(stderr, "overload_bench: deadline of %ld s exceeded\n", config.deadlineSeconds);
        killChildren(links);
        _exit(3);
    }).detach();

    setLogCallback(onLogLine);
    setSessionCallback(onSessionStart, onFrame, nullptr);
    const std::vector<int> before = bench::threadIds();
    const char* url = startRTSPServer();
    const int loopTid = bench::threadStartedSince(before);
    if (url == nullptr) {
        std::fprintf(stderr, "overload_bench: server did not start\n");
        killChildren(links);
        return 2;
    }
    const uint16_t port = portOf(url);
    std::printf(
        "overload_bench: %ld publishers in %ld generator processes, %ld kbit/s, ramp %ld s, %ld s each; "
        "server %s, descriptor limit %ld, loop thread %d\n",
        config.publishers, config.generators, config.kbps, config.rampSeconds, config.seconds, url,
        config.fdLimit, loopTid);
    std::fflush(stdout);
    const int64_t start = monotonicNs();
    for (ChildLink& link : links) writeAll(link.control[1], &port, sizeof port);

    std::atomic<bool> generatorsDone{false};
    std::thread progress([&] {
        while (!generatorsDone.load()) {
            for (int i = 0; i < 50 && !generatorsDone.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard<std::mutex> lock(logMutex);
            std::fprintf(stderr,
                         "overload_bench: t+%.0f s: %llu sessions started, %llu frames, %llu log lines\n",
                         double(monotonicNs() - start) / 1e9, (unsigned long long)sessionsStarted.load(),
                         (unsigned long long)framesDelivered.load(), (unsigned long long)logLines);
        }
    });
    bench::PerfRecorder profiler;
    if (!config.perfOutput.empty()) {
        std::this_thread::sleep_for(std::chrono::seconds(config.rampSeconds));
        if (!profiler.start(config.perfOutput, loopTid, unsigned(config.perfSeconds), 999))
            std::fprintf(stderr, "overload_bench: perf did not start\n");
    }

    std::vector<PublisherResult> results;
    std::string generatorErrors;
    uint64_t framesSent = 0;
    for (size_t g = 0; g < proberIndex; ++g) {
        GeneratorHeader header;
        bool ok = readAll(links[g].report[0], &header, sizeof header);
        if (ok) {
            const size_t first = results.size();
            results.resize(first + header.publishers);
            ok = readAll(links[g].report[0], results.data() + first,
                         header.publishers * sizeof(PublisherResult));
            framesSent += header.framesSent;
            if (header.error[0] != '\0')
                generatorErrors += std::string(" generator ") + std::to_string(g) + ": " + header.error;
        }
        if (!ok) generatorErrors += " generator " + std::to_string(g) + ": no report";
        waitpid(links[g].pid, nullptr, 0);
        links[g].pid = -1;
    }
    const double generatorSeconds = double(monotonicNs() - start) / 1e9;
    generatorsDone.store(true);
    progress.join();

    const char done = 'D';
    writeAll(links[proberIndex].control[1], &done, 1);
    ProbeReport probes;
    const bool probed = readAll(links[proberIndex].report[0], &probes, sizeof probes);
    waitpid(links[proberIndex].pid, nullptr, 0);
    links[proberIndex].pid = -1;
    profiler.wait();

    std::atomic<bool> stopped{false};
    const int64_t stopStart = monotonicNs();
    std::thread stopper([&] {
        stopRTSPServer();
        stopped.store(true);
    });
    while (!stopped.load() && monotonicNs() - stopStart < kStopLimitNs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double stopSeconds = double(monotonicNs() - stopStart) / 1e9;
    const bool stoppedInTime = stopped.load();
    if (stoppedInTime) {
        stopper.join();
    } else {
        stopper.detach();
    }

    Summary summary;
    summarise(results, summary);
    std::printf("generators done after %.1f s%s%s\n", generatorSeconds,
                generatorErrors.empty() ? "" : "; errors:", generatorErrors.c_str());
    std::printf("publishers: %u reported of %ld\n", summary.publishers, config.publishers);
    std::printf(
        "RECORD 200: %u; of those with >= 99.9 %% of their frames: %u; their frames delivered: %.4f %% "
        "(%llu of %llu)\n",
        summary.recorded, summary.recordedComplete,
        summary.recordedFramesSent
            ? 100.0 * double(summary.recordedFramesDelivered) / double(summary.recordedFramesSent)
            : 0.0,
        (unsigned long long)summary.recordedFramesDelivered, (unsigned long long)summary.recordedFramesSent);
    std::printf("  their TEARDOWNs: %s\n", listCounts(summary.teardowns).c_str());
    std::printf("refused with an error reply or a close: %u, within 2 s: %u (slowest %.1f ms)\n",
                summary.refused, summary.refusedPromptly, summary.worstRefusalMs);
    std::printf("  how the publishers without RECORD 200 ended: %s\n", listCounts(summary.refusals).c_str());
    std::printf("met silence (no reply within %d s): %u (%s)\n", kSilenceSeconds, summary.silent,
                listCounts(summary.silences).c_str());
    std::printf("reply or close times, ms p50/p99/max: %s\n", replyTimes(summary).c_str());
    if (probed) {
        std::printf(
            "OPTIONS probes: %u, ok %u, error replies %u, failed %u, answered after 2 s %u; worst %.1f "
            "ms%s%s\n",
            probes.probes, probes.ok, probes.errorReplies, probes.failed, probes.late,
            probes.worstMicros / 1000.0, probes.failed ? "; first failure: " : "", probes.firstFailure);
    } else {
        std::printf("OPTIONS probes: no report\n");
    }
    std::printf("stopRTSPServer: %s after %.2f s\n", stoppedInTime ? "returned" : "had not returned",
                stopSeconds);
    printLogLines();

    std::printf("must-holds:\n");
    bool held = verdict("the generators ran and reported every publisher",
                        generatorErrors.empty() && summary.publishers == unsigned(config.publishers));
    held &= verdict("every RECORD-200 publisher got >= 99.9 % of its frames",
                    summary.recordedComplete == summary.recorded);
    held &= verdict("every other publisher was refused with a reply or a close within 2 s",
                    summary.refusedPromptly == summary.publishers - summary.recorded);
    held &= verdict("no request met silence", summary.silent == 0);
    held &= verdict("every OPTIONS probe answered within 2 s",
                    probed && probes.failed == 0 && probes.late == 0 && probes.probes > 0);
    held &= verdict("stopRTSPServer returned within 10 s", stoppedInTime);
    std::printf("%s\n", held ? "overload_bench: pass" : "overload_bench: FAIL");
    std::fflush(stdout);
    if (!stoppedInTime) _exit(1);
    return held ? 0 : 1;
}
