// Records every track of every session to its own file in one directory: H.264 and H.265 as
// Annex-B streams, AAC as ADTS. Frames are written on the server's loop thread into large stdio
// buffers; a lock lets the main thread close what is left at exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "AdtsWriter.hh"
#include "AnnexBWriter.hh"
#include "SessionTable.hh"

class Recorder {
public:
    using LineSink = void (*)(const char* line);

    // Creates the directory when it is missing. Null, with the reason in error, when it cannot be
    // made or is not a directory.
    static std::unique_ptr<Recorder> createNew(const std::string& directory, LineSink print,
                                               std::string& error);
    ~Recorder();

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Appends the frame to its track's file, opening the file at the track's first frame. Frames of
    // a codec other than H.264, H.265 and AAC are not recorded. A track whose file could not be
    // opened or written is reported once and records nothing more.
    void frameReceived(uint32_t sessionId, uint32_t codec, const uint8_t* data, uint32_t size,
                       uint32_t timestampMs);
    // Completes, flushes and closes the session's files and reports what each holds.
    void sessionEnded(uint32_t sessionId);
    // Does the same for every session still open.
    void closeAll();

private:
    struct TrackFile {
        std::string path;
        std::FILE* file = nullptr;
        std::unique_ptr<char[]> buffer;
        std::optional<AnnexBWriter> annexB;
        std::optional<AdtsWriter> adts;
        uint64_t frames = 0;
        // Set when the file could not be opened or written.
        bool failed = false;
    };
    // Indexed by codec; slot 0 stays unused.
    struct SessionFiles {
        TrackFile tracks[kCodecSlots];
    };

    Recorder(std::string directory, LineSink print) : directory_(std::move(directory)), print_(print) {}

    bool open(TrackFile& track, uint32_t sessionId, uint32_t codec);
    bool writeFrame(TrackFile& track, const uint8_t* data, uint32_t size, uint32_t timestampMs);
    void close(TrackFile& track, uint32_t sessionId);
    void closeSession(uint32_t sessionId, SessionFiles& files);
    void report(uint32_t sessionId, const std::string& text);

    const std::string directory_;
    const LineSink print_;
    std::mutex mutex_;
    std::map<uint32_t, std::unique_ptr<SessionFiles>> sessions_;
};

// "<SESSIONID>-video.h264", "<SESSIONID>-video.h265" or "<SESSIONID>-audio.aac"; empty for any
// other codec.
std::string recordingFileName(uint32_t sessionId, uint32_t codec);
