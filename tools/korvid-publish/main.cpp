// korvid-publish: the reference publisher of korvid-ingest. See usageText() for what it does.
#include <cstdio>
#include <memory>
#include <string>

#include "AdtsReader.hh"
#include "BandwidthProbe.hh"
#include "H26xReader.hh"
#include "PublishOptions.hh"
#include "Publisher.hh"
#include "RtspMessage.hh"
#include "SessionDescription.hh"
#include "StopSignal.hh"
#include "TestPattern.hh"
#include "korvid/ingest.h"

namespace {

using namespace publish;

// Also returned when a media file cannot be opened; a failure to install the signal handlers gives
// 1 instead.
constexpr int kExitUsage = 2;

int usageError(const std::string& message) {
    std::fprintf(stderr, "korvid-publish: %s\n(korvid-publish --help tells how to use it)\n",
                 message.c_str());
    return kExitUsage;
}

// The sources of both tracks: the files given, a generated pattern for a track without one.
struct Media {
    // The pointers in video and audio below lead to these sources, partly to members of this very
    // struct, so a filled Media must stay where it is and outlive its users.
    H26xReader videoFile;
    AdtsReader audioFile;
    std::unique_ptr<TestPatternVideo> videoPattern;
    TestPatternAudio audioPattern;
    TrackMedia video;
    TrackMedia audio;
    VideoTrackInfo videoInfo;
    AudioTrackInfo audioInfo;
};

// Picks a source for each track on its own, so a video file can go with generated audio and the
// reverse. On false, error is set and media may be half filled, for instance with the video open
// and the audio not.
bool openMedia(const PublishOptions& options, Media& media, std::string& error) {
    media.videoInfo.codec = options.codec;
    if (!options.videoPath.empty()) {
        if (!media.videoFile.open(options.videoPath, options.codec, error)) return false;
        media.video = {&media.videoFile, true};
        // Read only after open() has succeeded, as the parameter sets come from the file.
        media.videoInfo.parameterSets = media.videoFile.parameterSets();
    } else {
        // Made on demand because its constructor needs the codec, which is known only once the
        // options are parsed; the audio pattern takes no arguments and is a plain member.
        media.videoPattern = std::make_unique<TestPatternVideo>(options.codec);
        media.video = {media.videoPattern.get(), false};
        media.videoInfo.parameterSets = media.videoPattern->parameterSets();
    }
    if (!options.audioPath.empty()) {
        if (!media.audioFile.open(options.audioPath, error)) return false;
        media.audio = {&media.audioFile, true};
        media.audioInfo = {media.audioFile.sampleRate(), media.audioFile.channels(),
                           media.audioFile.config()};
    } else {
        media.audio = {&media.audioPattern, false};
        media.audioInfo = {TestPatternAudio::kSampleRate, TestPatternAudio::kChannels,
                           TestPatternAudio::kConfig};
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Looked for ahead of parseOptions, so --version wins wherever it stands, even beside
    // arguments that would be rejected.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--version") {
            std::printf("korvid-publish %d.%d.%d\n", KORVID_INGEST_VERSION_MAJOR, KORVID_INGEST_VERSION_MINOR,
                        KORVID_INGEST_VERSION_PATCH);
            return 0;
        }
    }
    PublishOptions options;
    std::string error;
    switch (parseOptions(argc, argv, options, error)) {
        case OptionsResult::Help:
            std::fputs(usageText(), stdout);
            return 0;
        case OptionsResult::Invalid:
            return usageError(error);
        case OptionsResult::Run:
            break;
    }
    // The uplink probe talks to the server itself: it needs no stream name.
    const bool measuring = options.measureSeconds > 0;
    RtspUrl url;
    // The last argument says whether a stream name is required, and the message shows the form
    // that applies.
    if (!parseRtspUrl(options.url, url, !measuring))
        return usageError("'" + options.url + "' is not rtsp://HOST[:PORT]/" +
                          (measuring ? "[NAME]" : "NAME"));
    // Comes before the probe and the publisher, since StopSignal::fd() is -1 until the pipe
    // exists.
    if (!StopSignal::install()) {
        std::fprintf(stderr, "korvid-publish: cannot install the signal handlers\n");
        return 1;
    }
    // Returns before openMedia, so measuring opens no media files.
    if (measuring) return BandwidthProbe::run(options, url);

    // Declared before publisher and so destroyed after it, which keeps the sources alive for as
    // long as the publisher exists.
    Media media;
    if (!openMedia(options, media, error)) {
        std::fprintf(stderr, "korvid-publish: %s\n", error.c_str());
        return kExitUsage;
    }
    Publisher publisher(options, url, media.video, media.videoInfo, media.audio, media.audioInfo);
    return publisher.run();
}
