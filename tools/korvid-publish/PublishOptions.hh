// The command line of korvid-publish and its help text.
#pragma once

#include <cstdint>
#include <string>

#include "H26xReader.hh"

namespace publish {

enum class TransportKind { Udp, Tcp, Raw, Quic };

struct PublishOptions {
    std::string url;
    std::string videoPath;
    std::string audioPath;
    bool codecGiven = false;
    VideoCodec codec = VideoCodec::H264;
    double fps = 25.0;
    TransportKind transport = TransportKind::Udp;
    double durationSeconds = 0.0;  // 0: no limit
    bool loop = false;
    int64_t clockOffsetMs = 0;
    bool echo = true;
    bool senderReports = true;
    double measureSeconds = 0.0;  // 0: publish instead of measuring
    bool stats = false;
    bool quiet = false;
    double quicMigrateAfterSeconds = 0.0;  // test-only; 0: never migrate
};

enum class OptionsResult { Run, Help, Invalid };

// Fills options from the arguments. Invalid, with a message, for an unknown option, a missing or
// malformed value, a missing URL, or a video file whose codec neither its name nor --codec tells.
OptionsResult parseOptions(int argc, char** argv, PublishOptions& options, std::string& error);

const char* usageText();

const char* transportName(TransportKind transport);

}  // namespace publish
