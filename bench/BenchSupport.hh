// What every benchmark's command line and set-up needs: --help, usage errors, bounded number options,
// on/off switches, a monotonic clock, the loopback address, room for thousands of descriptors, and the
// first error of many threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace bench {

// --help or -h anywhere on the command line, checked before any option is parsed.
inline bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

// Asked for, the usage goes to standard output and the benchmark does nothing else.
inline void answerHelp(int argc, char** argv, const char* usage) {
    if (!asksForHelp(argc, argv)) return;
    std::fputs(usage, stdout);
    std::exit(0);
}

// A bad command line: the reason, when there is one, then the usage on standard error; exit 2.
[[noreturn]] inline void failUsage(const char* usage, const std::string& reason = "") {
    if (!reason.empty()) std::fprintf(stderr, "%s\n", reason.c_str());
    std::fputs(usage, stderr);
    std::exit(2);
}

// False unless text is all a number within [low, high].
inline bool parseLong(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

inline bool parseDouble(const char* text, double low, double high, double& out) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value >= low && value <= high)) return false;
    out = value;
    return true;
}

// "on" or "off".
inline bool parseSwitch(const char* text, bool& out) {
    if (std::strcmp(text, "on") != 0 && std::strcmp(text, "off") != 0) return false;
    out = std::strcmp(text, "on") == 0;
    return true;
}

inline int64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// 127.0.0.1:port, the only address the benchmarks talk to.
inline sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Thousands of sockets exceed the usual soft limit of 1024 descriptors.
inline void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The first error that any of a generator's threads met; later ones add nothing.
class FirstError {
public:
    void record(const std::string& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (text_.empty()) text_ = error;
    }
    bool any() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return !text_.empty();
    }
    // error receives it; true when there was none.
    bool none(std::string& error) const {
        std::lock_guard<std::mutex> lock(mutex_);
        error = text_;
        return text_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace bench
