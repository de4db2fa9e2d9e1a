// Soak test of the ingest server. For the given time, publishers over UDP and interleaved TCP come
// and go: each streams H.264 + AAC for a while and then sends TEARDOWN, vanishes (closes its
// sockets without a word), or stops sending with its sockets left open, so that the server must
// time it out. Half of them publish under a stream name never used before, half under a few names
// used again and again; hostile connections (idle, half a request, garbage) come in between. The
// server runs in this process through the host exports and counts the frames of every session;
// the publishers run in a child forked before the server starts, so that the resident memory and
// the descriptors printed are the server's own.
//
//   soak (--minutes M | --seconds S) [--check] [--publishers N] [--kbps K] [--log]
//
// Prints a line every minute (every 10 s with --seconds) and at the end. After the publishing time
// it waits for every session to end (the silent ones take the 40 s time-out). --check then exits
// non-zero if a publisher that ended with TEARDOWN lost a frame, a publish failed, or the live
// sessions or descriptors did not return to their level before the first publisher.
// Run it in a loopback-only network namespace: unshare -n sh -c 'ip link set lo up; soak ...'
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchSupport.hh"
#include "MediaTemplate.hh"
#include "SoakPublisher.hh"
#include "Sockets.hh"
#include "korvid/ingest.h"

namespace {

using bench::monotonicNanos;

constexpr int64_t kSecondNs = 1000000000;
constexpr double kStopHoldSeconds = 45;  // longer than the server's 40 s session time-out
constexpr double kDrainSeconds = 75;     // after the publishing time: the time-outs, then the rest
constexpr double kSettleSeconds = 10;    // for the descriptor count to come back
constexpr unsigned kFixedNames = 3;

struct Options {
    double seconds = 0;
    bool perMinute = true;
    bool check = false;
    unsigned publishers = 8;
    unsigned kbps = 500;
    bool log = false;
};

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ----- what the publishers' child tells the server's parent -----

enum class Outcome : uint8_t { teardown, vanish, stop, failed, hostile, hostileFailed, done };

// One pipe write each, far below PIPE_BUF, so that the writes of the child's threads never mix.
struct Report {
    uint32_t sessionId = 0;
    Outcome outcome = Outcome::done;
    uint8_t overTcp = 0;
    uint64_t framesSent = 0;
};

void sendReport(int fd, const Report& report) {
    while (write(fd, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

// ----- the child: publishers and hostile connections -----

// Sockets left open for a while: publishers that stopped sending, idle and hostile connections.
// What the server sends them is read and dropped; a connection the server closes is closed at once.
class SocketHolder {
public:
    void hold(bench::HeldSockets sockets, int64_t closeAtNs) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back({std::move(sockets), -1, closeAtNs});
    }

    void holdConnection(int fd, int64_t closeAtNs) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back({{}, fd, closeAtNs});
    }

    // Services the held sockets until finish() was called and none is left.
    void run() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const int64_t now = monotonicNanos();
                for (size_t i = 0; i < items_.size();) {
                    if (service(items_[i]) && now < items_[i].closeAtNs) {
                        ++i;
                        continue;
                    }
                    release(items_[i]);
                    items_.erase(items_.begin() + long(i));
                }
                if (finishing_.load() && items_.empty()) return;
            }
            sleepSeconds(0.1);
        }
    }

    void finish() { finishing_.store(true); }

private:
    struct Item {
        bench::HeldSockets sockets;
        int fd;
        int64_t closeAtNs;
    };

    // False once the server has closed the connection.
    static bool service(Item& item) {
        uint8_t buffer[4096];
        for (int fd : item.sockets.udp) {
            while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
            }
        }
        const int tcp = item.fd >= 0 ? item.fd : item.sockets.rtsp ? item.sockets.rtsp->fd() : -1;
        if (tcp < 0) return true;
        for (;;) {
            const ssize_t n = recv(tcp, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            return !(n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR));
        }
    }

    static void release(Item& item) {
        for (int fd : item.sockets.udp) close(fd);
        item.sockets.rtsp.reset();
        if (item.fd >= 0) close(item.fd);
    }

    std::mutex mutex_;
    std::vector<Item> items_;
    std::atomic<bool> finishing_{false};
};

struct Child {
    Child(const Options& options, uint16_t serverPort, int reports)
        : port(serverPort),
          reportFd(reports),
          media(options.kbps, publish::kMaxRtpPayloadSize),
          // A short run has short publishes: a 60 s run still sees several generations.
          scale(std::min(1.0, std::max(0.2, options.seconds / 150.0))),
          endNs(monotonicNanos() + int64_t(options.seconds * 1e9)) {}

    uint16_t port;
    int reportFd;
    bench::MediaTemplate media;
    double scale;
    int64_t endNs;
    SocketHolder holder;
    std::atomic<uint32_t> freshNames{0};
};

double secondsLeft(const Child& child) {
    return double(child.endNs - monotonicNanos()) / 1e9;
}

void runPublishers(Child& child, unsigned slot) {
    std::mt19937 random(std::random_device{}() ^ (slot * 7919u));
    const double shortest = 5 * child.scale;
    const double longest = 30 * child.scale;
    sleepSeconds(0.25 * slot);  // not all at once
    for (;;) {
        const double left = secondsLeft(child) - 1.0;  // the set-up takes a moment too
        if (left < shortest) return;
        const double seconds =
            std::min(std::uniform_real_distribution<double>(shortest, longest)(random), left);
        const bool overTcp = random() % 2 == 1;
        const Outcome ending = Outcome(random() % 3);
        const std::string name = random() % 2 == 0 ? "soak/" + std::to_string(++child.freshNames)
                                                   : "soak/fixed" + std::to_string(random() % kFixedNames);
        bench::SoakPublisher publisher(child.media, child.port, name, overTcp, uint32_t(random()));
        std::string error;
        bool fine = publisher.setUp(error) && publisher.stream(seconds, error);
        if (fine && ending == Outcome::teardown) fine = publisher.tearDown(error);
        Report report;
        report.sessionId = publisher.sessionId();
        report.overTcp = overTcp;
        report.framesSent = publisher.framesSent();
        report.outcome = fine ? ending : Outcome::failed;
        if (!fine) {
            std::fprintf(stderr, "soak: publish of %s over %s (session %08X) failed: %s\n", name.c_str(),
                         overTcp ? "TCP" : "UDP", publisher.sessionId(), error.c_str());
        } else if (ending == Outcome::stop) {
            child.holder.hold(publisher.release(), monotonicNanos() + int64_t(kStopHoldSeconds * 1e9));
        }
        publisher.vanish();
        sendReport(child.reportFd, report);
        sleepSeconds(std::uniform_real_distribution<double>(0, 0.5)(random));
    }
}

void runHostile(Child& child) {
    std::mt19937 random(std::random_device{}());
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(child.port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string body =
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=half\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
        "a=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
    const std::string announce = "ANNOUNCE rtsp://127.0.0.1:" + std::to_string(child.port) +
                                 "/soak/half RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
    while (secondsLeft(child) > 0) {
        sleepSeconds(std::uniform_real_distribution<double>(0.2, 1.5)(random));
        std::string error;
        const int fd = publish::connectTcp(server, 5000, -1, error);
        Report report;
        report.outcome = Outcome::hostile;
        if (fd < 0) {
            std::fprintf(stderr, "soak: hostile connection: %s\n", error.c_str());
            report.outcome = Outcome::hostileFailed;
            sendReport(child.reportFd, report);
            continue;
        }
        int64_t closeAt = monotonicNanos();
        switch (random() % 3) {
            case 0:  // idle: sends nothing
                closeAt += int64_t(std::uniform_real_distribution<double>(1, 15)(random) * 1e9);
                break;
            case 1:  // a request cut short
                send(fd, announce.data(), 1 + random() % (announce.size() - 1), MSG_NOSIGNAL);
                closeAt += int64_t(random() % 300) * 1000000;
                break;
            default: {  // garbage, at times starting like an interleaved frame
                std::vector<uint8_t> bytes(1 + random() % 4096);
                for (uint8_t& byte : bytes) byte = uint8_t(random());
                if (random() % 4 == 0) bytes[0] = '$';
                send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                closeAt += int64_t(random() % 500) * 1000000;
                break;
            }
        }
        child.holder.holdConnection(fd, closeAt);
        sendReport(child.reportFd, report);
    }
}

// Waits for the server's port, publishes until the time is up, and holds the stopped publishers'
// sockets until the server has timed them out.
int runChild(const Options& options, int controlFd, int reportFd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    uint16_t port = 0;
    if (read(controlFd, &port, sizeof port) != ssize_t(sizeof port)) return 1;
    Child child(options, port, reportFd);
    std::thread holder([&child] { child.holder.run(); });
    std::vector<std::thread> publishers;
    for (unsigned slot = 0; slot < options.publishers; ++slot)
        publishers.emplace_back(runPublishers, std::ref(child), slot);
    std::thread hostile(runHostile, std::ref(child));
    for (std::thread& thread : publishers) thread.join();
    hostile.join();
    child.holder.finish();
    holder.join();
    sendReport(reportFd, Report{});
    return 0;
}

// ----- the parent: the server and what its callbacks see -----

struct SessionRecord {
    uint64_t delivered = 0;
    uint64_t sent = 0;
    bool ended = false;
    bool reported = false;
    Outcome outcome = Outcome::done;
    bool overTcp = false;
};

struct Totals {
    uint64_t publishes = 0;
    uint64_t outcomes[4] = {};  // teardown, vanish, stop, failed
    uint64_t overTcp = 0;
    uint64_t hostile = 0;
    uint64_t hostileFailed = 0;  // could not connect
    uint64_t cleanSent = 0;
    uint64_t cleanDelivered = 0;
    uint64_t lost = 0;
    uint64_t extra = 0;
    uint64_t sessionsWithLoss = 0;
    uint64_t framesOfUnknownSessions = 0;
    std::vector<std::string> lossNotes;  // the first few
};

std::mutex hostMutex;
std::unordered_map<uint32_t, SessionRecord> sessions;
Totals totals;
std::atomic<int64_t> liveSessions{0};
std::atomic<uint64_t> logLines{0};
bool printLog = false;

// Counts a session whose end and report have both arrived; called with hostMutex held.
void settleSession(uint32_t id, const SessionRecord& record) {
    if (record.outcome != Outcome::teardown) return;
    totals.cleanSent += record.sent;
    totals.cleanDelivered += record.delivered;
    if (record.delivered > record.sent) totals.extra += record.delivered - record.sent;
    if (record.delivered >= record.sent) return;
    totals.lost += record.sent - record.delivered;
    ++totals.sessionsWithLoss;
    char note[128];
    std::snprintf(note, sizeof note, "session %08X over %s: %llu sent, %llu delivered", id,
                  record.overTcp ? "TCP" : "UDP", (unsigned long long)record.sent,
                  (unsigned long long)record.delivered);
    std::printf("soak: lost frames: %s\n", note);
    if (totals.lossNotes.size() < 10) totals.lossNotes.push_back(note);
}

void onSessionStart(uint32_t id, uint32_t, uint32_t) {
    std::lock_guard<std::mutex> lock(hostMutex);
    sessions[id] = SessionRecord{};
    liveSessions.fetch_add(1);
}

void onFrame(uint32_t id, uint32_t, const uint8_t*, uint32_t, uint32_t) {
    std::lock_guard<std::mutex> lock(hostMutex);
    const auto found = sessions.find(id);
    if (found == sessions.end()) {
        ++totals.framesOfUnknownSessions;
    } else {
        ++found->second.delivered;
    }
}

void onSessionEnd(uint32_t id) {
    std::lock_guard<std::mutex> lock(hostMutex);
    liveSessions.fetch_sub(1);
    const auto found = sessions.find(id);
    if (found == sessions.end()) return;
    found->second.ended = true;
    if (!found->second.reported) return;
    settleSession(id, found->second);
    sessions.erase(found);
}

void onLogLine(const char* line) {
    logLines.fetch_add(1);
    if (printLog) std::fprintf(stderr, "%s\n", line);
}

// Answers false for the child's last report.
bool takeReport(const Report& report) {
    std::lock_guard<std::mutex> lock(hostMutex);
    if (report.outcome == Outcome::done) return false;
    if (report.outcome == Outcome::hostile || report.outcome == Outcome::hostileFailed) {
        ++(report.outcome == Outcome::hostile ? totals.hostile : totals.hostileFailed);
        return true;
    }
    ++totals.publishes;
    ++totals.outcomes[size_t(report.outcome)];
    totals.overTcp += report.overTcp;
    const auto found = sessions.find(report.sessionId);
    if (found == sessions.end()) return true;
    SessionRecord& record = found->second;
    record.reported = true;
    record.sent = report.framesSent;
    record.outcome = report.outcome;
    record.overTcp = report.overTcp != 0;
    if (record.ended) {
        settleSession(report.sessionId, record);
        sessions.erase(found);
    }
    return true;
}

// The loop's io_uring, set up by the first RTP socket and kept while the loop lives, is no
// session's descriptor.
bool isTheLoopsRing(const char* name) {
    char link[64];
    const std::string path = std::string("/proc/self/fd/") + name;
    const ssize_t length = readlink(path.c_str(), link, sizeof link - 1);
    if (length <= 0) return false;
    link[length] = '\0';
    return std::strcmp(link, "anon_inode:[io_uring]") == 0;
}

int countDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.' && !isTheLoopsRing(entry->d_name);
        closedir(dir);
    }
    return count - 1;  // the directory's own
}

long residentKilobytes() {
    long kilobytes = -1;
    if (FILE* file = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, file)) {
            if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1) break;
        }
        std::fclose(file);
    }
    return kilobytes;
}

// Datagrams the kernel dropped on receipt in this network namespace, and how many of them for want
// of socket memory (the host-wide UDP limit): losses that no server could have prevented.
struct KernelDrops {
    unsigned long long inErrors = 0;
    unsigned long long memErrors = 0;
};

KernelDrops kernelUdpDrops() {
    KernelDrops drops;
    if (FILE* file = std::fopen("/proc/net/snmp", "r")) {
        char names[512];
        char values[512];
        while (std::fgets(names, sizeof names, file) && std::fgets(values, sizeof values, file)) {
            if (std::strncmp(names, "Udp:", 4) != 0) continue;
            unsigned long long field[9] = {};
            if (std::sscanf(values, "Udp: %llu %llu %llu %llu %llu %llu %llu %llu %llu", &field[0], &field[1],
                            &field[2], &field[3], &field[4], &field[5], &field[6], &field[7],
                            &field[8]) == 9) {
                drops.inErrors = field[2];
                drops.memErrors = field[8];
            }
            break;
        }
        std::fclose(file);
    }
    return drops;
}

// Bytes the process's heap has handed out and not taken back: unlike the resident size, this
// returns to its level when nothing is leaked, whatever the allocator keeps for later.
long heapInUseKilobytes() {
    const struct mallinfo2 info = mallinfo2();
    return long((info.uordblks + info.hblkhd) / 1024);
}

void printStatus(const char* label, double elapsed) {
    Totals copy;
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        copy = totals;
    }
    std::printf(
        "%s %5.0fs  rss %ld kB  heap %ld kB  fds %d  live %lld  publishes %llu (teardown %llu, vanish %llu, "
        "stop %llu, "
        "failed %llu; %llu over TCP)  hostile %llu  TEARDOWN frames sent %llu delivered %llu lost %llu  "
        "kernel UDP drops %llu\n",
        label, elapsed, residentKilobytes(), heapInUseKilobytes(), countDescriptors(),
        (long long)liveSessions.load(), (unsigned long long)copy.publishes,
        (unsigned long long)copy.outcomes[0], (unsigned long long)copy.outcomes[1],
        (unsigned long long)copy.outcomes[2], (unsigned long long)copy.outcomes[3],
        (unsigned long long)copy.overTcp, (unsigned long long)copy.hostile,
        (unsigned long long)copy.cleanSent, (unsigned long long)copy.cleanDelivered,
        (unsigned long long)copy.lost, kernelUdpDrops().inErrors);
    std::fflush(stdout);
}

constexpr char kUsage[] =
    "usage: soak (--minutes M | --seconds S) [--check] [--publishers N] [--kbps K] [--log]\n"
    "  M from 0.5, S from 20, N from 1 to 200, K from 64 to 20000\n";

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--check") {
            options.check = true;
            continue;
        }
        if (flag == "--log") {
            options.log = true;
            continue;
        }
        if (i + 1 >= argc) bench::failUsage(kUsage, "missing value of " + flag);
        const char* value = argv[++i];
        double number = 0;
        long count = 0;
        if (flag == "--minutes" && bench::parseDouble(value, 0.5, 100000, number)) {
            options.seconds = number * 60;
            options.perMinute = true;
        } else if (flag == "--seconds" && bench::parseDouble(value, 20, 6000000, number)) {
            options.seconds = number;
            options.perMinute = false;
        } else if (flag == "--publishers" && bench::parseLong(value, 1, 200, count)) {
            options.publishers = unsigned(count);
        } else if (flag == "--kbps" && bench::parseLong(value, 64, 20000, count)) {
            options.kbps = unsigned(count);
        } else {
            bench::failUsage(kUsage, "bad option " + flag + " " + value);
        }
    }
    if (options.seconds <= 0) bench::failUsage(kUsage, "--minutes or --seconds is needed");
    return options;
}

uint16_t portOf(const char* url) {
    const char* colon = std::strrchr(url, ':');
    return colon ? uint16_t(std::atoi(colon + 1)) : 554;
}

// Reads whatever reports the pipe holds; false once the child has sent its last or is gone.
bool readReports(int fd, std::vector<uint8_t>& pending) {
    uint8_t buffer[64 * sizeof(Report)];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    pending.insert(pending.end(), buffer, buffer + n);
    size_t used = 0;
    bool more = true;
    for (; pending.size() - used >= sizeof(Report); used += sizeof(Report)) {
        Report report;
        std::memcpy(&report, pending.data() + used, sizeof report);
        more = takeReport(report) && more;
    }
    pending.erase(pending.begin(), pending.begin() + long(used));
    return more;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answerHelp(argc, argv, kUsage);
    const Options options = parseOptions(argc, argv);
    printLog = options.log;
    signal(SIGPIPE, SIG_IGN);
    bench::raiseDescriptorLimit();
    int control[2];
    int reports[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(reports, O_CLOEXEC) != 0) {
        std::perror("soak: pipe");
        return 1;
    }
    std::fflush(nullptr);
    // Before the server has any thread: the child is a copy of a single-threaded process.
    const pid_t child = fork();
    if (child < 0) {
        std::perror("soak: fork");
        return 1;
    }
    if (child == 0) {
        close(control[1]);
        close(reports[0]);
        _exit(runChild(options, control[0], reports[1]));
    }
    close(control[0]);
    close(reports[1]);

    setLogCallback(onLogLine);
    setSessionCallback(onSessionStart, onFrame, onSessionEnd);
    const char* url = startRTSPServer();
    if (url == nullptr) {
        std::fprintf(stderr, "soak: the server did not start\n");
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return 1;
    }
    sleepSeconds(2);  // the server's sockets and thread settle before the baseline
    const int baseDescriptors = countDescriptors();
    const long baseResident = residentKilobytes();
    const long baseHeap = heapInUseKilobytes();
    std::printf(
        "soak: server at %s; %d descriptors, %ld kB resident, %ld kB heap in use before the first "
        "publisher; %u publishers at %u kbit/s for %.0f s\n",
        url, baseDescriptors, baseResident, baseHeap, options.publishers, options.kbps, options.seconds);
    std::fflush(stdout);
    const uint16_t port = portOf(url);
    if (write(control[1], &port, sizeof port) != ssize_t(sizeof port)) {
        std::perror("soak: pipe");
        return 1;
    }

    const int64_t start = monotonicNanos();
    const int64_t interval = (options.perMinute ? 60 : 10) * kSecondNs;
    const int64_t deadline = start + int64_t((options.seconds + kDrainSeconds) * 1e9);
    int64_t nextPrint = start + interval;
    bool childRunning = true;
    std::vector<uint8_t> pending;
    for (;;) {
        const int64_t now = monotonicNanos();
        if (now >= nextPrint) {
            printStatus("soak", double(now - start) / 1e9);
            nextPrint += interval;
        }
        if ((!childRunning && liveSessions.load() == 0) || now >= deadline) break;
        const int waitMs =
            int(std::min<int64_t>(std::min(nextPrint, deadline) - now, 100 * 1000000) / 1000000) + 1;
        if (!childRunning) {
            sleepSeconds(waitMs / 1000.0);
            continue;
        }
        pollfd input{reports[0], POLLIN, 0};
        if (poll(&input, 1, waitMs) > 0) childRunning = readReports(reports[0], pending);
    }
    int descriptors = countDescriptors();
    for (int64_t settleEnd = monotonicNanos() + int64_t(kSettleSeconds * 1e9);
         descriptors > baseDescriptors && monotonicNanos() < settleEnd; descriptors = countDescriptors()) {
        sleepSeconds(0.2);
    }
    printStatus("end ", double(monotonicNanos() - start) / 1e9);

    std::vector<std::string> faults;
    int childStatus = 0;
    if (childRunning) {
        faults.push_back("the publishers did not finish within the drain time");
        kill(child, SIGKILL);
    }
    waitpid(child, &childStatus, 0);
    if (!childRunning && !(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0))
        faults.push_back("the publishers' process failed");
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        if (totals.publishes == 0) faults.push_back("no publish took place");
        if (totals.lost > 0) {
            faults.push_back(std::to_string(totals.sessionsWithLoss) +
                             " publishers that ended with TEARDOWN lost " + std::to_string(totals.lost) +
                             " frames");
            for (const std::string& note : totals.lossNotes) faults.push_back("  " + note);
            const KernelDrops drops = kernelUdpDrops();
            if (drops.inErrors > 0)
                faults.push_back("  the kernel dropped " + std::to_string(drops.inErrors) +
                                 " UDP datagrams on receipt (" + std::to_string(drops.memErrors) +
                                 " for want of the host's UDP memory)");
        }
        if (totals.extra > 0 || totals.framesOfUnknownSessions > 0)
            faults.push_back(std::to_string(totals.extra) + " frames delivered beyond those sent, " +
                             std::to_string(totals.framesOfUnknownSessions) + " for unknown sessions");
        if (totals.outcomes[size_t(Outcome::failed)] > 0)
            faults.push_back(std::to_string(totals.outcomes[size_t(Outcome::failed)]) +
                             " publishes failed (see the messages above)");
        if (totals.hostileFailed > 0)
            faults.push_back(std::to_string(totals.hostileFailed) + " hostile connections could not connect");
    }
    if (liveSessions.load() != 0)
        faults.push_back(std::to_string(liveSessions.load()) + " sessions still live");
    if (descriptors != baseDescriptors)
        faults.push_back(std::to_string(descriptors) + " descriptors open, " +
                         std::to_string(baseDescriptors) + " before the first publisher");
    std::printf(
        "soak: at the end %ld kB resident, %ld kB heap in use (%ld kB and %ld kB before the first "
        "publisher); %llu log lines\n",
        residentKilobytes(), heapInUseKilobytes(), baseResident, baseHeap,
        (unsigned long long)logLines.load());
    stopRTSPServer();
    for (const std::string& fault : faults) std::printf("soak: %s\n", fault.c_str());
    if (faults.empty()) std::printf("soak: passed\n");
    std::fflush(stdout);
    return options.check && !faults.empty() ? 1 : 0;
}
