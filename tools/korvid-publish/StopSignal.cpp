#include "StopSignal.hh"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace publish {

namespace {

int pipeEnds[2] = {-1, -1};
volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
    stopRequested = 1;
    const char byte = 1;
    // The pipe is non-blocking: once it holds a byte, further stops need not add one.
    [[maybe_unused]] const ssize_t written = write(pipeEnds[1], &byte, 1);
}

}  // namespace

bool StopSignal::install() {
    if (pipe(pipeEnds) != 0) return false;
    for (int end : pipeEnds) fcntl(end, F_SETFL, fcntl(end, F_GETFL, 0) | O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

int StopSignal::fd() {
    return pipeEnds[0];
}

bool StopSignal::requested() {
    return stopRequested != 0;
}

}  // namespace publish
