// The publishing sessions the tool has been told about, with what it counts for each. Filled on
// the server's loop thread, safe to read from any other.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

struct TrackCounters {
    uint64_t frames = 0;
    uint64_t bytes = 0;
    // As the server's last loss line for the track said: packets lost before they reached the
    // server, and packets the system dropped at its receive socket.
    uint64_t lostOnTheWay = 0;
    uint64_t droppedAtSocket = 0;
};

// The server's loss line of a track: "I/RTSP: session 1A2B3C4D video: 12 packets lost on the way,
// 3 dropped at the socket".
struct LossReport {
    uint32_t sessionId = 0;
    bool audio = false;
    uint64_t lostOnTheWay = 0;
    uint64_t droppedAtSocket = 0;
};
// True when line is a loss line, read into report.
bool parseLossReport(const char* line, LossReport& report);

// Tracks are told apart by codec, the only thing a frame says about its track.
constexpr uint32_t kCodecSlots = 4;

struct SessionRecord {
    uint32_t videoCodec = 0;
    uint32_t audioCodec = 0;
    // Indexed by codec; codec numbers the tool does not know count in slot 0.
    TrackCounters tracks[kCodecSlots];
    // The latest frame's timestamp minus the local tick clock at its arrival.
    int32_t timestampLagMs = 0;

    uint64_t frames() const;
};

class SessionTable {
public:
    void started(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec);
    // Frames of a session the tool never saw start are counted under a fresh record.
    void frameReceived(uint32_t sessionId, uint32_t codec, uint32_t size, int32_t timestampLagMs);
    // Takes the counts into the session's video or audio track; a session the tool does not know
    // is left alone.
    void lossesReported(const LossReport& report);
    // Removes the session and answers what it had; an unknown session answers an empty record.
    SessionRecord ended(uint32_t sessionId);
    // Replaces the contents of out with every live session, by ascending id.
    void snapshot(std::vector<std::pair<uint32_t, SessionRecord>>& out) const;

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, SessionRecord> sessions_;
};

// The counter slot of a codec.
uint32_t codecSlot(uint32_t codec);

// "H264", "H265", "AAC", "none" or "codec N".
const char* codecName(uint32_t codec, char (&fallback)[20]);
