// The host tool records an ffmpeg publication; ffprobe must read the files as the source's codecs
// with the source's frame count and duration.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ExternalProcess.hh"
#include "FrameChecks.hh"
#include "MediaFixture.hh"

namespace korvid::test {
namespace {

using std::chrono::seconds;

// What one ffprobe run reports about one stream. probe fills four of these, for the source's video
// and audio and for the two recordings, and expectSameStream compares them in pairs. A key that
// ffprobe doesn't print leaves its default, so a stream without a frame count keeps 0 frames.
struct ProbedStream {
    std::string codecName;
    long frames = 0;
    double durationSeconds = 0;
};

// ffprobe's view of the first stream of an elementary-stream file: codec, frames decoded, and the
// duration (from the packet timestamps where it has them, else frames over the frame rate).
bool probe(const std::string& ffprobe, const std::string& path, ProbedStream& stream, std::string& failure) {
    ExternalProcess process;
    // The conditions short-circuit, so a process that failed to start is never waited for. On each
    // of these failures the stream is left untouched and only failure is set.
    if (!process.start({ffprobe, "-v", "error", "-count_frames", "-select_streams", "0", "-show_entries",
                        "stream=codec_name,nb_read_frames,r_frame_rate:packet=pts_time,duration_time", "-of",
                        "default=noprint_wrappers=1", path}) ||
        !process.waitForExit(seconds(30)) || !process.succeeded()) {
        failure = process.describe();
        return false;
    }
    // The negative values mean that no packet timestamp has been seen yet; 0 can't, because it is
    // a valid first timestamp.
    double first = -1, end = 0, rateNumerator = 0, rateDenominator = 1, pts = -1;
    const std::string text = process.output();
    size_t begin = 0;
    while (begin < text.size()) {
        size_t lineEnd = text.find('\n', begin);
        // The last line may lack a newline; it then runs to the end of the text, and begin moves
        // past the end and stops the loop.
        if (lineEnd == std::string::npos) lineEnd = text.size();
        const std::string line = text.substr(begin, lineEnd - begin);
        begin = lineEnd + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "codec_name") stream.codecName = value;
        if (key == "nb_read_frames") stream.frames = std::atol(value.c_str());
        if (key == "r_frame_rate") std::sscanf(value.c_str(), "%lf/%lf", &rateNumerator, &rateDenominator);
        // Packet and stream entries share one flat list of key=value lines and are told apart by
        // key alone. A packet without a timestamp prints N/A, which atof would turn into a false
        // 0.
        if (key == "pts_time" && value != "N/A") {
            pts = std::atof(value.c_str());
            if (first < 0) first = pts;
        }
        // The duration belongs to the timestamp read just before it, so end is where the latest
        // packet stops, not where it starts.
        if (key == "duration_time" && value != "N/A" && pts >= 0) end = pts + std::atof(value.c_str());
    }
    // Subtracting the first timestamp keeps a late start from counting as length. Without
    // timestamps the rate decides: 300 frames at 30000/1001 give 300 * 1001 / 30000 = 10.01 s.
    if (first >= 0) {
        stream.durationSeconds = end - first;
    } else if (rateNumerator > 0 && rateDenominator > 0) {
        stream.durationSeconds = stream.frames * rateDenominator / rateNumerator;
    }
    return true;
}

// The recording holds the source's frames, less at most unsent final ones, give or take one, and lasts
// as long, give or take 5 %.
void expectSameStream(const ProbedStream& source, const ProbedStream& recorded, long unsent,
                      const char* what) {
    EXPECT_EQ(recorded.codecName, source.codecName) << what;
    // With 400 source frames and 4 unsent, 395 to 401 frames pass.
    EXPECT_TRUE(recorded.frames >= source.frames - unsent - 1 && recorded.frames <= source.frames + 1)
        << what << ": " << recorded.frames << " frames, source " << source.frames
        << " of which ffmpeg may leave " << unsent << " unsent";
    const double tolerance = 0.05 * source.durationSeconds;
    // Converts the unsent frames to time at the source's mean frame length; it widens only the
    // lower bound. For 400 frames in 10 s and 4 unsent this is 0.1 s, so 9.4 to 10.5 s pass. The
    // check for 0 frames avoids a division by zero.
    const double unsentSeconds = source.frames > 0 ? unsent * source.durationSeconds / source.frames : 0;
    EXPECT_TRUE(recorded.durationSeconds >= source.durationSeconds - unsentSeconds - tolerance &&
                recorded.durationSeconds <= source.durationSeconds + tolerance)
        << what << ": " << recorded.durationSeconds << " s, source " << source.durationSeconds << " s";
}

TEST(EndToEndRecordTest, RecordsWhatFfmpegPublishes) {
    const std::string ffmpeg = ExternalProcess::findProgram("ffmpeg");
    const std::string ffprobe = ExternalProcess::findProgram("ffprobe");
    if (ffmpeg.empty() || ffprobe.empty()) FAIL() << "ffmpeg and ffprobe are not installed (package ffmpeg)";
    const std::string tool =
        ExternalProcess::findProgram(ExternalProcess::buildDirectory() + "/korvid-ingest");
    if (tool.empty()) FAIL() << "korvid-ingest is not built beside the test binary";
    const TestMedia* media = MediaFixture::media(VideoCodec::H264);
    ASSERT_NE(media, nullptr) << MediaFixture::failure();
    const std::string directory = MediaFixture::scratchDirectory("record");
    ASSERT_FALSE(directory.empty());

    ExternalProcess ingest;
    ASSERT_TRUE(ingest.start({tool, "--record", directory})) << ingest.errors();
    // The port is parsed from the tool's output, so the line that announces it must have been
    // printed first.
    ASSERT_TRUE(ingest.waitForOutput("listening on", seconds(10))) << ingest.describe();
    const int port = listeningPort(ingest.output());
    ASSERT_GT(port, 0) << ingest.output();

    ExternalProcess publisher;
    // Stream copy keeps the encoded frames as they are, which makes codec and frame count
    // comparable with the source; -re sends them at their natural pace instead of as fast as they
    // can be read.
    ASSERT_TRUE(publisher.start({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-i",
                                 media->container, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "udp",
                                 "rtsp://127.0.0.1:" + std::to_string(port) + "/live/record"}));
    ASSERT_TRUE(publisher.waitForExit(seconds(30))) << publisher.describe();
    EXPECT_TRUE(publisher.succeeded()) << publisher.describe();
    // The session must end through the publisher's own departure before the tool is told to stop;
    // otherwise the signal could cut the recording short.
    EXPECT_TRUE(ingest.waitForOutput(" ended", seconds(10))) << ingest.output();
    ingest.stop(SIGTERM, std::chrono::milliseconds(10000));
    // The tool has to exit successfully on SIGTERM, and the recordings are looked up only after
    // that, when it no longer writes to them.
    EXPECT_TRUE(ingest.succeeded()) << ingest.describe();

    const std::string video = findRecording(directory, "-video.h264");
    const std::string audio = findRecording(directory, "-audio.aac");
    ASSERT_FALSE(video.empty()) << ingest.output();
    ASSERT_FALSE(audio.empty()) << ingest.output();
    ProbedStream sourceVideo, sourceAudio, recordedVideo, recordedAudio;
    std::string failure;
    // The source is probed from its elementary streams, not from the container that ffmpeg
    // published, so both sides of each comparison get their duration in the same way.
    ASSERT_TRUE(probe(ffprobe, media->videoStream, sourceVideo, failure)) << failure;
    ASSERT_TRUE(probe(ffprobe, media->audioStream, sourceAudio, failure)) << failure;
    ASSERT_TRUE(probe(ffprobe, video, recordedVideo, failure)) << failure;
    ASSERT_TRUE(probe(ffprobe, audio, recordedAudio, failure)) << failure;
    expectSameStream(sourceVideo, recordedVideo, 0, "video");
    // Only the audio is allowed missing final frames, up to a limit computed from the source's
    // access units; the video gets no such allowance.
    expectSameStream(sourceAudio, recordedAudio, long(ffmpegUnsentAudioLimit(media->audioUnits)), "audio");
}

}  // namespace
}  // namespace korvid::test
