/* ordinal_host: a Windows host that loads korvid_ingest.dll at run time and reaches the four
 * exports by ordinal only, as hosts that import by ordinal do.
 *
 *   ordinal_host.exe [SECONDS [SESSIONS]]
 *
 * Loads korvid_ingest.dll (from the program's folder or the search path), checks that ordinals
 * 1 to 4 are setLogCallback, setSessionCallback, startRTSPServer and stopRTSPServer (each ordinal
 * must resolve to the same address as the name), starts the server and runs until SECONDS seconds
 * have passed (default 30) or SESSIONS sessions have ended (default 0: no limit), then stops it.
 *
 * Standard output, one line each, ended by a bare LF (not CR LF, so that a test script on the other
 * side of Wine can take the URL as it stands), flushed at once:
 *   url: rtsp://ADDRESS:PORT/
 *   session 1A2B3C4D started: video=1 audio=3
 *   session 1A2B3C4D ended
 *   frames: video=N audio=N bytes=N          (last line, after the server has stopped)
 * Log lines of the library go to standard error.
 *
 * Exit status: 0 after a run, 1 when the DLL or an ordinal is missing or wrong, 2 for bad
 * arguments, 3 when the server did not start. */
#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "korvid/ingest.h"

typedef void(KORVID_CALL* SetLogCallbackFunction)(LogCallback);
typedef void(KORVID_CALL* SetSessionCallbackFunction)(SessionStartCallback, FrameCallback,
                                                      SessionEndCallback);
typedef const char*(KORVID_CALL* StartFunction)(void);
typedef void(KORVID_CALL* StopFunction)(void);
typedef void (*AnyFunction)(void);

static volatile LONG64 videoFrames;
static volatile LONG64 audioFrames;
static volatile LONG64 frameBytes;
static volatile LONG endedSessions;
static CRITICAL_SECTION outputLock;

/* Lines come from the server's loop thread and from the main thread; each is written whole. */
static void printLine(FILE* stream, const char* format, ...) {
    va_list arguments;
    EnterCriticalSection(&outputLock);
    va_start(arguments, format);
    vfprintf(stream, format, arguments);
    va_end(arguments);
    fputc('\n', stream);
    fflush(stream);
    LeaveCriticalSection(&outputLock);
}

static void KORVID_CALL onLog(const char* line) {
    printLine(stderr, "%s", line);
}

static void KORVID_CALL onSessionStart(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) {
    printLine(stdout, "session %08X started: video=%u audio=%u", (unsigned)sessionId, (unsigned)videoCodec,
              (unsigned)audioCodec);
}

static void KORVID_CALL onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* data, uint32_t size,
                                uint32_t timestampMs) {
    (void)sessionId;
    (void)data;
    (void)timestampMs;
    if (codec == CODEC_MPEG4_GENERIC) {
        InterlockedIncrement64(&audioFrames);
    } else {
        InterlockedIncrement64(&videoFrames);
    }
    InterlockedAdd64(&frameBytes, (LONG64)size);
}

static void KORVID_CALL onSessionEnd(uint32_t sessionId) {
    printLine(stdout, "session %08X ended", (unsigned)sessionId);
    InterlockedIncrement(&endedSessions);
}

/* The export at ordinal, or NULL unless the export of that name is the same function. */
static AnyFunction exportAt(HMODULE library, WORD ordinal, const char* name) {
    FARPROC byOrdinal = GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
    FARPROC byName = GetProcAddress(library, name);
    if (byOrdinal == NULL || byOrdinal != byName) {
        printLine(stderr, "ordinal_host: ordinal %u is not %s", (unsigned)ordinal, name);
        return NULL;
    }
    return (AnyFunction)byOrdinal;
}

static int parseCount(const char* text, unsigned long* value) {
    char* end = NULL;
    *value = strtoul(text, &end, 10);
    return end != text && *end == '\0';
}

static void runUntilDone(unsigned long seconds, unsigned long sessions) {
    const ULONGLONG deadline = GetTickCount64() + (ULONGLONG)seconds * 1000u;
    while (GetTickCount64() < deadline) {
        if (sessions != 0 && (unsigned long)InterlockedCompareExchange(&endedSessions, 0, 0) >= sessions)
            return;
        Sleep(20);
    }
}

int main(int argc, char** argv) {
    unsigned long seconds = 30;
    unsigned long sessions = 0;
    if (argc > 3 || (argc > 1 && !parseCount(argv[1], &seconds)) ||
        (argc > 2 && !parseCount(argv[2], &sessions))) {
        fputs("usage: ordinal_host.exe [SECONDS [SESSIONS]]\n", stderr);
        return 2;
    }
    InitializeCriticalSection(&outputLock);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    HMODULE library = LoadLibraryA("korvid_ingest.dll");
    if (library == NULL) {
        printLine(stderr, "ordinal_host: cannot load korvid_ingest.dll (error %lu)", GetLastError());
        return 1;
    }
    SetLogCallbackFunction setLog = (SetLogCallbackFunction)exportAt(library, 1, "setLogCallback");
    SetSessionCallbackFunction setSession =
        (SetSessionCallbackFunction)exportAt(library, 2, "setSessionCallback");
    StartFunction start = (StartFunction)exportAt(library, 3, "startRTSPServer");
    StopFunction stop = (StopFunction)exportAt(library, 4, "stopRTSPServer");
    if (setLog == NULL || setSession == NULL || start == NULL || stop == NULL) return 1;

    setLog(onLog);
    setSession(onSessionStart, onFrame, onSessionEnd);
    const char* url = start();
    if (url == NULL) {
        printLine(stderr, "ordinal_host: startRTSPServer failed");
        return 3;
    }
    printLine(stdout, "url: %s", url);
    runUntilDone(seconds, sessions);
    /* Every live session's end is reported before stop returns. */
    stop();
    printLine(stdout, "frames: video=%lld audio=%lld bytes=%lld", (long long)videoFrames,
              (long long)audioFrames, (long long)frameBytes);
    return 0;
}
