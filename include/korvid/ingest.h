/* korvid-ingest: RTSP ingest server library, public C interface.
 *
 * A host installs its callbacks, starts the server, receives one call per session start, one per
 * received frame and one per session end, and stops the server. Every callback runs on the
 * server's own event-loop thread, synchronously: a slow callback delays all network input. */
#ifndef KORVID_INGEST_H
#define KORVID_INGEST_H

#include <stdint.h>

/* The library's version; the build checks that it is the project's. */
#define KORVID_INGEST_VERSION_MAJOR 0
#define KORVID_INGEST_VERSION_MINOR 1
#define KORVID_INGEST_VERSION_PATCH 0

/* KORVID_INGEST_BUILDING is defined only while the library itself is compiled: it exports the
 * functions, and a host that includes the header imports them from the DLL. */
#if defined(_WIN32)
#if defined(KORVID_INGEST_BUILDING)
#define KORVID_API __declspec(dllexport)
#else
#define KORVID_API __declspec(dllimport)
#endif
#define KORVID_CALL __cdecl
#else
#define KORVID_API __attribute__((visibility("default")))
#define KORVID_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codec of a track, decided by the encoding name of its SDP media description. */
enum CodecType {
    CODEC_NONE = 0,
    CODEC_H264 = 1,
    CODEC_H265 = 2,
    CODEC_MPEG4_GENERIC = 3 /* AAC */
};

/* A publisher announced a session. videoCodec is 1 (H.264) or 2 (H.265); audioCodec is 3 (AAC)
 * or 0 when the session has no AAC track. */
typedef void(KORVID_CALL* SessionStartCallback)(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec);

/* One complete frame of one track: an H.264/H.265 NAL unit without start code, or one AAC access
 * unit. The bytes are valid only during the call. timestampMs is on the system tick clock
 * (milliseconds since boot, wrapping at 2^32), corrected by the measured publisher clock offset. */
typedef void(KORVID_CALL* FrameCallback)(uint32_t sessionId, uint32_t codec, const uint8_t* data,
                                         uint32_t size, uint32_t timestampMs);

/* The session has ended (TEARDOWN, time-out, lost connection or server stop). */
typedef void(KORVID_CALL* SessionEndCallback)(uint32_t sessionId);

/* One log line, "I/RTSP: message". The text is valid only during the call. */
typedef void(KORVID_CALL* LogCallback)(const char* line);

/* Installs (or, with NULL, removes) the log callback. Takes effect at the next log line. */
KORVID_API void KORVID_CALL setLogCallback(LogCallback callback);

/* Installs the three session callbacks; any may be NULL. Each is read afresh at every event. */
KORVID_API void KORVID_CALL setSessionCallback(SessionStartCallback onStart, FrameCallback onFrame,
                                               SessionEndCallback onEnd);

/* Starts the server on TCP port 8554 or the first free one of the 500 ports from there, and returns
 * its URL prefix ("rtsp://ADDRESS:PORT/"), valid for the life of the process. NULL when no port
 * could be used or a server is already running. Never call from inside a callback. */
KORVID_API const char* KORVID_CALL startRTSPServer(void);

/* Stops the server; every live session's end is reported first. Does nothing without a server.
 * Never call from inside a callback. */
KORVID_API void KORVID_CALL stopRTSPServer(void);

#ifdef __cplusplus
}
#endif

#endif
