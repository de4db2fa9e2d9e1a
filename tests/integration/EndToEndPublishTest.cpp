// The project's own publisher, korvid-publish, against the server over UDP, TCP and QUIC: the frames
// it sends arrive whole, every RTCP sender report is answered by one receiver report, the clock
// echoes it returns correct the host timestamps for a publisher whose clock is off, and a QUIC
// publisher that moves to a new port mid-stream loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "ExternalProcess.hh"
#include "FrameChecks.hh"
#include "HostRecorder.hh"
#include "MediaFixture.hh"
#include "korvid/ingest.h"

namespace korvid::test {
namespace {

using std::chrono::seconds;

struct PublishStats {
    unsigned long long pings = 0, echoes = 0, receiverReports = 0;
    unsigned long long videoFrames = 0, audioFrames = 0;
};

// Reads the two lines that --stats prints; false when either is missing.
bool parseStats(const std::string& output, PublishStats& stats) {
    const size_t rtcp = output.find("rtcp: ");
    const size_t sent = output.find("sent: ");
    if (rtcp == std::string::npos || sent == std::string::npos) return false;
    return std::sscanf(output.c_str() + rtcp, "rtcp: pings=%llu echoes=%llu receiver-reports=%llu",
                       &stats.pings, &stats.echoes, &stats.receiverReports) == 3 &&
           std::sscanf(output.c_str() + sent, "sent: video-frames=%llu audio-frames=%llu", &stats.videoFrames,
                       &stats.audioFrames) == 2;
}

std::string publisherPath() {
    const std::string path = ExternalProcess::buildDirectory() + "/korvid-publish";
    return ExternalProcess::findProgram(path);
}

// Runs korvid-publish with the media files and extra options to its end and waits for the session's
// end; the publisher's output is in publisher.
void publish(const HostRecorder& host, const TestMedia& media, const std::vector<std::string>& options,
             ExternalProcess& publisher) {
    std::vector<std::string> command = {publisherPath(),   "--quiet", "--stats",        "--video",
                                        media.videoStream, "--audio", media.audioStream};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(host.url("live/publish"));
    ASSERT_TRUE(publisher.start(command)) << publisher.errors();
    ASSERT_TRUE(publisher.waitForExit(seconds(30))) << publisher.describe();
    EXPECT_TRUE(publisher.succeeded()) << publisher.describe();
    EXPECT_TRUE(host.waitForEnds(1, seconds(5))) << "no session end after TEARDOWN";
}

struct PublishCase {
    const char* transport;
    VideoCodec codec;
};

void PrintTo(const PublishCase& value, std::ostream* out) {
    *out << (value.codec == VideoCodec::H264 ? "H.264" : "H.265") << " over " << value.transport;
}

class EndToEndPublishTest : public testing::TestWithParam<PublishCase> {
protected:
    void SetUp() override {
        if (publisherPath().empty()) FAIL() << "korvid-publish is not built beside the test binary";
        if (ExternalProcess::findProgram("ffmpeg").empty())
            FAIL() << "ffmpeg, which makes the test media, is not installed";
        media_ = MediaFixture::media(GetParam().codec);
        ASSERT_NE(media_, nullptr) << MediaFixture::failure();
    }

    uint32_t videoCodec() const { return codecNumber(GetParam().codec); }

    // Every sender report answered, every ping echoed, and every frame that was sent delivered in
    // order and byte for byte, over seconds of media.
    void expectEverythingDelivered(const HostRecorder& host, const ExternalProcess& publisher,
                                   unsigned long long senderReports, double seconds) const {
        const VideoCodec codec = GetParam().codec;
        PublishStats stats;
        ASSERT_TRUE(parseStats(publisher.output(), stats)) << publisher.output();
        EXPECT_EQ(stats.receiverReports, senderReports);
        EXPECT_GE(stats.pings, 1u);
        EXPECT_EQ(stats.echoes, stats.pings);

        EXPECT_TRUE(oneSession(host, videoCodec(), CODEC_MPEG4_GENERIC));
        const std::vector<ReceivedFrame> video = host.frames(videoCodec());
        const std::vector<ReceivedFrame> audio = host.frames(CODEC_MPEG4_GENERIC);
        EXPECT_TRUE(startsWithParameterSets(*media_, video));
        const std::vector<Unit> received = unchangedUnits(codec, bytesOf(video), false);
        EXPECT_EQ(sliceCount(codec, received), stats.videoFrames) << "pictures sent";
        EXPECT_TRUE(
            sameUnits(looped(unchangedUnits(codec, media_->videoUnits, false), received.size()), received));
        EXPECT_EQ(audio.size(), stats.audioFrames) << "access units sent";
        EXPECT_TRUE(sameUnits(looped(media_->audioUnits, audio.size()), bytesOf(audio)));
        EXPECT_TRUE(timestampsAdvance(video, seconds, 0.1));
        EXPECT_TRUE(timestampsAdvance(audio, seconds, 0.1));
    }

    const TestMedia* media_ = nullptr;
};

// Six seconds of the looped file: sender reports go out at 0 s and 5 s on both tracks.
TEST_P(EndToEndPublishTest, AnswersEverySenderReportAndDeliversEveryFrame) {
    HostRecorder host;
    ASSERT_TRUE(host.start());
    ExternalProcess publisher;
    publish(host, *media_, {"--transport", GetParam().transport, "--loop", "--duration", "6"}, publisher);
    host.stop();
    expectEverythingDelivered(host, publisher, 4, 6);
}

// A publisher whose clock runs 5 s ahead (in its sender reports and its echoes alike): once its
// first echo is in, the host timestamps sit on the host's own tick again, typically a millisecond or
// two before the arrival; never after it beyond the measurement's error, nor far behind.
TEST_P(EndToEndPublishTest, CorrectsTheTimestampsByTheMeasuredClockOffset) {
    constexpr auto kSettling = std::chrono::milliseconds(1000);
    constexpr int32_t kMedianLimitMs = 5;
    constexpr int32_t kAheadLimitMs = 5;
    constexpr int32_t kBehindLimitMs = 20;
    HostRecorder host;
    ASSERT_TRUE(host.start());
    ExternalProcess publisher;
    publish(host, *media_, {"--transport", GetParam().transport, "--clock-offset-ms", "5000"}, publisher);
    host.stop();

    PublishStats stats;
    ASSERT_TRUE(parseStats(publisher.output(), stats)) << publisher.output();
    EXPECT_GE(stats.echoes, 1u);
    const std::vector<ReceivedFrame> frames = host.allFrames();
    ASSERT_FALSE(frames.empty());
    std::vector<int32_t> lags;
    size_t outside = 0;
    std::string firstOutside;
    for (const ReceivedFrame& frame : frames) {
        if (frame.arrival < frames.front().arrival + kSettling) continue;
        const int32_t lag = int32_t(frame.timestampMs - frame.arrivalTickMs);
        lags.push_back(lag);
        if (lag <= kAheadLimitMs && lag >= -kBehindLimitMs) continue;
        if (outside++ == 0) {
            firstOutside = "a frame of codec " + std::to_string(frame.codec) + " arrived at tick " +
                           std::to_string(frame.arrivalTickMs) + " with timestamp " +
                           std::to_string(frame.timestampMs) + " (" + std::to_string(lag) + " ms)";
        }
    }
    ASSERT_GT(lags.size(), frames.size() / 2);
    EXPECT_EQ(outside, 0u) << "of " << lags.size() << " frames; " << firstOutside
                           << "; the first checked lags " << lags.front() << " ms, the last " << lags.back()
                           << " ms";
    std::nth_element(lags.begin(), lags.begin() + long(lags.size() / 2), lags.end());
    const int32_t median = lags[lags.size() / 2];
    EXPECT_LE(std::abs(median), kMedianLimitMs)
        << "median of timestamp minus arrival tick: " << median << " ms";
}

// Both QUIC tracks move to new ports after 2 of the 6 seconds; the server's acknowledgements and
// receiver reports must follow them, or the publisher could not finish.
// Only a QUIC connection can move.
class EndToEndQuicMoveTest : public EndToEndPublishTest {};

TEST_P(EndToEndQuicMoveTest, KeepsEveryFrameWhenThePublisherMovesToANewPort) {
    HostRecorder host;
    ASSERT_TRUE(host.start());
    ExternalProcess publisher;
    publish(host, *media_, {"--transport", "quic", "--loop", "--duration", "6", "--quic-migrate-after", "2"},
            publisher);
    host.stop();
    expectEverythingDelivered(host, publisher, 4, 6);
}

std::string caseName(const testing::TestParamInfo<PublishCase>& info) {
    return std::string(info.param.codec == VideoCodec::H264 ? "H264" : "H265") + "_" + info.param.transport;
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEndPublishTest,
                         testing::Values(PublishCase{"udp", VideoCodec::H264},
                                         PublishCase{"tcp", VideoCodec::H264},
                                         PublishCase{"quic", VideoCodec::H264},
                                         PublishCase{"quic", VideoCodec::H265}),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Quic, EndToEndQuicMoveTest,
                         testing::Values(PublishCase{"quic", VideoCodec::H264},
                                         PublishCase{"quic", VideoCodec::H265}),
                         caseName);

}  // namespace
}  // namespace korvid::test
