// Cost of one event-loop step with a ping-pong on one socket pair while many idle sockets are
// registered, and of scheduling plus cancelling a delayed task while many others are pending.
// Run it in a loopback-only network namespace; it sends nothing beyond the socket pair.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "BenchSupport.hh"
#include "core/BasicTaskScheduler.hh"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: event_loop_bench\n"
    "  takes no options: times SingleStep with 0, 1000 and 10000 idle sockets and schedule + unschedule\n"
    "  with 0 and 10000 tasks pending\n";

// Both counts are divisors of the printed results: 200000 steps taking 0.4 s in all come out as
// 2000 ns per step.
constexpr int kSteps = 200000;
constexpr int kTaskRounds = 1000000;

// The descriptor limit must cover 10,000 idle sockets; the soft limit is often 1024.
size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Reading the limit back gives the value in force, so a refused raise yields the old soft
    // limit and not the one asked for.
    getrlimit(RLIMIT_NOFILE, &limit);
    return size_t(limit.rlim_cur);
}

// Each end answers a byte with a byte, so exactly one socket is ready at every step.
struct PingPong {
    int ends[2] = {-1, -1};
    // Both ends add to this count, so it grows by one per byte passed on, not per round trip.
    long exchanges = 0;
};

// The handler's client data. The scheduler is handed its address, so it and the game must stay
// alive while steps run.
struct PingPongEnd {
    PingPong* game;
    int socketNum;
};

// Sends the byte it read back through the same socket, which makes the opposite end readable for
// the next step. A failed read or write leaves the exchange uncounted, and nanosPerStep sees the
// shortfall.
void answerPing(void* clientData, int) {
    auto* end = static_cast<PingPongEnd*>(clientData);
    char byte;
    if (read(end->socketNum, &byte, 1) == 1 && write(end->socketNum, &byte, 1) == 1) ++end->game->exchanges;
}

void ignoreReady(void*, int) {}

double nanosPerStep(size_t idleCount) {
    std::unique_ptr<BasicTaskScheduler> scheduler(BasicTaskScheduler::createNew());
    std::vector<int> idle;
    idle.reserve(idleCount);
    for (size_t i = 0; i < idleCount; ++i) {
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        // A shortfall here makes idle.size() differ from idleCount, so the result becomes -1
        // instead of a cost for fewer sockets than the label says.
        if (sock < 0) break;
        idle.push_back(sock);
        scheduler->setBackgroundHandling(sock, SOCKET_READABLE | SOCKET_EXCEPTION, ignoreReady, nullptr);
    }
    PingPong game;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, game.ends) != 0) return -1;
    PingPongEnd ends[2] = {{&game, game.ends[0]}, {&game, game.ends[1]}};
    for (PingPongEnd& end : ends) scheduler->turnOnBackgroundReadHandling(end.socketNum, answerPing, &end);
    // This single byte starts the game: it makes ends[1] readable, and the handlers keep it moving
    // from then on.
    if (write(game.ends[0], "p", 1) != 1) return -1;

    for (int i = 0; i < 1000; ++i) scheduler->SingleStep();  // warm-up
    auto start = Clock::now();
    for (int i = 0; i < kSteps; ++i) scheduler->SingleStep();
    double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();

    // The exchanges of the warm-up steps are in this count too.
    bool complete = idle.size() == idleCount && game.exchanges >= kSteps;
    for (int end : game.ends) {
        // Unregister before closing, as the system may give a closed descriptor's number to a new
        // socket.
        scheduler->disableBackgroundHandling(end);
        close(end);
    }
    for (int sock : idle) {
        scheduler->disableBackgroundHandling(sock);
        close(sock);
    }
    return complete ? elapsed / kSteps : -1;
}

void noTask(void*) {}

double nanosPerScheduleAndCancel(size_t pendingCount) {
    std::unique_ptr<BasicTaskScheduler> scheduler(BasicTaskScheduler::createNew());
    std::vector<TaskToken> pending;
    for (size_t i = 0; i < pendingCount; ++i) {
        // No step runs in this function, so these tasks stay queued and never fire.
        pending.push_back(scheduler->scheduleDelayedTask(int64_t(1000000 + i * 100), noTask, nullptr));
    }
    auto start = Clock::now();
    for (int i = 0; i < kTaskRounds; ++i) {
        // The delays cycle through 500000 to 1499000, so half precede the pending tasks' delays
        // and half fall among them: i % 1000 = 750 gives 1250000, the delay of pending task 2500.
        TaskToken token =
            scheduler->scheduleDelayedTask(int64_t(500000 + (i % 1000) * 1000), noTask, nullptr);
        // Cancelling at once keeps the queue at pendingCount tasks for every round.
        scheduler->unscheduleDelayedTask(token);
    }
    double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    for (TaskToken& token : pending) scheduler->unscheduleDelayedTask(token);
    return elapsed / kTaskRounds;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answerHelp(argc, argv, kUsage);
    if (argc > 1) bench::failUsage(kUsage, std::string("unknown option ") + argv[1]);
    size_t limit = raiseDescriptorLimit();
    std::printf("descriptor limit %zu\n\n", limit);
    std::printf("%-44s %12s\n", "case", "ns per op");
    for (size_t idle : {size_t(0), size_t(1000), size_t(10000)}) {
        char label[64];
        std::snprintf(label, sizeof label, "SingleStep, ping-pong + %zu idle sockets", idle);
        // The 64 spare descriptors cover the socket pair and whatever else is open. With a limit
        // of 1024, the case of 1000 needs 1064 and is reported as not run.
        if (idle + 64 > limit) {
            std::printf("%-44s %12s\n", label, "fd limit");
            continue;
        }
        double cost = nanosPerStep(idle);
        if (cost < 0) {
            std::printf("%-44s %12s\n", label, "failed");
        } else {
            std::printf("%-44s %12.0f\n", label, cost);
        }
    }
    for (size_t pending : {size_t(0), size_t(10000)}) {
        char label[64];
        std::snprintf(label, sizeof label, "schedule + unschedule, %zu pending", pending);
        std::printf("%-44s %12.1f\n", label, nanosPerScheduleAndCancel(pending));
    }
    return 0;
}
