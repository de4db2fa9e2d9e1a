// The publishing sessions the tool has been told about, with what it counts for each. Filled on
// the server's loop thread, safe to read from any other.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

struct SessionRecord {
    uint32_t videoCodec = 0;
    uint32_t audioCodec = 0;
    uint64_t frames = 0;
};

class SessionTable {
public:
    void started(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec);
    // Frames of a session the tool never saw start are counted under a fresh record.
    void frameReceived(uint32_t sessionId);
    // Removes the session and answers what it had; an unknown session answers an empty record.
    SessionRecord ended(uint32_t sessionId);

private:
    std::mutex mutex_;
    std::map<uint32_t, SessionRecord> sessions_;
};

// "H264", "H265", "AAC", "none" or "codec N".
const char* codecName(uint32_t codec, char (&fallback)[20]);
