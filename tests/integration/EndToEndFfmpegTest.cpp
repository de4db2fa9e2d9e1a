// ffmpeg publishes a file to the server over UDP and over TCP; the host must get every NAL unit and
// AAC access unit of the file, in order and byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "ExternalProcess.hh"
#include "FrameChecks.hh"
#include "HostRecorder.hh"
#include "MediaFixture.hh"

namespace korvid::test {
namespace {

using std::chrono::seconds;

struct FfmpegCase {
    VideoCodec codec;
    const char* transport;
};

void PrintTo(const FfmpegCase& value, std::ostream* out) {
    *out << (value.codec == VideoCodec::H264 ? "H.264" : "H.265") << " over " << value.transport;
}

class EndToEndFfmpegTest : public testing::TestWithParam<FfmpegCase> {};

TEST_P(EndToEndFfmpegTest, DeliversEveryUnitOfTheFile) {
    const std::string ffmpeg = ExternalProcess::findProgram("ffmpeg");
    if (ffmpeg.empty()) FAIL() << "ffmpeg is not installed (Debian package ffmpeg)";
    const TestMedia* media = MediaFixture::media(GetParam().codec);
    ASSERT_NE(media, nullptr) << MediaFixture::failure();

    HostRecorder host;
    ASSERT_TRUE(host.start());
    ExternalProcess publisher;
    ASSERT_TRUE(publisher.start({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-i",
                                 media->container, "-c", "copy", "-f", "rtsp", "-rtsp_transport",
                                 GetParam().transport, host.url("live/ffmpeg")}))
        << publisher.errors();
    // ffmpeg sends TEARDOWN at the end of the file.
    ASSERT_TRUE(host.waitForEnds(1, seconds(30))) << publisher.describe();
    ASSERT_TRUE(publisher.waitForExit(seconds(10))) << publisher.describe();
    EXPECT_TRUE(publisher.succeeded()) << publisher.describe();
    host.stop();

    // With -c copy from MP4 the parameter sets travel only in the SDP, and the SEI that x265 stores
    // beside them in the MP4's decoder configuration is not sent at all; ffmpeg also keeps its last
    // gathered AAC packet.
    DeliveryExpectation expectation;
    expectation.dropSei = GetParam().codec == VideoCodec::H265;
    expectation.unsentAudioTail = ffmpegUnsentAudioLimit(media->audioUnits);
    expectSourceDelivered(host, *media, expectation);
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEndFfmpegTest,
                         testing::Values(FfmpegCase{VideoCodec::H264, "udp"},
                                         FfmpegCase{VideoCodec::H264, "tcp"},
                                         FfmpegCase{VideoCodec::H265, "udp"},
                                         FfmpegCase{VideoCodec::H265, "tcp"}),
                         [](const testing::TestParamInfo<FfmpegCase>& info) {
                             return std::string(info.param.codec == VideoCodec::H264 ? "H264" : "H265") +
                                    "_" + info.param.transport;
                         });

}  // namespace
}  // namespace korvid::test
