// korvid-publish's generated pattern, recorded by korvid-ingest, decodes without a single error in
// ffmpeg: every picture of both video codecs, to exactly the pictures rendered, and every AAC access
// unit that was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "ExternalProcess.hh"
#include "MediaFixture.hh"
#include "PatternPicture.hh"

namespace korvid::test {
namespace {

using std::chrono::seconds;

// One row of the test's parameter table. The name becomes part of the test's name, where
// googletest takes only letters, digits and underscores, and also of the scratch directory's name.
// The other two must agree: the recording that --codec produces is looked up by this suffix.
struct PatternCase {
    const char* name;
    const char* codecOption;
    const char* videoSuffix;
};

// Googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of PatternCase. Without it, a failing case is described by the bytes of the struct.
void PrintTo(const PatternCase& value, std::ostream* out) {
    *out << value.name;
}

const PatternCase kPatternCases[] = {
    {"H264", "h264", "-video.h264"},
    {"H265", "h265", "-video.h265"},
};

// Kept as text because it goes straight onto the publisher's command line. A longer run must still
// end within the 30 seconds the test waits for the publisher.
constexpr const char* kSeconds = "3";

// Runs a program to its end; false with its description unless it succeeded and wrote nothing to
// its standard error.
bool runQuietly(const std::vector<std::string>& command, std::string& output, std::string& failure) {
    // The exit status alone is not enough: ffmpeg can report a damaged picture and still end with
    // status 0. With "-v error" any text on standard error is such a report, so it counts as a
    // failure.
    ExternalProcess process;
    if (!process.start(command) || !process.waitForExit(seconds(60)) || !process.succeeded() ||
        !process.errors().empty()) {
        failure = process.describe();
        return false;
    }
    output = process.output();
    return true;
}

// ffprobe's count of the frames it decoded; false with its description after any error message.
bool countFrames(const std::string& path, unsigned long long& frames, std::string& failure) {
    std::string output;
    // The option -count_frames makes ffprobe decode the whole stream instead of trusting the
    // container, and the output format leaves nothing but the bare number.
    if (!runQuietly(
            {ExternalProcess::findProgram("ffprobe"), "-v", "error", "-count_frames", "-select_streams", "0",
             "-show_entries", "stream=nb_read_frames", "-of", "default=noprint_wrappers=1:nokey=1", path},
            output, failure))
        return false;
    // Parsing stops at the line end, so "75\n" gives 75. Text without a leading number gives 0,
    // which the caller's comparison with the sent count then judges.
    frames = std::strtoull(output.c_str(), nullptr, 10);
    return true;
}

// The last frame may still be on its way when TEARDOWN ends the session.
void expectFramesSent(unsigned long long frames, unsigned long long sent, const char* what) {
    // The one is added to frames, not taken from sent, because these are unsigned and a sent count
    // of 0 would wrap. With 75 sent, 74 and 75 pass while 73 and 76 fail.
    EXPECT_TRUE(frames + 1 >= sent && frames <= sent)
        << what << ": " << frames << " decoded of " << sent << " sent";
}

// The ASSERT macros leave only this helper, not the test that called it, so a failure here doesn't
// keep the caller's other checks from running.
void expectAudioDecodes(const std::string& path, unsigned long long sent) {
    ASSERT_FALSE(path.empty()) << "audio was not recorded";
    unsigned long long frames = 0;
    std::string output, failure;
    ASSERT_TRUE(countFrames(path, frames, failure)) << failure;
    expectFramesSent(frames, sent, "audio");
    // The null muxer decodes everything and discards the result, so only the exit status and
    // standard error matter here.
    EXPECT_TRUE(runQuietly(
        {ExternalProcess::findProgram("ffmpeg"), "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"},
        output, failure))
        << failure;
}

// Coding is lossless, so that a decoder that accepts wrong bits (a wrong context state still decodes)
// shows itself: the decoded pictures are the rendered ones, sample for sample.
void expectVideoDecodesToPattern(const std::string& path, unsigned long long sent) {
    ASSERT_FALSE(path.empty()) << "video was not recorded";
    unsigned long long frames = 0;
    std::string decoded, failure;
    ASSERT_TRUE(countFrames(path, frames, failure)) << failure;
    expectFramesSent(frames, sent, "video");
    // Raw video has no headers: each picture is its Y, Cb and Cr planes one after the other,
    // written to standard output.
    ASSERT_TRUE(runQuietly({ExternalProcess::findProgram("ffmpeg"), "-nostdin", "-v", "error", "-i", path,
                            "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"},
                           decoded, failure))
        << failure;
    publish::PatternPicture picture;
    const size_t pictureBytes = picture.luma().size() + picture.cb().size() + picture.cr().size();
    // This must hold before the loop: it shows that ffmpeg wrote as many pictures as ffprobe
    // counted, and it keeps each offset below inside the string, since compare throws for a
    // position past the end.
    ASSERT_EQ(decoded.size(), frames * pictureBytes);
    for (unsigned long long frame = 0; frame < frames; ++frame) {
        // Picture N is expected at byte N * pictureBytes and is rendered from N itself, so a
        // picture lost in the middle shifts the following ones and fails at the gap.
        picture.render(frame);
        std::string expected(picture.luma().begin(), picture.luma().end());
        expected.append(picture.cb().begin(), picture.cb().end());
        expected.append(picture.cr().begin(), picture.cr().end());
        // Comparing to a plain bool keeps megabytes of raw samples out of the failure message.
        ASSERT_TRUE(decoded.compare(frame * pictureBytes, pictureBytes, expected) == 0)
            << "picture " << frame;
    }
}

class EndToEndTestPatternTest : public testing::TestWithParam<PatternCase> {};

// The recorder has to listen before the publisher starts, and has to have ended before its files
// are read.
TEST_P(EndToEndTestPatternTest, RecordingDecodesWithoutErrors) {
    if (ExternalProcess::findProgram("ffmpeg").empty() || ExternalProcess::findProgram("ffprobe").empty())
        FAIL() << "ffmpeg and ffprobe are not installed (package ffmpeg)";
    const std::string ingestTool =
        ExternalProcess::findProgram(ExternalProcess::buildDirectory() + "/korvid-ingest");
    const std::string publishTool =
        ExternalProcess::findProgram(ExternalProcess::buildDirectory() + "/korvid-publish");
    if (ingestTool.empty() || publishTool.empty()) FAIL() << "korvid-ingest and korvid-publish are not built";
    const std::string directory = MediaFixture::scratchDirectory(std::string("pattern-") + GetParam().name);
    ASSERT_FALSE(directory.empty());

    ExternalProcess ingest;
    ASSERT_TRUE(ingest.start({ingestTool, "--record", directory})) << ingest.errors();
    ASSERT_TRUE(ingest.waitForOutput("listening on", seconds(10))) << ingest.describe();
    // The port is taken from the recorder's own announcement, so the test relies on no fixed port
    // number.
    const int port = listeningPort(ingest.output());
    ASSERT_GT(port, 0) << ingest.output();
    ExternalProcess publisher;
    ASSERT_TRUE(publisher.start({publishTool, "--quiet", "--stats", "--codec", GetParam().codecOption,
                                 "--transport", "tcp", "--duration", kSeconds,
                                 "rtsp://127.0.0.1:" + std::to_string(port) + "/live/pattern"}));
    ASSERT_TRUE(publisher.waitForExit(seconds(30))) << publisher.describe();
    ASSERT_TRUE(publisher.succeeded()) << publisher.describe();
    // The session's end is awaited before SIGTERM, so the recorder isn't stopped in the middle of
    // it. EXPECT lets the stop and its check still run if the text never comes.
    EXPECT_TRUE(ingest.waitForOutput(" ended", seconds(10))) << ingest.output();
    // If the grace period runs out, stop() kills the recorder, and succeeded() is then false
    // because a signal ended it.
    ingest.stop(SIGTERM, std::chrono::milliseconds(10000));
    EXPECT_TRUE(ingest.succeeded()) << ingest.describe();

    unsigned long long videoFrames = 0, audioFrames = 0;
    const std::string stats = publisher.output();
    const size_t sent = stats.find("sent: ");
    ASSERT_NE(sent, std::string::npos) << stats;
    // Both numbers must be read, hence the 2: "sent: video-frames=75 audio-frames=130" gives 75
    // and 130, while a line cut after the first gives 1 and fails.
    ASSERT_EQ(std::sscanf(stats.c_str() + sent, "sent: video-frames=%llu audio-frames=%llu", &videoFrames,
                          &audioFrames),
              2)
        << stats;
    expectVideoDecodesToPattern(findRecording(directory, GetParam().videoSuffix), videoFrames);
    expectAudioDecodes(findRecording(directory, "-audio.aac"), audioFrames);
}

INSTANTIATE_TEST_SUITE_P(BothCodecs, EndToEndTestPatternTest, testing::ValuesIn(kPatternCases),
                         [](const testing::TestParamInfo<PatternCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korvid::test
