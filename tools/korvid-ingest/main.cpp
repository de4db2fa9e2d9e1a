// korvid-ingest: runs the ingest server until Ctrl-C or SIGTERM and shows what publishers send.
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "SessionTable.hh"
#include "korvid/ingest.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
std::mutex outputMutex;
SessionTable sessions;

void onStopSignal(int) {
    stopRequested = 1;
}

// Lines come from the server's loop thread and from the main thread; each is written whole.
void printLine(const char* format, ...) {
    std::lock_guard<std::mutex> lock(outputMutex);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void KORVID_CALL onLogLine(const char* line) {
    printLine("%s", line);
}

void KORVID_CALL onSessionStart(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) {
    sessions.started(sessionId, videoCodec, audioCodec);
    char videoFallback[20], audioFallback[20];
    printLine("session %08X started: video=%s audio=%s", unsigned(sessionId),
              codecName(videoCodec, videoFallback), codecName(audioCodec, audioFallback));
}

void KORVID_CALL onFrame(uint32_t sessionId, uint32_t, const uint8_t*, uint32_t, uint32_t) {
    sessions.frameReceived(sessionId);
}

void KORVID_CALL onSessionEnd(uint32_t sessionId) {
    const SessionRecord record = sessions.ended(sessionId);
    printLine("session %08X ended: %llu frames", unsigned(sessionId),
              static_cast<unsigned long long>(record.frames));
}

void printUsage(std::FILE* to) {
    std::fputs(
        "usage: korvid-ingest [--help]\n"
        "Runs the RTSP ingest server on port 8554 (or the next free one) until Ctrl-C or SIGTERM,\n"
        "printing its URL, its log lines and the start and end of every publishing session.\n"
        "  --help  show this text\n",
        to);
}

enum class ParseResult { Run, Help, Invalid };

ParseResult parseArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return ParseResult::Help;
        std::fprintf(stderr, "korvid-ingest: unknown option '%s'\n", argv[i]);
        return ParseResult::Invalid;
    }
    return ParseResult::Run;
}

void waitForStopSignal() {
    while (stopRequested == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
    switch (parseArguments(argc, argv)) {
        case ParseResult::Help:
            printUsage(stdout);
            return 0;
        case ParseResult::Invalid:
            printUsage(stderr);
            return 2;
        case ParseResult::Run:
            break;
    }
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    setLogCallback(onLogLine);
    setSessionCallback(onSessionStart, onFrame, onSessionEnd);
    const char* url = startRTSPServer();
    if (url == nullptr) {
        std::fputs("korvid-ingest: could not start the RTSP server (no usable port from 8554)\n", stderr);
        return 1;
    }
    printLine("korvid-ingest: listening on %s", url);
    waitForStopSignal();
    // Stopping reports the end of every live session before it returns.
    stopRTSPServer();
    printLine("korvid-ingest: stopped");
    return 0;
}
