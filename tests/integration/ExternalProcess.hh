// A program run as a child process by an end-to-end test (a publisher, the host tool, ffprobe). Its
// standard output and error go to anonymous memory files that the test reads at any time; every wait
// has a deadline; only the one child it started is ever signalled, by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvid::test {

class ExternalProcess {
public:
    ExternalProcess() = default;
    // Stops the child if it still runs.
    ~ExternalProcess();
    ExternalProcess(const ExternalProcess&) = delete;
    ExternalProcess& operator=(const ExternalProcess&) = delete;

    // The full path of program: itself when it names a path, else the first executable match on
    // PATH; empty when there is none.
    static std::string findProgram(const std::string& program);
    // The directory of the running test binary, where the build also puts the project's tools.
    static std::string buildDirectory();

    // Starts arguments[0] (a path) with arguments[1..], the current environment plus extraEnvironment
    // ("NAME=value", overriding a variable of the same name) and standard input from /dev/null.
    // False when it could not be started (the reason is in errors()).
    bool start(const std::vector<std::string>& arguments,
               const std::vector<std::string>& extraEnvironment = {});

    // True while the child runs; reaps it once it has ended.
    bool running();
    // Waits for the child to end; false when the deadline passed first (it still runs).
    bool waitForExit(std::chrono::milliseconds deadline);
    // Waits until the standard output holds text; false at the deadline or when the child ended first.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds deadline);
    // Sends signal to the child while it runs (SIGSTOP and SIGCONT hold it up and let it go on).
    void signal(int signal);
    // Sends signal, waits up to grace for the end, then kills the child.
    void stop(int signal, std::chrono::milliseconds grace);

    // After the end: whether the child exited by itself with status 0.
    bool succeeded() const { return finished_ && exitedNormally_ && exitCode_ == 0; }
    std::string output() const;
    std::string errors() const;
    // The command line, how it ended and the tail of its standard error, for failure messages.
    std::string describe() const;

private:
    void reap(int status);

    pid_t pid_ = -1;
    int outputFd_ = -1;
    int errorFd_ = -1;
    bool finished_ = false;
    bool exitedNormally_ = false;
    int exitCode_ = -1;
    int termSignal_ = 0;
    std::string commandLine_;
    std::string startError_;
};

// The port of the host tool's "korvid-ingest: listening on rtsp://ADDRESS:PORT/" line; 0 without it.
int listeningPort(const std::string& toolOutput);

// The file in directory whose name ends in suffix (a recording of korvid-ingest --record); empty
// when there is none.
std::string findRecording(const std::string& directory, const std::string& suffix);

}  // namespace korvid::test
