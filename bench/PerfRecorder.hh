// "perf record" with call graphs of one thread of this process, for a number of seconds, in a
// process of its own.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace bench {

class PerfRecorder {
public:
    PerfRecorder() = default;
    PerfRecorder(const PerfRecorder&) = delete;
    PerfRecorder& operator=(const PerfRecorder&) = delete;
    ~PerfRecorder() { wait(); }

    // False when perf could not be started.
    bool start(const std::string& output, int tid, unsigned seconds, unsigned frequency = 1999) {
        std::vector<std::string> words = {"perf",
                                          "record",
                                          "-q",
                                          "-F",
                                          std::to_string(frequency),
                                          "--call-graph",
                                          "dwarf,16384",
                                          "-t",
                                          std::to_string(tid),
                                          "-o",
                                          output,
                                          "--",
                                          "sleep",
                                          std::to_string(seconds)};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "perf", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        return pid_ > 0;
    }

    // Until perf has written its file.
    void wait() {
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace bench
