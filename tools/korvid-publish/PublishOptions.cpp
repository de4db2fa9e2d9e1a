/*
 * Turns the argument list into a PublishOptions and rejects combinations that cannot work.
 * parseOptions walks the arguments once from left to right. Words that start with two dashes go to
 * applyOption, which tries the flags first and then the options with a value, and a remaining word
 * becomes the URL. Checks that involve several options wait until the walk is over, so the order
 * on the command line does not matter to them. Every failure travels back as false or Invalid with
 * a message in error, and options may then be partly filled.
 */
#include "PublishOptions.hh"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace publish {

namespace {

// Compares the tail of text with suffix, ignoring case. The length test comes first because a text
// shorter than the suffix would otherwise make the pointer start before the string.
bool endsWithNoCase(const std::string& text, const char* suffix) {
    const size_t length = std::strlen(suffix);
    return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

// Leaves codec as it was when no suffix fits. The dot is part of each suffix, so "clip.H265" gives
// H.265 while a file named just "h265" gives no answer.
bool codecFromFileName(const std::string& path, VideoCodec& codec) {
    for (const char* suffix : {".h264", ".264", ".avc"}) {
        if (endsWithNoCase(path, suffix)) {
            codec = VideoCodec::H264;
            return true;
        }
    }
    for (const char* suffix : {".h265", ".265", ".hevc"}) {
        if (endsWithNoCase(path, suffix)) {
            codec = VideoCodec::H265;
            return true;
        }
    }
    return false;
}

// Accepts text only if strtod used all of it: "25fps" stops at the f and fails, as does an empty
// string. The isfinite test keeps out "inf" and "nan", which strtod parses without an error. The
// limit itself is allowed, so "1e3" passes for a max of 1000. value is written even when the
// result is false.
bool parsePositive(const char* text, double max, double& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(value) && value > 0 && value <= max;
}

// Decimal whole numbers, with an optional sign. "1.5" fails because parsing ends at the point, and
// a number beyond the range of long long fails through errno, which strtoll sets but does not
// clear; hence the reset before the call.
bool parseInteger(const char* text, int64_t& value) {
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    value = parsed;
    return errno == 0 && end != text && *end == '\0';
}

// A cursor over argv that the main loop and the options with values share, so a value taken by an
// option is not seen again as an argument. It starts at 1 to pass over the program name.
class ArgumentReader {
public:
    ArgumentReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

    bool done() const { return index_ >= argc_; }
    // Does no range check: call it only after done() has returned false.
    const char* next() { return argv_[index_++]; }
    // The value that follows option; null, with a message, when there is none.
    const char* valueOf(const char* option, std::string& error) {
        // Takes the next word whatever it looks like. That lets "--clock-offset-ms -250" work, and
        // it also means that a word such as --loop right after --video is read as the file name.
        if (index_ < argc_) return argv_[index_++];
        error = std::string("option ") + option + " needs a value";
        return nullptr;
    }

private:
    int argc_;
    char** argv_;
    int index_ = 1;
};

// Returns false in each case, so that a caller can set the message and fail in one return
// statement.
bool invalid(const std::string& message, std::string& error) {
    error = message;
    return false;
}

// An option without a value; false when name is none of them.
bool applyFlag(const std::string& name, PublishOptions& options) {
    if (name == "--loop") {
        options.loop = true;
    } else if (name == "--no-echo") {
        options.echo = false;
    } else if (name == "--no-sr") {
        options.senderReports = false;
    } else if (name == "--stats") {
        options.stats = true;
    } else if (name == "--quiet") {
        options.quiet = true;
    } else {
        return false;
    }
    return true;
}

// Sets codecGiven before it looks at the text; that does no harm, since an unknown codec makes the
// whole parse fail. Once set, the flag keeps parseOptions from deriving the codec from the file
// name.
bool applyCodec(const std::string& text, PublishOptions& options) {
    options.codecGiven = true;
    if (text == "h264") {
        options.codec = VideoCodec::H264;
    } else if (text == "h265") {
        options.codec = VideoCodec::H265;
    } else {
        return false;
    }
    return true;
}

bool applyTransport(const std::string& text, PublishOptions& options) {
    if (text == "udp") {
        options.transport = TransportKind::Udp;
    } else if (text == "tcp") {
        options.transport = TransportKind::Tcp;
    } else if (text == "raw") {
        options.transport = TransportKind::Raw;
    } else if (text == "quic") {
        options.transport = TransportKind::Quic;
    } else {
        return false;
    }
    return true;
}

// An option with a value; false when name is none of them or the value does not fit it.
bool applyValue(const std::string& name, const char* value, PublishOptions& options) {
    if (name == "--video") {
        options.videoPath = value;
        return true;
    }
    if (name == "--audio") {
        options.audioPath = value;
        return true;
    }
    if (name == "--codec") return applyCodec(value, options);
    if (name == "--transport") return applyTransport(value, options);
    // The rate later divides the 90000 Hz video clock, so zero has to be refused. The upper limit
    // of 1000 still leaves 90 clock ticks per frame.
    if (name == "--fps") return parsePositive(value, 1000, options.fps);
    if (name == "--duration") return parsePositive(value, 1e7, options.durationSeconds);
    if (name == "--measure") return parsePositive(value, 86400, options.measureSeconds);
    if (name == "--clock-offset-ms") return parseInteger(value, options.clockOffsetMs);
    if (name == "--quic-migrate-after") return parsePositive(value, 1e7, options.quicMigrateAfterSeconds);
    return false;
}

// Has to list the same names as applyValue. A name missing here is reported as unknown before
// applyValue is asked, and one listed only here would be reported as having an invalid value.
bool takesValue(const std::string& name) {
    for (const char* option : {"--video", "--audio", "--codec", "--fps", "--transport", "--duration",
                               "--clock-offset-ms", "--measure", "--quic-migrate-after"}) {
        if (name == option) return true;
    }
    return false;
}

// Handles the option name, consuming its value; false with a message when it fails.
bool applyOption(const std::string& name, ArgumentReader& arguments, PublishOptions& options,
                 std::string& error) {
    if (applyFlag(name, options)) return true;
    // Checked before a value is consumed, so that a mistyped option at the end of the line is
    // reported as unknown rather than as lacking a value.
    if (!takesValue(name)) return invalid("unknown option '" + name + "'", error);
    const char* value = arguments.valueOf(name.c_str(), error);
    if (value == nullptr) return false;
    if (!applyValue(name, value, options))
        return invalid("invalid value '" + std::string(value) + "' for " + name, error);
    return true;
}

}  // namespace

// Stops at the first problem or at --help, whichever comes first from the left: "--bogus --help"
// is Invalid, "--help --bogus" is Help. On Help the remaining arguments and the checks after the
// loop are skipped, so no URL is needed.
OptionsResult parseOptions(int argc, char** argv, PublishOptions& options, std::string& error) {
    ArgumentReader arguments(argc, argv);
    while (!arguments.done()) {
        const std::string argument = arguments.next();
        if (argument == "--help" || argument == "-h") return OptionsResult::Help;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // test for the prefix.
        if (argument.rfind("--", 0) == 0) {
            if (!applyOption(argument, arguments, options, error)) return OptionsResult::Invalid;
        } else if (options.url.empty()) {
            options.url = argument;
        } else {
            error = "more than one URL given ('" + argument + "')";
            return OptionsResult::Invalid;
        }
    }
    if (options.url.empty()) {
        error = "no rtsp:// URL given";
        return OptionsResult::Invalid;
    }
    // Possible only after the loop, because --transport may follow --quic-migrate-after. The value
    // 0 means that the option was not given, as parsePositive refuses zero.
    if (options.quicMigrateAfterSeconds > 0 && options.transport != TransportKind::Quic) {
        error = "--quic-migrate-after needs --transport quic";
        return OptionsResult::Invalid;
    }
    // The file name is consulted only when there is a video file and no --codec. Without a file,
    // options.codec keeps its default or the --codec value and selects the generated video.
    if (!options.videoPath.empty() && !options.codecGiven &&
        !codecFromFileName(options.videoPath, options.codec)) {
        error = "cannot tell the codec of " + options.videoPath + " from its name: give --codec h264|h265";
        return OptionsResult::Invalid;
    }
    return OptionsResult::Run;
}

// Gives the same words that applyTransport accepts, so a new transport needs an entry in both. The
// switch has no default label, which lets compilers warn about a forgotten enumerator; the "?" is
// for a value outside the enumeration.
const char* transportName(TransportKind transport) {
    switch (transport) {
        case TransportKind::Udp:
            return "udp";
        case TransportKind::Tcp:
            return "tcp";
        case TransportKind::Raw:
            return "raw";
        case TransportKind::Quic:
            return "quic";
    }
    return "?";
}

// One string literal joined from its pieces, so the caller has nothing to free. The defaults and
// intervals it quotes are plain text: a change to the fps or codec default, the suffix lists or
// the sender report interval has to be repeated here.
const char* usageText() {
    return "usage: korvid-publish [options] rtsp://HOST[:PORT]/NAME\n"
           "Publishes one video and one AAC audio track to an RTSP ingest server (OPTIONS, ANNOUNCE,\n"
           "SETUP of both tracks, RECORD), sends them paced in real time until the media ends, the\n"
           "--duration runs out, or SIGINT/SIGTERM arrives, and then sends TEARDOWN. It keeps the\n"
           "session alive with RTCP sender reports and GET_PARAMETER, and answers the server's RTCP\n"
           "clock pings with clock echoes.\n"
           "\n"
           "Media (a track without a file is generated: a decodable H.264 or H.265 test pattern of\n"
           "320x240 colour bars with a moving box, about 1.4 Mbit/s at 25 fps; AAC silence at 44.1 kHz\n"
           "stereo, 1024 samples each):\n"
           "  --video FILE          H.264 or H.265 Annex-B elementary stream; the codec comes from the\n"
           "                        name (.h264 .264 .avc / .h265 .265 .hevc) or from --codec\n"
           "  --codec h264|h265     codec of the video file, or of the generated video (default h264)\n"
           "  --fps N               video frames per second (default 25)\n"
           "  --audio FILE          AAC in ADTS framing; sampling rate and channels from its headers\n"
           "  --duration SECONDS    length of the generated media (without it, it runs until stopped);\n"
           "                        with files, stop after that much media time\n"
           "  --loop                start the files again at their end (timestamps go on)\n"
           "\n"
           "Transport:\n"
           "  --transport udp|tcp|raw|quic\n"
           "                        udp: RTP and RTCP over UDP (default); tcp: interleaved in the RTSP\n"
           "                        connection (channels 0-1 and 2-3); raw: one UDP datagram per NAL\n"
           "                        unit or access unit, without RTP or RTCP; quic: RTP of each track\n"
           "                        over its own QUIC connection (ALPN korvid-rtp, one stream of\n"
           "                        length-prefixed packets) to the track's server RTP port, RTCP over\n"
           "                        UDP as with udp. The server's certificate is not verified (it is\n"
           "                        self-signed and made afresh at every server start)\n"
           "  --quic-migrate-after SECONDS\n"
           "                        for tests: after SECONDS of streaming, move every QUIC connection\n"
           "                        to a new local UDP port (connection migration) and go on\n"
           "\n"
           "RTCP:\n"
           "  --no-sr               send no sender reports (otherwise one per track every 5 s, the\n"
           "                        first right after RECORD)\n"
           "  --no-echo             never answer the server's clock pings\n"
           "  --clock-offset-ms N   add N milliseconds (may be negative) to the clock that the sender\n"
           "                        reports and the clock echoes carry\n"
           "\n"
           "Other:\n"
           "  --measure SECONDS     only measure the uplink: send MEASURE_BANDWIDTH, push data to the\n"
           "                        address the server answers for SECONDS, print\n"
           "                        \"uplink: N kbit/s\" and exit\n"
           "  --stats               print at exit:\n"
           "                          rtcp: pings=N echoes=N receiver-reports=N\n"
           "                          sent: video-frames=N audio-frames=N packets=N bytes=N\n"
           "  --quiet               print nothing but errors and the result lines\n"
           "  --help                show this text\n"
           "  --version             print the version and exit\n"
           "\n"
           "Progress and errors go to standard error, the result lines to standard output.\n"
           "Exit status: 0 when done (also after SIGINT or SIGTERM); 1 when the server cannot be\n"
           "reached, refuses a request (its status line is printed) or drops the connection; 2 for\n"
           "bad options or unreadable media files.\n";
}

}  // namespace publish
