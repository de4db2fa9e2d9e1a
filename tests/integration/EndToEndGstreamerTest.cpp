// GStreamer's rtspclientsink publishes an H.264 + AAC file over UDP and over TCP, its AAC as
// MP4A-LATM (its default payloader) and as MPEG4-GENERIC. It adds access unit delimiters and in-band
// parameter sets; every slice and access unit of the file must still arrive, in order and byte for
// byte.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>

#include "ExternalProcess.hh"
#include "FrameChecks.hh"
#include "HostRecorder.hh"
#include "MediaFixture.hh"
#include "korvid/ingest.h"

namespace korvid::test {
namespace {

using std::chrono::seconds;

// The words of a command line without quoting (the test's paths hold no blanks).
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> result;
    std::istringstream stream(line);
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
}

struct GstreamerCase {
    const char* name;
    const char* protocols;
    // The payloader rank setting: lowering MP4A-LATM's makes rtspclientsink pick MPEG4-GENERIC;
    // empty leaves GStreamer's default, MP4A-LATM (also when the caller's environment sets one).
    const char* rankSetting;
    // Audio access units before the MP4 edit list's start that the payloader leaves out: the
    // MPEG4-GENERIC one drops the encoder's priming unit, the MP4A-LATM one sends it.
    size_t leadingAudioDropped;
};

class EndToEndGstreamerTest : public testing::TestWithParam<GstreamerCase> {};

TEST_P(EndToEndGstreamerTest, DeliversEverySliceAndAccessUnit) {
    const std::string gstLaunch = ExternalProcess::findProgram("gst-launch-1.0");
    if (gstLaunch.empty()) FAIL() << "gst-launch-1.0 is not installed (Debian package gstreamer1.0-tools)";
    if (ExternalProcess::findProgram("ffmpeg").empty())
        FAIL() << "ffmpeg, which makes the test media, is not installed";
    const TestMedia* media = MediaFixture::media(VideoCodec::H264);
    ASSERT_NE(media, nullptr) << MediaFixture::failure();
    // qtdemux applies the MP4 edit list: the last access unit, which ends past it, is never sent.
    DeliveryExpectation expectation;
    expectation.leadingAudioDropped = GetParam().leadingAudioDropped;
    expectation.unsentAudioTail = 1;
    // Its first sender report comes a second or more into the stream.
    expectation.syncStepBackMs = 50;
    const size_t slices = sliceCount(VideoCodec::H264, media->videoUnits);
    const size_t accessUnits =
        media->audioUnits.size() - expectation.leadingAudioDropped - expectation.unsentAudioTail;

    HostRecorder host;
    ASSERT_TRUE(host.start());
    ExternalProcess publisher;
    std::vector<std::string> command = {gstLaunch};
    const std::vector<std::string> pipeline = words(
        "-q filesrc location=" + media->container +
        " ! qtdemux name=d d.video_0 ! queue ! h264parse ! s.sink_0 d.audio_0 ! queue ! aacparse ! s.sink_1"
        " rtspclientsink name=s protocols=" +
        GetParam().protocols + " location=" + host.url("live/gst"));
    command.insert(command.end(), pipeline.begin(), pipeline.end());
    ASSERT_TRUE(publisher.start(command, {std::string("GST_PLUGIN_FEATURE_RANK=") + GetParam().rankSetting}))
        << publisher.errors();
    EXPECT_TRUE(host.waitForFrames(
        [&](const std::vector<ReceivedFrame>& frames) {
            return sliceCount(VideoCodec::H264, frames) >= slices &&
                   frameCount(frames, CODEC_MPEG4_GENERIC) >= accessUnits;
        },
        seconds(60)))
        << "the last frames did not arrive\n"
        << publisher.describe();

    // rtspclientsink sends no TEARDOWN: it closes the connection, which ends a TCP session, while a
    // UDP session would last until its time-out and ends when the server stops. Over TCP, 1.22 now
    // and then never gets from its end of stream to its exit; such a run is stopped, which closes
    // the connection all the same.
    if (publisher.waitForExit(seconds(5))) {
        EXPECT_TRUE(publisher.succeeded()) << publisher.describe();
    } else {
        publisher.stop(SIGINT, std::chrono::milliseconds(5000));
    }
    if (std::string(GetParam().protocols) == "tcp") {
        EXPECT_TRUE(host.waitForEnds(1, seconds(10)));
    }
    host.stop();

    expectSourceDelivered(host, *media, expectation);
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEndGstreamerTest,
                         testing::Values(GstreamerCase{"udp", "udp", "rtpmp4apay:NONE", 1},
                                         GstreamerCase{"tcp", "tcp", "rtpmp4apay:NONE", 1},
                                         GstreamerCase{"udp_latm", "udp", "", 0},
                                         GstreamerCase{"tcp_latm", "tcp", "", 0}),
                         [](const testing::TestParamInfo<GstreamerCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korvid::test
