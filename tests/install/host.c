/*
 * Registers log and session callbacks, starts the RTSP server, prints the URL to publish to and
 * runs until standard input yields a character.
 */
#include <stdio.h>
#include <korvid/ingest.h>

static void onStart(uint32_t id, uint32_t video, uint32_t audio) {
    printf("session %08X: video codec %u, audio codec %u\n", id, video, audio);
}
static void onFrame(uint32_t id, uint32_t codec, const uint8_t* data, uint32_t size, uint32_t ms) {
    /* data is valid only during this call: copy what you keep */
}
static void onEnd(uint32_t id) { printf("session %08X ended\n", id); }
static void onLog(const char* line) { fprintf(stderr, "%s\n", line); }

int main(void) {
    setLogCallback(onLog);
    setSessionCallback(onStart, onFrame, onEnd);
    const char* url = startRTSPServer();
    if (!url) return 1;
    printf("publish to %sNAME\n", url);
    /* Blocks main while sessions report through the callbacks; end of input also returns, so an
       empty stdin stops the server at once. */
    getchar();
    stopRTSPServer();
    return 0;
}
