// RECORD and what follows it, with a publisher that builds its RTP and RTCP by hand: frames reach
// the host over UDP and interleaved TCP (the SDP's parameter sets first), sender reports are answered
// and keep the session alive, and the ways a recording session ends.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/PublisherFixture.hh"
#include "integration/ServerFixture.hh"

namespace korvid::test {
namespace {

using namespace std::chrono_literals;

// Keeps the order of arrival within one codec. The tests below compare per codec because over UDP
// the tracks have separate ports, so the order between video (codec 1) and audio (codec 3) frames
// is not fixed.
std::vector<PublishedFrame> framesOf(const std::vector<PublishedFrame>& frames, uint32_t codec) {
    std::vector<PublishedFrame> matching;
    for (const PublishedFrame& frame : frames) {
        if (frame.codec == codec) matching.push_back(frame);
    }
    return matching;
}

// Members are destroyed in reverse order, so callback_ has to stay declared before fixture_: the
// server holds a pointer to it and must be gone first.
class RecordTest : public testing::TestWithParam<Road> {
protected:
    // The count is read on the server's own loop, so it cannot race with sessions coming and going
    // there. The lambda writes to a local by reference, which needs onLoop() to have run it by the
    // time it returns.
    size_t sessionCount() {
        size_t count = 0;
        fixture_.onLoop([&] { count = fixture_.server().numClientSessions(); });
        return count;
    }

    PublishCallback callback_;
    ServerFixture fixture_{40, &callback_};
};

// Six frames are expected from three kinds of packet: the two parameter sets, the single NAL unit,
// the NAL unit put together from its fragments, and two access units out of one audio packet.
TEST_P(RecordTest, DeliversEveryKindOfPacketAfterTheAnnouncedParameterSets) {
    Publication publication(fixture_.port(), GetParam());
    ASSERT_TRUE(publication.start());
    const Bytes single = patterned(0x65, 100, 1);
    const Bytes fragmented = patterned(0x41, 3000, 2);
    const Bytes firstAccessUnit = patterned(0x21, 50, 3);
    const Bytes secondAccessUnit = patterned(0x21, 60, 4);

    ASSERT_TRUE(publication.sendRtp(publication.video(),
                                    rtpPacket(kVideoPayloadType, 1, 3000, kVideoSsrc, true, single)));
    // Sequence number 1 went to the single NAL unit, so the fragments continue from 2 without a
    // gap. They share RTP time 6000 and only the last one has the marker, as they are pieces of
    // one frame.
    uint16_t sequence = 2;
    const std::vector<Bytes> fragments = fuaPayloads(fragmented, 1200);
    for (size_t i = 0; i < fragments.size(); ++i) {
        const bool last = i + 1 == fragments.size();
        ASSERT_TRUE(publication.sendRtp(publication.video(), rtpPacket(kVideoPayloadType, sequence++, 6000,
                                                                       kVideoSsrc, last, fragments[i])));
    }
    // Audio has its own SSRC and its own sequence numbers, so starting at 1 again does not clash
    // with the video packets.
    ASSERT_TRUE(
        publication.sendRtp(publication.audio(), rtpPacket(kAudioPayloadType, 1, 1024, kAudioSsrc, true,
                                                           aacPayload({firstAccessUnit, secondAccessUnit}))));

    ASSERT_TRUE(callback_.waitForFrames(6)) << callback_.frames().size() << " frames";
    const std::vector<PublishedFrame> frames = callback_.frames();
    const std::vector<PublishedFrame> video = framesOf(frames, 1);
    const std::vector<PublishedFrame> audio = framesOf(frames, 3);
    ASSERT_EQ(video.size(), 4u);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(video[0].bytes, ffmpegH264Sps());
    EXPECT_EQ(video[1].bytes, ffmpegH264Pps());
    EXPECT_EQ(video[2].bytes, single);
    EXPECT_EQ(video[3].bytes, fragmented);
    // The parameter sets carry the time of the frame they precede.
    EXPECT_EQ(video[0].presentationTime, video[2].presentationTime);
    EXPECT_EQ(video[1].presentationTime, video[2].presentationTime);
    // RTP times 3000 and 6000 have to give different presentation times, which also shows that the
    // equalities above do not hold merely because each frame gets the same time.
    EXPECT_NE(video[3].presentationTime, video[2].presentationTime);
    EXPECT_EQ(audio[0].bytes, firstAccessUnit);
    EXPECT_EQ(audio[1].bytes, secondAccessUnit);
    // The publisher knows its session only as the hexadecimal text of the Session header; the host
    // gets a number. This ties the two together.
    for (const PublishedFrame& frame : frames) EXPECT_EQ(frame.sessionId, publication.sessionId());
}

// Each round takes exactly one packet off the audio RTCP road. A surplus answer from either round
// would therefore be left over for the last check, which waits 300 ms for it.
TEST_P(RecordTest, AnswersEachSenderReportWithOneReceiverReport) {
    Publication publication(fixture_.port(), GetParam());
    ASSERT_TRUE(publication.start());
    // The audio track: the clock pings travel on the first track's RTCP.
    TrackRoad& audio = publication.audio();
    ASSERT_TRUE(publication.sendRtp(audio, rtpPacket(kAudioPayloadType, 1, 1024, kAudioSsrc, true,
                                                     aacPayload({patterned(0x21, 20, 5)}))));
    ASSERT_TRUE(callback_.waitForFrames(1));
    for (int report = 0; report < 2; ++report) {
        ASSERT_TRUE(publication.sendRtcp(audio, senderReport(kAudioSsrc, 1024)));
        const std::optional<Bytes> answer = publication.receiveRtcp(audio, 5s);
        ASSERT_TRUE(answer) << "report " << report;
        const RtcpCompound compound = parseRtcp(*answer);
        EXPECT_TRUE(compound.valid);
        EXPECT_EQ(compound.receiverReports, 1u);
        EXPECT_EQ(compound.sdes, 1u);
        // The answer may hold only the receiver report and the source description. A ping is an
        // APP packet and would make this sum nonzero.
        EXPECT_EQ(compound.senderReports + compound.byes + compound.apps, 0u);
    }
    EXPECT_FALSE(publication.receiveRtcp(audio, 300ms)) << "a second answer to one report";
}

// Worked through: 0xE8000000 is 3892314112, less the 2208988800 seconds between 1900 and 1970
// gives Unix second 1683325312, and the half second makes 1683325312500000 microseconds for RTP
// time 90000.
TEST_P(RecordTest, SenderReportsAlignPresentationTimesToThePublishersClock) {
    // senderReport() says that RTP time 90000 is 0xE8000000.5 on the NTP clock.
    constexpr uint64_t kReportedMicros = (0xE8000000ull - 2208988800ull) * 1000000 + 500000;
    Publication publication(fixture_.port(), GetParam());
    ASSERT_TRUE(publication.start());
    TrackRoad& video = publication.video();
    ASSERT_TRUE(publication.sendRtp(
        video, rtpPacket(kVideoPayloadType, 1, 0, kVideoSsrc, true, patterned(0x41, 40, 1))));
    // The first slice comes as the third frame, behind the two parameter sets. Waiting for it
    // makes sure that the server has seen RTP of this track before the report arrives.
    ASSERT_TRUE(callback_.waitForFrames(3));
    ASSERT_TRUE(publication.sendRtcp(video, senderReport(kVideoSsrc, 90000)));
    // The answer shows that the report was taken in (RTP and RTCP ports are read independently);
    // the clock pings travel on the same channel.
    std::optional<Bytes> answer;
    // Packets without a receiver report are skipped. The loop also ends when nothing comes for 5
    // s, and the assertion after it tells the two cases apart.
    do {
        answer = publication.receiveRtcp(video, 5s);
    } while (answer && parseRtcp(*answer).receiverReports == 0);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(publication.sendRtp(
        video, rtpPacket(kVideoPayloadType, 2, 90000 + 9000, kVideoSsrc, true, patterned(0x41, 40, 2))));
    ASSERT_TRUE(callback_.waitForFrames(4));
    // The second slice is 9000 ticks after the reported RTP time, which at 90 kHz is 100 ms, or
    // 100000 microseconds. Index 3 is that slice: two parameter sets and the first slice come
    // before it.
    EXPECT_EQ(callback_.frames()[3].presentationTime, kReportedMicros + 100000);
}

// Only the TEST_P cases run once per road. The TEST_F cases below use the same fixture without a
// parameter, so they must name their road and cannot call GetParam().
INSTANTIATE_TEST_SUITE_P(Roads, RecordTest, testing::Values(Road::Udp, Road::Tcp),
                         [](const testing::TestParamInfo<Road>& info) {
                             return std::string(info.param == Road::Udp ? "udp" : "tcp");
                         });

// Frames and requests share one TCP connection here. The second slice proves that the server went
// back to reading interleaved frames after it had answered the request.
TEST_F(RecordTest, AnswersARequestBetweenInterleavedFrames) {
    Publication publication(fixture_.port(), Road::Tcp);
    ASSERT_TRUE(publication.start());
    const Bytes first = patterned(0x65, 200, 6);
    const Bytes second = patterned(0x41, 300, 7);
    ASSERT_TRUE(publication.sendRtp(publication.video(),
                                    rtpPacket(kVideoPayloadType, 1, 0, kVideoSsrc, true, first)));
    const std::optional<Response> answer = publication.publisher().request("GET_PARAMETER");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine(), "RTSP/1.0 200 OK");
    EXPECT_EQ(answer->body, "2018.02.28");
    ASSERT_TRUE(publication.sendRtp(publication.video(),
                                    rtpPacket(kVideoPayloadType, 2, 3000, kVideoSsrc, true, second)));
    ASSERT_TRUE(callback_.waitForFrames(4));
    const std::vector<PublishedFrame> video = framesOf(callback_.frames(), 1);
    ASSERT_EQ(video.size(), 4u);
    EXPECT_EQ(video[2].bytes, first);
    EXPECT_EQ(video[3].bytes, second);
}

// The carrier sets up the tracks but never sends RECORD itself. Its connection must go on serving
// both frames and requests although the session was started from elsewhere.
TEST_F(RecordTest, RequestBytesStayWithTheCarryingConnectionWhenRecordCameOnAnother) {
    TestPublisher carrier(fixture_.port());
    ASSERT_TRUE(carrier.announce(kFfmpegH264AacSdp));
    const TransportAnswer video = carrier.setupTcp("streamid=0");
    carrier.setupTcp("streamid=1");
    {
        // This publisher has announced nothing and so has no session id of its own; request() adds
        // no Session header, and the carrier's id is passed in by hand.
        TestPublisher other(fixture_.port());
        const std::optional<Response> recorded =
            other.request("RECORD", "", "Session: " + carrier.sessionId() + "\r\n");
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->statusLine(), "RTSP/1.0 200 OK");
    }  // the connection that sent RECORD goes away first
    const Bytes slice = patterned(0x65, 200, 8);
    ASSERT_TRUE(carrier.sendInterleaved(uint8_t(video.first),
                                        rtpPacket(kVideoPayloadType, 1, 0, kVideoSsrc, true, slice)));
    const std::optional<Response> answer = carrier.request("GET_PARAMETER");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine(), "RTSP/1.0 200 OK");
    // Two parameter sets and the slice make three; back() is the slice.
    ASSERT_TRUE(callback_.waitForFrames(3));
    EXPECT_EQ(framesOf(callback_.frames(), 1).back().bytes, slice);
}

// Over TCP no fragment is lost or reordered, so a shortened frame can only come from the limit on
// the receiving side. The small NAL unit sent afterwards must arrive whole, which shows that the
// surplus of the big one does not spill into the next frame.
TEST_F(RecordTest, CutsAnOversizedNalUnitToTheSinkBuffer) {
    Publication publication(fixture_.port(), Road::Tcp);
    ASSERT_TRUE(publication.start());
    const Bytes huge = patterned(0x65, 2000000, 8);
    const Bytes after = patterned(0x41, 500, 9);
    // At 1400 bytes a fragment, 2000000 bytes take fewer than 1500 packets, so the 16-bit sequence
    // number does not wrap.
    uint16_t sequence = 1;
    const std::vector<Bytes> fragments = fuaPayloads(huge, 1400);
    for (size_t i = 0; i < fragments.size(); ++i) {
        ASSERT_TRUE(
            publication.sendRtp(publication.video(), rtpPacket(kVideoPayloadType, sequence++, 0, kVideoSsrc,
                                                               i + 1 == fragments.size(), fragments[i])));
    }
    ASSERT_TRUE(publication.sendRtp(publication.video(),
                                    rtpPacket(kVideoPayloadType, sequence, 3000, kVideoSsrc, true, after)));
    ASSERT_TRUE(callback_.waitForFrames(4, 20s)) << callback_.frames().size() << " frames";
    const std::vector<PublishedFrame> video = framesOf(callback_.frames(), 1);
    ASSERT_EQ(video.size(), 4u);
    ASSERT_EQ(video[2].bytes.size(), 1000000u);
    // What is delivered must be the first 1000000 bytes, not just any part of that length.
    EXPECT_TRUE(std::equal(video[2].bytes.begin(), video[2].bytes.end(), huge.begin()));
    EXPECT_EQ(video[3].bytes, after);
}

TEST_F(RecordTest, DropsDatagramsFromAnotherAddressThanThePublishers) {
    Publication publication(fixture_.port(), Road::Udp);
    ASSERT_TRUE(publication.start());
    UdpEndpoint intruder("127.0.0.2");
    const Bytes forged = patterned(0x65, 80, 10);
    const Bytes genuine = patterned(0x65, 90, 11);
    ASSERT_TRUE(intruder.sendTo(publication.video().server.first,
                                rtpPacket(kVideoPayloadType, 1, 0, kVideoSsrc, true, forged)));
    ASSERT_TRUE(intruder.sendTo(publication.audio().server.second, senderReport(kAudioSsrc, 0)));
    // Sent after the forged ones: once these are handled, the forged ones would have been too.
    ASSERT_TRUE(publication.sendRtp(publication.video(),
                                    rtpPacket(kVideoPayloadType, 2, 3000, kVideoSsrc, true, genuine)));
    ASSERT_TRUE(publication.sendRtcp(publication.audio(), senderReport(kAudioSsrc, 0)));

    ASSERT_TRUE(callback_.waitForFrames(3));
    const std::vector<PublishedFrame> video = framesOf(callback_.frames(), 1);
    // A forged slice that got through would make this four frames or put other bytes at index 2.
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(video[2].bytes, genuine);
    ASSERT_TRUE(publication.receiveRtcp(publication.audio(), 5s));
    // Both reports are identical, so the number of answers is what counts: one for the genuine
    // report and none after it.
    EXPECT_FALSE(publication.receiveRtcp(publication.audio(), 300ms)) << "the forged report was answered";
    // A deadline of zero looks once without waiting. That is enough, since the 300 ms above have
    // already passed.
    EXPECT_FALSE(intruder.receive(0ms));
}

// Both publishers go away without TEARDOWN. The interleaved session loses the road its media came
// by, whereas the UDP session does not need the RTSP connection for its packets and has to live
// on.
TEST_F(RecordTest, LosingTheConnectionEndsAnInterleavedSessionButNotAUdpOne) {
    auto interleaved = std::make_unique<Publication>(fixture_.port(), Road::Tcp);
    auto udp = std::make_unique<Publication>(fixture_.port(), Road::Udp);
    ASSERT_TRUE(interleaved->start());
    ASSERT_TRUE(udp->start());
    // Read before the reset, as the id is kept by the publisher that is about to be destroyed.
    const uint32_t interleavedId = interleaved->sessionId();
    interleaved.reset();
    udp.reset();
    ASSERT_TRUE(callback_.waitUntil([&] { return !callback_.ends().empty(); }));
    // The predicate must stay false for the whole 300 ms, which gives a wrongly ended UDP session
    // time to be reported.
    EXPECT_FALSE(callback_.waitUntil([&] { return callback_.ends().size() > 1; }, 300ms));
    EXPECT_EQ(callback_.ends(), std::vector<uint32_t>{interleavedId});
    EXPECT_EQ(sessionCount(), 1u);
}

// None of the bytes is the '$' that begins an interleaved frame, and no blank line ever completes
// a request. The host must see the session end exactly once, with nothing left in the server.
TEST_F(RecordTest, AnOverlongRequestBetweenInterleavedFramesClosesTheConnectionCleanly) {
    Publication publication(fixture_.port(), Road::Tcp);
    ASSERT_TRUE(publication.start());
    const uint32_t id = publication.sessionId();
    // The interleaved reader hands these bytes on one by one until the request buffer is full.
    ASSERT_TRUE(publication.publisher().connection().send(std::string(20001, 'A')));
    ASSERT_TRUE(callback_.waitUntil([&] { return !callback_.ends().empty(); }));
    EXPECT_EQ(callback_.ends(), std::vector<uint32_t>{id});
    EXPECT_EQ(sessionCount(), 0u);
}

// The callback lives outside the inner block so that it can still be read after the server is
// destroyed; a second end reported during shut-down would then be in the list.
TEST(RecordSessionEnd, TeardownEndsTheSessionOnce) {
    PublishCallback callback;
    uint32_t id = 0;
    {
        ServerFixture fixture(40, &callback);
        Publication publication(fixture.port(), Road::Udp);
        ASSERT_TRUE(publication.start());
        id = publication.sessionId();
        const std::optional<Response> answer = publication.publisher().teardown();
        ASSERT_TRUE(answer);
        // CSeq is 5 because start() has used four requests: ANNOUNCE, two SETUPs and RECORD.
        EXPECT_EQ(answer->withoutDate(), "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
        ASSERT_TRUE(callback.waitUntil([&] { return !callback.ends().empty(); }));
    }
    // Nothing more at the server's shut-down either.
    EXPECT_EQ(callback.ends(), std::vector<uint32_t>{id});
}

// Two sessions run side by side on one server, one sending only RTP and the other only sender
// reports. Of the two, just the first may end within the 2.5 s, although its packets keep coming.
TEST(RecordSessionEnd, SenderReportsKeepASessionAliveAndRtpAloneDoesNot) {
    PublishCallback callback;
    ServerFixture fixture(1, &callback);
    Publication rtpOnly(fixture.port(), Road::Udp);
    Publication reporting(fixture.port(), Road::Udp);
    ASSERT_TRUE(rtpOnly.start());
    ASSERT_TRUE(reporting.start());
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    uint16_t sequence = 1;
    while (std::chrono::steady_clock::now() < until) {
        // These sends go on after the RTP-only session has ended. That does not fail the
        // assertion, because sendTo() checks only that the datagram was handed to the socket, not
        // that anybody received it.
        ASSERT_TRUE(
            rtpOnly.sendRtp(rtpOnly.video(), rtpPacket(kVideoPayloadType, sequence, sequence * 3000u,
                                                       kVideoSsrc, true, patterned(0x41, 50, sequence))));
        ++sequence;
        ASSERT_TRUE(reporting.sendRtcp(reporting.audio(), senderReport(kAudioSsrc, 0)));
        // Paces the loop; the end of the reporting session must never come.
        callback.waitUntil([&] { return callback.ends().size() > 1; }, 250ms);
    }
    EXPECT_EQ(callback.ends(), std::vector<uint32_t>{rtpOnly.sessionId()});
}

}  // namespace
}  // namespace korvid::test
