/*
 * Builds session descriptions from track data and compares the text, as a whole for the media
 * sections and by search for single lines. The codec parameters pass through base64Encode and
 * videoFormatParameters before they reach the description, so those two are also tested alone. A
 * field the track does not have leaves its parameter or line out instead of printing an empty one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../../tools/korvid-publish/SessionDescription.hh"

namespace {

using publish::MediaUnit;

TEST(PublishBase64Test, EncodesWithPadding) {
    const std::string text = "foobar";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // Indexed by input length, 0 to 6, so both kinds of padding appear twice: a remainder of one
    // byte gives "==", a remainder of two gives "=".
    const char* expected[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (size_t size = 0; size <= text.size(); ++size)
        EXPECT_EQ(publish::base64Encode(bytes, size), expected[size]);
}

TEST(PublishSessionDescriptionTest, AnnouncesVideoThenAacWithTheirParameters) {
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xE4};
    const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
    publish::VideoTrackInfo video;
    // The sets are given as pointer and size, so the arrays have to live until the description is
    // built.
    video.parameterSets = {{sps, sizeof sps}, {pps, sizeof pps}};
    const publish::AudioTrackInfo audio{48000, 1, 0x1188};

    // The first address goes into the origin line and the second into the connection line;
    // swapping them would still give a valid description.
    const std::string sdp = publish::buildSessionDescription(video, audio, "10.0.0.2", "10.0.0.1");
    // profile-level-id is the three SPS bytes after the NAL header, 42 C0 1E, and the two sets
    // follow in base64 with a comma between them.
    const std::string expectedMedia =
        "m=video 0 RTP/AVP 96\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 "
        "packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHtoFB+Q=,aM48gA==\r\n"
        "a=control:streamid=0\r\n"
        "m=audio 0 RTP/AVP 97\r\n"
        "a=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
        "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; sizelength=13; indexlength=3; "
        "indexdeltalength=3; config=1188\r\n"
        "a=control:streamid=1\r\n";
    EXPECT_EQ(sdp.rfind("v=0\r\no=- 0 0 IN IP4 10.0.0.2\r\n", 0), 0u) << sdp;
    EXPECT_NE(sdp.find("c=IN IP4 10.0.0.1\r\n"), std::string::npos) << sdp;
    // With a shorter text the subtraction below would wrap round and substr would throw.
    ASSERT_GE(sdp.size(), expectedMedia.size());
    EXPECT_EQ(sdp.substr(sdp.size() - expectedMedia.size()), expectedMedia) << sdp;
}

TEST(PublishSessionDescriptionTest, VideoParametersFollowTheCodecAndWhatTheStreamHas) {
    publish::VideoTrackInfo h264;
    // Without parameter sets there is no SPS to take a profile from, so only the packetization
    // mode is left.
    EXPECT_EQ(publish::videoFormatParameters(h264), "packetization-mode=1");

    const uint8_t vps[] = {0x40, 0x01}, sps[] = {0x42, 0x01}, pps[] = {0x44, 0x01};
    publish::VideoTrackInfo h265;
    h265.codec = publish::VideoCodec::H265;
    EXPECT_EQ(publish::videoFormatParameters(h265), "");
    h265.parameterSets = {{vps, 2}, {sps, 2}, {pps, 2}};
    // The bytes 0x40 0x01 split into the 6-bit groups 16, 0 and 4, which are Q, A and E, and one
    // "=" fills the group of four.
    EXPECT_EQ(publish::videoFormatParameters(h265), "sprop-vps=QAE=;sprop-sps=QgE=;sprop-pps=RAE=");
    // The audio track is left at its defaults, which the last two checks expect as 44100 Hz, two
    // channels and config 1210.
    const std::string sdp = publish::buildSessionDescription(h265, publish::AudioTrackInfo{}, "a", "b");
    EXPECT_NE(sdp.find("a=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-vps="), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("MPEG4-GENERIC/44100/2\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("config=1210\r\n"), std::string::npos) << sdp;
}

TEST(PublishSessionDescriptionTest, AnnouncesEachTracksBitRateWhenItIsKnown) {
    publish::VideoTrackInfo video;
    video.kbps = 536;
    publish::AudioTrackInfo audio;
    audio.kbps = 64;
    const std::string sdp = publish::buildSessionDescription(video, audio, "a", "b");
    // The searched text runs over three lines because the position matters: SDP wants the
    // bandwidth line after the media line and before its attributes.
    EXPECT_NE(sdp.find("m=video 0 RTP/AVP 96\r\nb=AS:536\r\na=rtpmap:96 H264/90000\r\n"), std::string::npos)
        << sdp;
    EXPECT_NE(sdp.find("m=audio 0 RTP/AVP 97\r\nb=AS:64\r\na=rtpmap:97 MPEG4-GENERIC/"), std::string::npos)
        << sdp;
    const std::string unknown =
        publish::buildSessionDescription(publish::VideoTrackInfo{}, publish::AudioTrackInfo{}, "a", "b");
    // An unknown rate must leave the line out, since "b=AS:0" would announce a track without any
    // bandwidth.
    EXPECT_EQ(unknown.find("b=AS:"), std::string::npos) << unknown;
}

}  // namespace
