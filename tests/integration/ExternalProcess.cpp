/*
 * Runs one child with posix_spawn and follows it by polling, with its output captured in memory
 * files. start() connects those files to the child's descriptors 1 and 2 and keeps its own
 * descriptors, so output() and errors() can read them during the run and after it. running() asks
 * waitpid without blocking and hands an ended child to reap(), which stores the result and clears
 * pid_. The waits, signal() and stop() go through running(), so a child already collected is never
 * signalled. The free functions at the end interpret what the recorder printed and stored.
 */
#include "ExternalProcess.hh"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace korvid::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{10};

// The child's descriptor is a duplicate of this one and shares its file offset. pread with an
// offset of its own leaves that untouched; a plain read or lseek would move the place where the
// child writes next.
std::string readWhole(int fd) {
    std::string text;
    if (fd < 0) return text;
    char chunk[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, offset);
        // Zero is the end of what has been written so far, not necessarily the end of the output.
        // An error also ends the loop and keeps the text already read.
        if (got <= 0) break;
        text.append(chunk, size_t(got));
        offset += got;
    }
    return text;
}

bool isExecutable(const std::string& path) {
    struct stat info {};
    // Directories usually pass the X_OK test too, so the regular file check is what keeps them
    // out.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string variableName(const std::string& entry) {
    // "PATH=/bin" gives "PATH". Without an equals sign find returns npos and the whole entry is
    // the name.
    return entry.substr(0, entry.find('='));
}

// This process's environment with the extra entries replacing or adding variables.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        bool replaced = false;
        for (const std::string& added : extra)
            replaced = replaced || variableName(added) == variableName(text);
        // An overridden variable is left out here rather than followed by a second entry, because
        // getenv would normally return the first of two.
        if (!replaced) merged.push_back(text);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

// The pointers lead into the strings of texts, so that vector must outlive them and stay unchanged
// until the spawn is done. The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

ExternalProcess::~ExternalProcess() {
    // A child left running is killed at once and collected, so a test that returns early leaves
    // neither a process nor a zombie behind.
    if (running()) stop(SIGKILL, std::chrono::milliseconds(2000));
    closeFd(outputFd_);
    closeFd(errorFd_);
}

std::string ExternalProcess::findProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return isExecutable(program) ? program : std::string();
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t begin = 0;
    // For "/usr/bin:/bin" the parts begin at 0 and 9, then begin becomes 14, past the size of 13,
    // and the loop ends.
    while (begin <= directories.size()) {
        size_t end = directories.find(':', begin);
        if (end == std::string::npos) end = directories.size();
        const std::string candidate = directories.substr(begin, end - begin) + "/" + program;
        // An empty part of PATH is skipped, although a shell would take it as the current
        // directory.
        if (end > begin && isExecutable(candidate)) return candidate;
        begin = end + 1;
    }
    return std::string();
}

std::string ExternalProcess::buildDirectory() {
    char path[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    const std::string self(path, size_t(length));
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

bool ExternalProcess::start(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& extraEnvironment) {
    // Starting again while a child is held would overwrite its pid, and it could then be neither
    // stopped nor collected.
    if (pid_ > 0 || arguments.empty()) return false;
    commandLine_.clear();
    for (const std::string& argument : arguments)
        commandLine_ += (commandLine_.empty() ? "" : " ") + argument;
    // Close-on-exec keeps these descriptors themselves out of the child. The copies that dup2
    // makes as 1 and 2 don't inherit the flag and stay open.
    outputFd_ = memfd_create("child-stdout", MFD_CLOEXEC);
    errorFd_ = memfd_create("child-stderr", MFD_CLOEXEC);
    if (outputFd_ < 0 || errorFd_ < 0) {
        startError_ = std::string("memfd_create: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, outputFd_, 1);
    posix_spawn_file_actions_adddup2(&files, errorFd_, 2);
    // The test process may ignore or block signals (SIGPIPE for its sockets); the child starts clean.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    // Blocked and ignored signals both survive exec, so the mask is emptied and the four signals
    // return to their default action; otherwise a SIGTERM from stop() might have no effect.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argumentTexts = arguments;
    std::vector<std::string> environmentTexts = mergedEnvironment(extraEnvironment);
    std::vector<char*> argv = pointersTo(argumentTexts);
    std::vector<char*> envp = pointersTo(environmentTexts);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, and it doesn't search PATH,
    // so the first argument has to be a path such as findProgram() returns.
    const int failure = posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (failure != 0) {
        startError_ = "cannot start " + arguments[0] + ": " + std::strerror(failure);
        return false;
    }
    pid_ = pid;
    finished_ = false;
    return true;
}

void ExternalProcess::reap(int status) {
    finished_ = true;
    pid_ = -1;
    exitedNormally_ = WIFEXITED(status);
    // The exit code is defined only for a normal exit; -1 stands for an end by signal.
    exitCode_ = exitedNormally_ ? WEXITSTATUS(status) : -1;
    termSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

bool ExternalProcess::running() {
    // This guard matters: waitpid with -1 would collect any child of the test process.
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        reap(status);
        return false;
    }
    // Zero means still running. An error counts as not running but leaves finished_ false, so
    // succeeded() stays false.
    return done == 0;
}

bool ExternalProcess::waitForExit(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (running()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool ExternalProcess::waitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
        // The whole output is searched at each poll, so text that arrived in several writes is
        // still found.
        if (output().find(text) != std::string::npos) return true;
        // Output written just before the end still counts.
        if (!running()) return output().find(text) != std::string::npos;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

void ExternalProcess::signal(int signal) {
    // A child that ends right after the check stays a zombie until it is collected, so its pid
    // can't have passed to another process.
    if (running()) kill(pid_, signal);
}

void ExternalProcess::stop(int signal, std::chrono::milliseconds grace) {
    if (!running()) return;
    kill(pid_, signal);
    if (waitForExit(grace)) return;
    kill(pid_, SIGKILL);
    // SIGKILL can't be caught or ignored, so this wait may block without a deadline.
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) reap(status);
}

std::string ExternalProcess::output() const {
    return readWhole(outputFd_);
}

std::string ExternalProcess::errors() const {
    return startError_.empty() ? readWhole(errorFd_) : startError_;
}

std::string ExternalProcess::describe() const {
    std::string text = "command: " + commandLine_ + "\n";
    if (!finished_) {
        text += "state: running or not started\n";
    } else if (exitedNormally_) {
        text += "exit status: " + std::to_string(exitCode_) + "\n";
    } else {
        text += "killed by signal " + std::to_string(termSignal_) + "\n";
    }
    const std::string errorText = errors();
    constexpr size_t kTail = 3000;
    text += "stderr (tail):\n" +
            (errorText.size() > kTail ? errorText.substr(errorText.size() - kTail) : errorText);
    return text;
}

int listeningPort(const std::string& toolOutput) {
    const std::string mark = "listening on rtsp://";
    const size_t at = toolOutput.find(mark);
    if (at == std::string::npos) return 0;
    const size_t slash = toolOutput.find('/', at + mark.size());
    const size_t colon = toolOutput.rfind(':', slash);
    if (slash == std::string::npos || colon == std::string::npos || colon < at) return 0;
    return std::atoi(toolOutput.c_str() + colon + 1);
}

std::string findRecording(const std::string& directory, const std::string& suffix) {
    std::error_code error;
    // With the error code a missing directory gives an empty loop instead of an exception. The
    // order of entries is unspecified, so the suffix should match one file only.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return entry.path().string();
    }
    return std::string();
}

}  // namespace korvid::test
