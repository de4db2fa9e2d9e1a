// A publisher's ANNOUNCE and SETUP against the ingest server, over loopback: which SDP bodies become
// a session, the codecs the host hears of, and the Transport answers of every streaming mode.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "integration/PublisherFixture.hh"
#include "integration/ServerFixture.hh"

namespace korvid::test {
namespace {

// Compared as part of a whole response, so the order and spacing of the methods count too.
const std::string kAllowed =
    "OPTIONS, ANNOUNCE, SETUP, TEARDOWN, RECORD, GET_PARAMETER, SET_PARAMETER, MEASURE_BANDWIDTH";

// A two-track SDP of the given rtpmap encoding names (payload types 96 and 97).
std::string sdpOf(const std::string& first, const std::string& second, const std::string& third = "") {
    std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nt=0 0\r\n";
    int payloadType = 96;
    // An empty name is skipped without using up a payload type. For "H264", "VP8" this writes
    // payload type 96 with control track1, then 97 with track2. Every description says m=video and
    // a 90000 clock, even for audio, so only the encoding name tells the server what a track is.
    for (const std::string& codec : {first, second, third}) {
        if (codec.empty()) continue;
        const std::string type = std::to_string(payloadType);
        sdp += "m=video 0 RTP/AVP " + type + "\r\na=rtpmap:" + type + " " + codec +
               "/90000\r\na=control:track" + std::to_string(payloadType - 95) + "\r\n";
        ++payloadType;
    }
    return sdp;
}

// H.264 video and MP4A-LATM audio with the given fmtp parameters, as GStreamer announces it.
std::string latmSdpOf(const std::string& fmtp) {
    // The fmtp text goes in exactly as given, so a case can also vary its spacing, order and
    // missing parameters.
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n"
           "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MP4A-LATM/48000/2\r\na=fmtp:97 " +
           fmtp + "\r\na=control:stream=1\r\n";
}

// The members depend on their order: the server is given the address of callback_, and the
// publisher needs the server's port. Destruction runs the other way, so the publisher goes first
// and the callback outlives the server that calls it.
class PublishTest : public testing::Test {
protected:
    size_t sessionCount() {
        size_t count = 0;
        // The sessions are counted on the server's own loop, not on the test's thread. The result
        // is right only because onLoop returns after the function has run.
        fixture_.onLoop([&] { count = fixture_.server().numClientSessions(); });
        return count;
    }

    PublishCallback callback_;
    // The 40 is the session timeout that the tests expect back as "timeout=40" in the Session
    // header.
    ServerFixture fixture_{40, &callback_};
    TestPublisher publisher_{fixture_.port()};
};

// ----- ANNOUNCE -----

struct AcceptedSdpCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and made of
    // letters and digits only.
    const char* name;
    std::string sdp;
    // In the cases below the host hears 1 when either track is H264 and 2 otherwise, even for two
    // AAC tracks.
    uint32_t videoCodec;
    // 3 when one of the two tracks is AAC, in either RTP form, and 0 when neither is.
    uint32_t audioCodec;
};

class AcceptedSdpTest : public PublishTest, public testing::WithParamInterface<AcceptedSdpCase> {};

TEST_P(AcceptedSdpTest, AnnounceOpensASessionAndReportsItsCodecs) {
    const std::optional<Response> response = publisher_.announce(GetParam().sdp);
    ASSERT_TRUE(response);
    const std::string session = response->header("Session").value_or("");
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9A-F]{8};timeout=40"))) << session;
    // Comparing the whole response, not single headers, also shows that nothing else is added to
    // it.
    EXPECT_EQ(response->withoutDate(), "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: " + session + "\r\n\r\n");

    // There is no wait here, so the server has to tell the host of the session before its answer
    // reaches the publisher.
    const std::vector<SessionStart> starts = callback_.starts();
    ASSERT_EQ(starts.size(), 1u);
    // RTSP carries the id as eight hex digits while the host gets a number: "0000001A" has to
    // match 26.
    EXPECT_EQ(starts[0].sessionId, std::stoul(publisher_.sessionId(), nullptr, 16));
    EXPECT_EQ(starts[0].videoCodec, GetParam().videoCodec);
    EXPECT_EQ(starts[0].audioCodec, GetParam().audioCodec);
    EXPECT_EQ(sessionCount(), 1u);
}

// Besides the usual SDPs these cover pairs that are not one video and one audio track, which are
// accepted as well, and fmtp parameters with blanks after the semicolons and an extra one in
// front.
INSTANTIATE_TEST_SUITE_P(
    Announce, AcceptedSdpTest,
    testing::Values(AcceptedSdpCase{"FfmpegH264Aac", kFfmpegH264AacSdp, 1, 3},
                    AcceptedSdpCase{"FfmpegH265Aac", kFfmpegH265AacSdp, 2, 3},
                    AcceptedSdpCase{"TwoAacTracks", sdpOf("MPEG4-GENERIC", "MPEG4-GENERIC"), 2, 3},
                    AcceptedSdpCase{"VideoOnly", sdpOf("H265", "H264"), 1, 0},
                    AcceptedSdpCase{"GStreamerLatm", latmSdpOf("cpresent=0;config=40002320"), 1, 3},
                    AcceptedSdpCase{"LatmWholeConfig",
                                    latmSdpOf("profile-level-id=30; cpresent=0; config=400023203fc0"), 1, 3},
                    // The parser upper-cases encoding names; a third description is never looked at.
                    AcceptedSdpCase{"LowerCaseAndAThirdTrack", sdpOf("h264", "mpeg4-generic", "PCMU"), 1, 3}),
    [](const testing::TestParamInfo<AcceptedSdpCase>& info) { return info.param.name; });

struct RefusedSdpCase {
    const char* name;
    std::string sdp;
};

class RefusedSdpTest : public PublishTest, public testing::WithParamInterface<RefusedSdpCase> {};

TEST_P(RefusedSdpTest, AnnounceIsRefusedAndMakesNothing) {
    const std::optional<Response> response = publisher_.announce(GetParam().sdp);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->withoutDate(), "RTSP/1.0 400 SDP Invalid\r\nCSeq: 1\r\n\r\n");
    // The status alone would not show a session that was opened and then left behind, so the
    // host's calls and the server's count are checked too.
    EXPECT_TRUE(callback_.starts().empty());
    EXPECT_EQ(sessionCount(), 0u);
    // The connection goes on serving.
    EXPECT_TRUE(publisher_.connection().answersOptions(2));
}

// OneTrack shows that two descriptions are required. UnsupportedFirst has two good tracks after
// the bad one, so a server that skipped ahead to them would fail here. NameWithASuffix fails a
// server that compares only the start of the encoding name.
INSTANTIATE_TEST_SUITE_P(
    Announce, RefusedSdpTest,
    testing::Values(RefusedSdpCase{"Garbage", "hello, server\r\n"},
                    RefusedSdpCase{"OneTrack", sdpOf("H264", "")},
                    RefusedSdpCase{"UnsupportedFirst", sdpOf("PCMU", "H264", "H264")},
                    RefusedSdpCase{"UnsupportedSecond", sdpOf("H264", "VP8")},
                    RefusedSdpCase{"NameWithASuffix", sdpOf("H264X", "H264")},
                    // MP4A-LATM only with its config out of band and readable.
                    RefusedSdpCase{"LatmConfigInBand", latmSdpOf("cpresent=1;config=40002320")},
                    RefusedSdpCase{"LatmCpresentLeftOut", latmSdpOf("config=40002320")},
                    RefusedSdpCase{"LatmConfigLeftOut", latmSdpOf("cpresent=0")},
                    RefusedSdpCase{"LatmUnreadableConfig", latmSdpOf("cpresent=0;config=4000")},
                    RefusedSdpCase{"LatmTwoLayers", latmSdpOf("cpresent=0;config=40022320")},
                    RefusedSdpCase{"LatmAudioMuxVersion1", latmSdpOf("cpresent=0;config=c0002320")}),
    [](const testing::TestParamInfo<RefusedSdpCase>& info) { return info.param.name; });

TEST_F(PublishTest, AnnouncingTheSameNameAgainGivesANewSessionAndLeavesTheFirst) {
    ASSERT_TRUE(publisher_.announce(kFfmpegH264AacSdp));
    const std::string first = publisher_.sessionId();
    // A second connection, so that both sessions are open at the same time under one stream name.
    TestPublisher second(fixture_.port());
    ASSERT_TRUE(second.announce(kFfmpegH264AacSdp));
    EXPECT_NE(second.sessionId(), first);
    EXPECT_EQ(sessionCount(), 2u);
    // The first session keeps its own (replaced) stream until it ends.
    const std::optional<Response> alive = publisher_.request("GET_PARAMETER");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->statusLine(), "RTSP/1.0 200 OK");
    ASSERT_TRUE(publisher_.teardown());
    // The host may hear of the end only after the TEARDOWN answer has arrived, so this waits,
    // unlike the check of a session's start.
    ASSERT_TRUE(callback_.waitUntil([&] { return callback_.ends().size() == 1; }));
    // The id shows that the first session ended; the count below shows that the second one
    // outlived it.
    EXPECT_EQ(callback_.ends().front(), std::stoul(first, nullptr, 16));
    EXPECT_EQ(sessionCount(), 1u);
}

// ----- SETUP -----

std::string withoutServerPorts(const std::string& transport) {
    // Turns "server_port=6970-6971" into "server_port=*", since the ports depend on what is free
    // on the machine. A single port matches as well, but a server_port with no value stays as it
    // is and fails the comparison.
    return std::regex_replace(transport, std::regex("server_port=[0-9-]+"), "server_port=*");
}

TEST_F(PublishTest, UdpTracksGetConsecutivePortPairsFrom6970) {
    ASSERT_TRUE(publisher_.announce(kFfmpegH264AacSdp));
    // Real sockets supply the client ports, so the numbers the server has to repeat differ from
    // run to run.
    UdpEndpoint videoRtp, videoRtcp, audioRtp, audioRtcp;
    const std::optional<Response> video =
        publisher_.setup("streamid=0", "RTP/AVP;unicast;client_port=" + std::to_string(videoRtp.port()) +
                                           "-" + std::to_string(videoRtcp.port()));
    ASSERT_TRUE(video);
    const std::string transport = video->header("Transport").value_or("");
    EXPECT_EQ(withoutServerPorts(transport),
              "RTP/AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=" +
                  std::to_string(videoRtp.port()) + "-" + std::to_string(videoRtcp.port()) +
                  ";server_port=*");
    EXPECT_EQ(video->header("Session"), publisher_.sessionId() + ";timeout=40");
    const TransportAnswer videoPorts = serverPorts(transport);
    const TransportAnswer audioPorts = publisher_.setupUdp("streamid=1", audioRtp, audioRtcp);

    // Only a lower bound, because other programs may hold the first ports. On an idle machine the
    // tracks get 6970-6971 and 6972-6973.
    EXPECT_GE(videoPorts.first, 6970);
    EXPECT_EQ(videoPorts.second, videoPorts.first + 1);
    // Greater and not exactly one more, since a pair in between may be taken.
    EXPECT_GT(audioPorts.first, videoPorts.second);
    EXPECT_EQ(audioPorts.second, audioPorts.first + 1);
}

TEST_F(PublishTest, InterleavedTracksWithoutChannelsGetTheNextPairs) {
    ASSERT_TRUE(publisher_.announce(kFfmpegH264AacSdp));
    // The request names no channels, so the server has to choose them. Its mode=record is not
    // repeated in the answer.
    const std::optional<Response> video = publisher_.setup("streamid=0", "RTP/AVP/TCP;unicast;mode=record");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->header("Transport"),
              "RTP/AVP/TCP;unicast;destination=127.0.0.1;source=127.0.0.1;interleaved=0-1");
    EXPECT_EQ(video->header("Session"), publisher_.sessionId() + ";timeout=40");
    const TransportAnswer audio = publisher_.setupTcp("streamid=1");
    // The first track took channels 0 and 1. Sharing a channel would mix the two tracks on the one
    // connection.
    EXPECT_EQ(audio.first, 2);
    EXPECT_EQ(audio.second, 3);
}

TEST_F(PublishTest, ChosenChannelsAreKeptAndStillAdvanceTheNextPair) {
    ASSERT_TRUE(publisher_.announce(kFfmpegH264AacSdp));
    const std::optional<Response> video =
        publisher_.setup("streamid=0", "RTP/AVP/TCP;unicast;interleaved=4-5");
    ASSERT_TRUE(video);
    EXPECT_EQ(interleavedChannels(video->header("Transport").value_or("")).first, 4);
    const TransportAnswer audio = publisher_.setupTcp("streamid=1");
    // The server's own numbering moves on by one pair with each SETUP, whether or not that pair
    // was used: the first track chose 4-5, yet the second gets 2-3, neither 0-1 nor 6-7.
    EXPECT_EQ(audio.first, 2);
    EXPECT_EQ(audio.second, 3);
}

struct TransportFormCase {
    const char* name;
    std::string requested;
    std::string answered;  // with the server ports written as "*"
};

class TransportFormTest : public PublishTest, public testing::WithParamInterface<TransportFormCase> {};

TEST_P(TransportFormTest, AnswersInTheFormOfTheMode) {
    ASSERT_TRUE(publisher_.announce(kFfmpegH264AacSdp));
    // Sets up the second track alone, so this also needs a SETUP to work without one for
    // streamid=0 before it.
    const std::optional<Response> response = publisher_.setup("streamid=1", GetParam().requested);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine(), "RTSP/1.0 200 OK");
    EXPECT_EQ(withoutServerPorts(response->header("Transport").value_or("")), GetParam().answered);
}

// The client ports are only repeated in the answers; nothing here listens on 5000. RAW keeps a
// single port because it has no RTCP, while for RTP a lone 5000 becomes 5000-5001. By the same
// rule a missing port, taken as 0, is answered as 0-1.
INSTANTIATE_TEST_SUITE_P(
    Setup, TransportFormTest,
    testing::Values(
        // QUIC runs to the first server port; the answer does not name it.
        TransportFormCase{"Quic", "RTP/AVP/QUIC;unicast;client_port=5000-5001",
                          "RTP/AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5000-5001;"
                          "server_port=*"},
        TransportFormCase{"RawUdp", "RAW/RAW/UDP;unicast;client_port=5000",
                          "RAW/RAW/UDP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5000;"
                          "server_port=*"},
        TransportFormCase{"SinglePortMeansRtcpAbove", "RTP/AVP;unicast;client_port=5000",
                          "RTP/AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5000-5001;"
                          "server_port=*"},
        // With nothing to receive from, no ports are bound and none are named.
        TransportFormCase{"NoClientPort", "RTP/AVP;unicast",
                          "RTP/AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=0-1;"
                          "server_port=*"}),
    [](const testing::TestParamInfo<TransportFormCase>& info) { return info.param.name; });

TEST_F(PublishTest, RepeatedSetupRestartsTheTrackInTheSameSession) {
    ASSERT_TRUE(publisher_.announce(kFfmpegH264AacSdp));
    UdpEndpoint rtp, rtcp;
    const TransportAnswer first = publisher_.setupUdp("streamid=0", rtp, rtcp);
    // Sends the request through setup() because the Session header is needed too, with the same
    // client ports as the first time.
    const std::optional<Response> again =
        publisher_.setup("streamid=0", "RTP/AVP;unicast;client_port=" + std::to_string(rtp.port()) + "-" +
                                           std::to_string(rtcp.port()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header("Session"), publisher_.sessionId() + ";timeout=40");
    // The first stream was ended before the second was set up: its ports were free again.
    const TransportAnswer second = serverPorts(again->header("Transport").value_or(""));
    // Had the first stream kept its sockets, the search would have passed over them and given a
    // higher pair.
    EXPECT_EQ(second.first, first.first);
    // Setting a track up again must not open a second session.
    EXPECT_EQ(sessionCount(), 1u);
}

TEST_F(PublishTest, SetupOfAnUnknownTrackOrAnotherStreamIsRefused) {
    ASSERT_TRUE(publisher_.announce(kFfmpegH264AacSdp));
    std::optional<Response> response =
        publisher_.setup("streamid=7", "RTP/AVP;unicast;client_port=5000-5001");
    ASSERT_TRUE(response);
    // ANNOUNCE was request 1, so this SETUP carries CSeq 2.
    EXPECT_EQ(response->withoutDate(), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 2\r\n\r\n");
    // Written out by hand because the URL names a stream other than the announced one, though the
    // session id is valid. The response is read only if the send worked; otherwise the empty
    // optional fails the assertion below.
    response = publisher_.connection().send(
                   "SETUP rtsp://127.0.0.1/other/cam/streamid=0 RTSP/1.0\r\nCSeq: 3\r\n"
                   "Session: " +
                   publisher_.sessionId() + "\r\n\r\n")
                   ? publisher_.connection().readResponse()
                   : std::nullopt;
    ASSERT_TRUE(response);
    // Unlike the 404 above, this answer is expected without a CSeq and with the list of allowed
    // methods.
    EXPECT_EQ(response->withoutDate(), "RTSP/1.0 400 Bad Request\r\nAllow: " + kAllowed + "\r\n\r\n");
}

}  // namespace
}  // namespace korvid::test
