// CPU time and placement of single threads: the benchmarks charge one thread's work and keep the
// measured thread apart from the load generators on machines with cores to spare.
#pragma once

#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// User plus system CPU time of the calling thread.
inline int64_t callingThreadCpuNs() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    auto nanos = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_usec) * 1000; };
    return nanos(usage.ru_utime) + nanos(usage.ru_stime);
}

struct ThreadUsage {
    double cpuSeconds = 0;             // utime + stime
    uint64_t voluntarySwitches = 0;    // one per sleep in the readiness wait
    uint64_t involuntarySwitches = 0;  // preemptions by other threads of the machine
};

// The usage of any thread of this process, from /proc (clock ticks: a window of seconds is needed).
inline ThreadUsage readThreadUsage(int tid) {
    ThreadUsage usage;
    const std::string base = "/proc/self/task/" + std::to_string(tid);
    if (FILE* file = std::fopen((base + "/stat").c_str(), "r")) {
        char line[1024] = {};
        const size_t n = std::fread(line, 1, sizeof line - 1, file);
        std::fclose(file);
        line[n] = 0;
        unsigned long utime = 0, stime = 0;
        if (const char* afterName = std::strrchr(line, ')')) {
            std::sscanf(afterName + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        }
        usage.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    if (FILE* file = std::fopen((base + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, file)) {
            unsigned long long value;
            if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &value) == 1) {
                usage.voluntarySwitches = value;
            } else if (std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &value) == 1) {
                usage.involuntarySwitches = value;
            }
        }
        std::fclose(file);
    }
    return usage;
}

// The cores this process may run on, in ascending order.
inline std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// Binds a thread (0: the calling one) to the given cores; an empty list leaves it where it is.
inline void pinThread(pid_t tid, const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    sched_setaffinity(tid, sizeof set, &set);
}

// The measured thread gets the first allowed core and the others share the rest; with fewer than
// two cores nothing is pinned.
struct CoreSplit {
    std::vector<int> measured;
    std::vector<int> others;
};

inline CoreSplit splitCores() {
    const std::vector<int> cpus = allowedCpus();
    if (cpus.size() < 2) return {};
    return {{cpus.front()}, std::vector<int>(cpus.begin() + 1, cpus.end())};
}

// Starts "perf record" of one thread for the given time; answers its process id, or -1. The
// cpu-clock event works also where the machine has no hardware counters (virtual machines).
inline pid_t startThreadProfiler(const std::string& output, int tid, double seconds) {
    const std::string tidText = std::to_string(tid);
    const std::string duration = std::to_string(seconds);
    const char* argv[] = {
        "perf", "record",       "-q", "-e",    "cpu-clock",      "-F",   "1999", "-t", tidText.c_str(),
        "-o",   output.c_str(), "--", "sleep", duration.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "perf", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    return pid;
}

}  // namespace bench
