// korvid-ingest: runs the ingest server until Ctrl-C or SIGTERM, shows what publishers send and,
// with --record, writes every track to a file.
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DescriptorLimit.hh"
#include "Recorder.hh"
#include "SessionTable.hh"
#include "StatusPrinter.hh"
#include "TickClock.hh"
#include "korvid/ingest.h"

namespace {

// A signal handler may portably write to an object of this type; the main loop polls it.
volatile std::sig_atomic_t stopRequested = 0;
// Declared before recorder and so destroyed after it: the recorder's destructor may still print
// through this mutex.
std::mutex outputMutex;
// Shared by the server's callbacks, which fill it, and the status printer on the main thread; the
// table does its own locking.
SessionTable sessions;
// Set before the server starts and reset only after it has stopped, so the callbacks may read it.
std::unique_ptr<Recorder> recorder;

// Sets the flag and leaves the rest to the main loop, since locking a mutex or calling stdio is
// not allowed in a signal handler.
void onStopSignal(int) {
    stopRequested = 1;
}

// Lines come from the server's loop thread and from the main thread; each is written whole.
void printLine(const char* format, ...) {
    // Held until after the flush, so that text and newline of one line stay together. A thread
    // that has this lock must not call printLine again.
    std::lock_guard<std::mutex> lock(outputMutex);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fputc('\n', stdout);
    // Shows the line at once even when stdout is a pipe or a file, which stdio would otherwise
    // buffer in full.
    std::fflush(stdout);
}

// Gives Recorder and StatusPrinter the plain function pointer they take as LineSink, which the
// variadic printLine does not fit. The "%s" keeps a percent sign in a path or message from being
// read as a conversion.
void printText(const char* line) {
    printLine("%s", line);
}

// The loss counters are fed from the log text: each line is printed, and one that parses as a loss
// line also updates the session table. Other lines leave the table alone.
void KORVID_CALL onLogLine(const char* line) {
    printLine("%s", line);
    LossReport losses;
    if (parseLossReport(line, losses)) sessions.lossesReported(losses);
}

void KORVID_CALL onSessionStart(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) {
    sessions.started(sessionId, videoCodec, audioCodec);
    // One buffer per name: with both codecs unknown, a shared one would show the second number
    // twice.
    char videoFallback[20], audioFallback[20];
    printLine("session %08X started: video=%s audio=%s", unsigned(sessionId),
              codecName(videoCodec, videoFallback), codecName(audioCodec, audioFallback));
}

// Runs on the server's loop thread for every frame: counting and a buffered write, nothing more.
void KORVID_CALL onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* data, uint32_t size,
                         uint32_t timestampMs) {
    // The wrapped difference read as signed, so that a timestamp just behind the tick is negative.
    const int32_t timestampLagMs = int32_t(timestampMs - tickClockMs());
    // Counted whether or not recording is on, so the status lines work without --record; recorder
    // is null then.
    sessions.frameReceived(sessionId, codec, size, timestampLagMs);
    if (recorder) recorder->frameReceived(sessionId, codec, data, size, timestampMs);
}

void KORVID_CALL onSessionEnd(uint32_t sessionId) {
    // Taken out of the table first, so the next status snapshot no longer has the session. An
    // unknown id yields an empty record and prints 0 frames.
    const SessionRecord record = sessions.ended(sessionId);
    printLine("session %08X ended: %llu frames", unsigned(sessionId),
              static_cast<unsigned long long>(record.frames()));
    // Comes after the line above, so the recorder's summaries of the files follow the end of the
    // session in the output.
    if (recorder) recorder->sessionEnded(sessionId);
}

// The caller picks the stream: stdout when help was asked for, stderr after a bad argument, which
// keeps piped output free of it.
void printUsage(std::FILE* to) {
    std::fputs(
        "usage: korvid-ingest [--record DIR] [--help] [--version]\n"
        "\n"
        "Runs the RTSP ingest server on port 8554 (or the next free one of the 500 from there) until\n"
        "Ctrl-C or SIGTERM. Prints the server's URL, its log lines, the start and end of every\n"
        "publishing session and, while a session's frames arrive, one status line per second:\n"
        "\n"
        "  session 1A2B3C4D: video H264 30.0 fps 2051 kbit/s, audio AAC 46.9 fps 131 kbit/s, ts-lag -12 ms\n"
        "\n"
        "A track that lost packets adds \"(lost N on the way, M at the socket)\": packets that never\n"
        "reached the server (its reception statistics, counted from the RTP sequence numbers), and\n"
        "packets the system dropped at the server's receive socket because they came faster than\n"
        "the server took them (Linux only).\n"
        "\n"
        "A frame is what the server hands over: one NAL unit for video (a picture may be several),\n"
        "one access unit for AAC. ts-lag stands in for the publisher clock offset, which the server\n"
        "does not pass to hosts: the latest frame's timestamp minus the local tick clock at its\n"
        "arrival, in signed milliseconds. While the timestamps sit on the local clock it is small and\n"
        "negative (the time the frame took to arrive); a large value shows a publisher clock that is\n"
        "off and not (yet) corrected, a jump the server applying a newly measured offset. Tracks are\n"
        "told apart by codec: two tracks of one codec in one session are counted (and recorded)\n"
        "together.\n"
        "\n"
        "  --record DIR  write every track of every session to its own file in DIR (created when\n"
        "                missing; existing files of the same name are replaced):\n"
        "                  <SESSIONID>-video.h264, <SESSIONID>-video.h265  Annex-B elementary\n"
        "                    streams: a 00 00 00 01 start code before each NAL unit, parameter sets\n"
        "                    from the SDP first when the publisher announced them there;\n"
        "                  <SESSIONID>-audio.aac  ADTS. The server passes on no AAC configuration,\n"
        "                    so the tool assumes AAC-LC, infers the sampling rate from the spacing of\n"
        "                    the first 8 access units' timestamps (1024 samples each, snapped to the\n"
        "                    nearest of 96000..8000 Hz; 48000 Hz when the timestamps give no answer)\n"
        "                    and the channels from the first syntax element of an access unit (single\n"
        "                    channel element: mono, channel pair: stereo, program config: as it says;\n"
        "                    stereo otherwise). Multichannel layouts beyond stereo are not detected.\n"
        "                Files are opened at a track's first frame and flushed and closed when the\n"
        "                session ends and at exit.\n"
        "  --help        show this text\n"
        "  --version     print the version and exit\n",
        to);
}

// Run lets main go on to start the server. Help and Version end the program with status 0, Invalid
// with 2.
enum class ParseResult { Run, Help, Version, Invalid };

// Reads from left to right and stops at the first argument that settles the outcome: "--help
// --foo" shows the help, "--foo --help" is invalid. With --record given twice, the later directory
// wins. On Invalid the reason has already gone to stderr.
ParseResult parseArguments(int argc, char** argv, std::string& recordDirectory) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return ParseResult::Help;
        if (std::strcmp(argv[i], "--version") == 0) return ParseResult::Version;
        if (std::strcmp(argv[i], "--record") == 0) {
            // The end of the list is tested first, because argv[argc] is a null pointer. An empty
            // name is refused here since main takes an empty recordDirectory to mean that nothing
            // is recorded.
            if (i + 1 == argc || argv[i + 1][0] == '\0') {
                std::fputs("korvid-ingest: --record needs a directory\n", stderr);
                return ParseResult::Invalid;
            }
            // Steps over the directory too, so that the loop does not take it for an option.
            recordDirectory = argv[++i];
            continue;
        }
        std::fprintf(stderr, "korvid-ingest: unknown option '%s'\n", argv[i]);
        return ParseResult::Invalid;
    }
    return ParseResult::Run;
}

// Blocks the main thread until the handler has set the flag. The status printer lives as long as
// this loop, so no status line appears once the server is being stopped.
void runUntilStopSignal() {
    StatusPrinter status(sessions, printText);
    while (stopRequested == 0) {
        status.poll(std::chrono::steady_clock::now());
        // The pause bounds two delays: a stop request is noticed after about 50 ms at most, and a
        // status line comes about that much late at most. The rates do not suffer, as poll()
        // divides by the time that really passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string recordDirectory;
    switch (parseArguments(argc, argv, recordDirectory)) {
        case ParseResult::Help:
            printUsage(stdout);
            return 0;
        case ParseResult::Version:
            std::printf("korvid-ingest %d.%d.%d\n", KORVID_INGEST_VERSION_MAJOR, KORVID_INGEST_VERSION_MINOR,
                        KORVID_INGEST_VERSION_PATCH);
            return 0;
        case ParseResult::Invalid:
            printUsage(stderr);
            return 2;
        case ParseResult::Run:
            break;
    }
    // Done before the server starts, so that a bad directory ends the program with status 1 before
    // any publisher can connect.
    if (!recordDirectory.empty()) {
        std::string error;
        recorder = Recorder::createNew(recordDirectory, printText, error);
        if (!recorder) {
            std::fprintf(stderr, "korvid-ingest: cannot record to '%s': %s\n", recordDirectory.c_str(),
                         error.c_str());
            return 1;
        }
    }
    // Installed before the server starts: a signal that arrives during startup stays in the flag,
    // and the main loop then ends before its first round.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    // The server logs the limit in force when it starts.
    if (!raiseDescriptorLimit()) std::fputs("korvid-ingest: could not raise the descriptor limit\n", stderr);
    // Both callbacks are set before the start, so that log lines and sessions from the very
    // beginning reach the tool.
    setLogCallback(onLogLine);
    setSessionCallback(onSessionStart, onFrame, onSessionEnd);
    // Null means that the server did not start. Returning here skips stopRTSPServer, and the
    // recorder is destroyed with the other globals at exit.
    const char* url = startRTSPServer();
    if (url == nullptr) {
        std::fputs("korvid-ingest: could not start the RTSP server (no usable port from 8554)\n", stderr);
        return 1;
    }
    printLine("korvid-ingest: listening on %s", url);
    if (recorder) printLine("korvid-ingest: recording to %s", recordDirectory.c_str());
    runUntilStopSignal();
    // Stopping reports the end of every live session, which closes its files, before it returns.
    stopRTSPServer();
    // Closes whatever the session ends left open. It comes after the stop, so that no frame can
    // open a file again, and before the last line, so that any summaries precede it.
    if (recorder) recorder->closeAll();
    printLine("korvid-ingest: stopped");
    return 0;
}
