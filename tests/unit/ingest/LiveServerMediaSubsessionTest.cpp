// A published track: which media descriptions become one and what it keeps of them, the server port
// search of SETUP, the receivers of each mode, and the life of a stream from SETUP to its end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "ingest/LiveServerMediaSubsession.hh"
#include "ingest/RecordStreamState.hh"
#include "media/MediaSession.hh"
#include "media/ServerMediaSession.hh"
#include "net/Groupsock.hh"

namespace {

using Bytes = std::vector<uint8_t>;
using Rtsp::LiveServerMediaSubsession;
using Rtsp::RecordStreamState;

constexpr uint32_t kSession = 0x1234ABCD;

// prepareStream takes and returns ports in network byte order, while the tests calculate with them
// in host order.
uint16_t networkPort(unsigned port) {
    return htons(uint16_t(port));
}

// A UDP socket bound without address reuse, holding its port while it lives; -1 when taken.
class PortHolder {
public:
    // The address is left zero, which is INADDR_ANY, so the port is claimed on all local
    // interfaces.
    explicit PortHolder(unsigned port) : sock_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in name{};
        name.sin_family = AF_INET;
        name.sin_port = networkPort(port);
        if (::bind(sock_, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0) {
            ::close(sock_);
            // Marks the port as not held, and keeps the destructor from closing the descriptor a
            // second time.
            sock_ = -1;
        }
    }
    ~PortHolder() {
        if (sock_ >= 0) ::close(sock_);
    }
    bool holds() const { return sock_ >= 0; }

private:
    int sock_;
};

// An even port P from first on with P .. P + 5 free just now. Each test that holds ports gives its
// own first, since ctest runs them side by side, and all lie below the system's ephemeral range
// (32768 and up by default), where the sockets that other tests bind to port 0 land.
unsigned freeEvenPortRun(unsigned first) {
    // The step of six keeps the base even as long as first is even. From 20000 the last base tried
    // is 25994, which ends at port 25999, so this range stays clear of a search that starts at
    // 26000.
    for (unsigned base = first; base < first + 6000; base += 6) {
        bool free = true;
        // Each holder is a temporary that gives its port back at the end of the statement. The
        // result is therefore a snapshot, not a reservation.
        for (unsigned port = base; port < base + 6 && free; ++port) free = PortHolder(port).holds();
        if (free) return base;
    }
    // Zero means no free run was found; callers assert on it before using the port.
    return 0;
}

// Supplies the session-level lines, which have to come before any media line. Each media line must
// bring its own line end.
std::string sdpWith(const std::string& mediaLines) {
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + mediaLines;
}

// Payload type 96 ties the m= line to the rtpmap, so an fmtp line passed in extraLines has to name
// 96 too.
std::string videoTrack(const std::string& rtpmap, const std::string& extraLines = "") {
    return "m=video 0 RTP/AVP 96\r\na=rtpmap:96 " + rtpmap + "\r\n" + extraLines;
}

class LiveServerMediaSubsessionTest : public testing::Test {
protected:
    LiveServerMediaSubsessionTest()
        : scheduler_(BasicTaskScheduler::createNew()), env_(BasicUsageEnvironment::createNew(*scheduler_)) {}
    // Closing the stream also closes the tracks it adopted, so only those still in loose_ are
    // closed one by one. reclaim() then shows whether a test left something open, such as a stream
    // it did not end.
    ~LiveServerMediaSubsessionTest() override {
        Medium::close(stream_);
        for (LiveServerMediaSubsession* track : loose_) Medium::close(track);
        EXPECT_TRUE(env_->reclaim()) << "media objects were left behind";
        delete scheduler_;
    }

    // The track made from the first media description of sdp; null when none is made.
    LiveServerMediaSubsession* trackFrom(const std::string& sdp, uint16_t initialPort = 6970,
                                         bool muxed = false) {
        MediaSession* description = MediaSession::createNew(*env_, sdp.c_str());
        // An SDP that yields no session gives null as well, just like a description that makes no
        // track.
        if (description == nullptr) return nullptr;
        LiveServerMediaSubsession* track = LiveServerMediaSubsession::createForTrack(
            *env_, description->subsession(0), nullptr, initialPort, muxed);
        // The description is closed before any test looks at the track, so whatever is checked
        // later must be the track's own copy.
        Medium::close(description);
        // Until it is adopted, the fixture is responsible for closing the track.
        if (track != nullptr) loose_.push_back(track);
        return track;
    }

    // Puts the track into a stream, which numbers it and closes it.
    void adopt(LiveServerMediaSubsession* track) {
        // Created on first use and shared by later calls, so several tracks can join one stream.
        if (stream_ == nullptr) stream_ = ServerMediaSession::createNew(*env_, "live/cam", nullptr, nullptr);
        stream_->addSubsession(track);
        // The stream closes the track from now on; left in this list it would be closed twice. The
        // track must come from trackFrom, since erase needs an entry to be found.
        loose_.erase(std::find(loose_.begin(), loose_.end(), track));
    }

    // What SETUP hands back. The token is a RecordStreamState behind a void pointer, and endStream
    // takes it by reference and sets it to null. Ports and destination are in network byte order.
    struct Prepared {
        void* token = nullptr;
        uint16_t serverRtpPort = 0;
        uint16_t serverRtcpPort = 0;
        uint32_t destination = 0;
    };
    // Client ports are given in host order. The destination goes in as zero, meaning unset. The
    // tests use mode 0 for RTP and mode 2 for raw UDP.
    Prepared prepare(LiveServerMediaSubsession& track, uint32_t session, uint8_t mode, unsigned clientRtp,
                     unsigned clientRtcp, int tcpSocket = -1) {
        Prepared prepared;
        prepared.serverRtcpPort = 0xBEEF;  // shows whether it was written
        uint8_t ttl = 255;
        // Starts out true so that the check below fails unless prepareStream really clears it.
        bool multicast = true;
        track.prepareStream(session, htonl(INADDR_LOOPBACK), mode, networkPort(clientRtp),
                            networkPort(clientRtcp), tcpSocket, 0, 1, prepared.destination, ttl, multicast,
                            prepared.serverRtpPort, prepared.serverRtcpPort, prepared.token);
        EXPECT_FALSE(multicast);
        return prepared;
    }

    BasicTaskScheduler* scheduler_;
    BasicUsageEnvironment* env_;
    ServerMediaSession* stream_ = nullptr;
    std::vector<LiveServerMediaSubsession*> loose_;
};

// ----- creation -----

struct CodecCase {
    const char* rtpmap;
    uint32_t codec;  // 0: no track is made
};

class CreateForTrackTest : public LiveServerMediaSubsessionTest,
                           public testing::WithParamInterface<CodecCase> {};

TEST_P(CreateForTrackTest, AcceptsExactlyTheThreeCodecs) {
    LiveServerMediaSubsession* track = trackFrom(sdpWith(videoTrack(GetParam().rtpmap)));
    if (GetParam().codec == 0) {
        EXPECT_EQ(track, nullptr);
    } else {
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->codecType(), GetParam().codec);
    }
}

// H264X and H26 are one character longer and shorter than an accepted name, so a comparison by
// prefix or by length would be caught. The other two refused names are ordinary codecs that are
// simply not supported.
INSTANTIATE_TEST_SUITE_P(Codecs, CreateForTrackTest,
                         testing::Values(CodecCase{"H264/90000", 1}, CodecCase{"H265/90000", 2},
                                         CodecCase{"MPEG4-GENERIC/44100/2", 3},
                                         // The SDP parser upper-cases encoding names.
                                         CodecCase{"h264/90000", 1}, CodecCase{"H264X/90000", 0},
                                         CodecCase{"H26/90000", 0}, CodecCase{"PCMU/8000", 0},
                                         CodecCase{"MP4V-ES/90000", 0}));

TEST_F(LiveServerMediaSubsessionTest, AMediaDescriptionWithoutEncodingNameMakesNoTrack) {
    // Payload type 96 is dynamic and has no meaning without an rtpmap, so the codec stays unknown.
    EXPECT_EQ(trackFrom(sdpWith("m=video 0 RTP/AVP 96\r\na=control:t\r\n")), nullptr);
    EXPECT_EQ(LiveServerMediaSubsession::createForTrack(*env_, nullptr, nullptr, 6970, false), nullptr);
}

TEST_F(LiveServerMediaSubsessionTest, KeepsWhatTheDepacketizerNeeds) {
    // The fmtp items are separated with and without a blank after the semicolon, and both
    // spellings have to be read.
    LiveServerMediaSubsession* track =
        trackFrom(sdpWith("m=audio 0 RTP/AVP 97\r\nb=AS:128\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
                          "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13; indexlength=3; "
                          "indexdeltalength=3; config=1210\r\n"
                          "a=control:streamid=1\r\n"));
    ASSERT_NE(track, nullptr);
    const Rtsp::TrackCodecInfo& info = track->trackInfo();
    EXPECT_EQ(info.payloadType, 97);
    EXPECT_EQ(info.timestampFrequency, 44100u);
    EXPECT_EQ(info.bandwidthKbps, 128u);
    EXPECT_EQ(info.mode, "AAC-hbr");
    EXPECT_EQ(info.sizeLength, 13u);
    EXPECT_EQ(info.indexLength, 3u);
    EXPECT_EQ(info.indexDeltaLength, 3u);
    EXPECT_TRUE(info.parameterSets.empty()) << "the AAC config is not handed on";

    // The control value names the track, but only once it belongs to a stream.
    EXPECT_EQ(track->trackName(), nullptr);
    adopt(track);
    EXPECT_STREQ(track->trackName(), "streamid=1");
}

TEST_F(LiveServerMediaSubsessionTest, ATrackWithoutControlHasNoName) {
    LiveServerMediaSubsession* track = trackFrom(sdpWith(videoTrack("H264/90000")));
    ASSERT_NE(track, nullptr);
    // Joining a stream is what makes a control value visible as the name, so the check comes after
    // it; before that, null would prove nothing.
    adopt(track);
    EXPECT_EQ(track->trackName(), nullptr);
}

TEST_F(LiveServerMediaSubsessionTest, DecodesTheParameterSetsInTheOrderTheHostNeedsThem) {
    // ffmpeg's sets, the first without its padding, with a blank and an empty item.
    LiveServerMediaSubsession* h264 = trackFrom(sdpWith(videoTrack(
        "H264/90000",
        "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z2QAH6zZQFAFuhAAAAMAEAAAAwPA8YMZYA,, "
        "aOvjyyLA\r\n")));
    ASSERT_NE(h264, nullptr);
    const std::vector<Bytes>& sets = h264->trackInfo().parameterSets;
    // The list has three items between its commas; the empty one is dropped instead of becoming an
    // empty set.
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0], (Bytes{0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBA, 0x10, 0x00, 0x00,
                              0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xC0, 0xF1, 0x83, 0x19, 0x60}));
    EXPECT_EQ(sets[1], (Bytes{0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0}));

    // VPS, SPS, PPS whatever order the fmtp line lists them in.
    LiveServerMediaSubsession* h265 = trackFrom(sdpWith(
        videoTrack("H265/90000",
                   "a=fmtp:96 sprop-pps=RAHBcrRiQA==; sprop-sps=QgEBAWAAAAMAkAAAAwAAAwBdoAKAgC0WWVmkkyvA; "
                   "sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwBdlZgJ\r\n")));
    ASSERT_NE(h265, nullptr);
    const std::vector<Bytes>& units = h265->trackInfo().parameterSets;
    // The fmtp line names them as PPS, SPS, VPS, the exact reverse of the order expected here.
    ASSERT_EQ(units.size(), 3u);
    // In H.265 the unit type sits above the lowest bit of the first byte: 0x40 >> 1 is 32 for VPS,
    // 0x42 >> 1 is 33 for SPS and 0x44 >> 1 is 34 for PPS.
    EXPECT_EQ(units[0].front(), 0x40);  // VPS
    EXPECT_EQ(units[1].front(), 0x42);  // SPS
    EXPECT_EQ(units[2], (Bytes{0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40}));
}

TEST_F(LiveServerMediaSubsessionTest, RtpPortsStartEvenUnlessRtcpIsMuxed) {
    // An odd start is rounded up, 6971 to 6972, so that RTP is even and RTCP takes the odd port
    // after it. With muxing there is no second port to pair, and 6971 stays.
    for (const auto& [given, muxed, first] :
         {std::tuple{6970, false, 6970}, std::tuple{6971, false, 6972}, std::tuple{6971, true, 6971}}) {
        LiveServerMediaSubsession* track =
            trackFrom(sdpWith(videoTrack("H264/90000")), uint16_t(given), muxed);
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->initialPort(), first) << given << (muxed ? " muxed" : "");
    }
}

TEST(LiveServerMediaSubsession, ReceiveBuffersHoldABurstOfTheEstimate) {
    // Codecs 1 and 2 get three seconds of the estimate and codec 3 half a second: 50000 kbit/s is
    // 6250000 bytes a second, times 3 makes 18750000, while 10000 kbit/s of codec 3 gives 625000.
    // Low estimates meet a floor: 20000 kbit/s of codec 1 would need 7500000 bytes but gets
    // 10485760, and 96 kbit/s of codec 3 would need 6000 but gets 102400.
    for (const auto& [codec, estimate, size] :
         {std::tuple{1u, 2000u, 10485760u}, std::tuple{1u, 20000u, 10485760u},
          std::tuple{2u, 50000u, 18750000u}, std::tuple{3u, 96u, 102400u}, std::tuple{3u, 10000u, 625000u},
          std::tuple{1u, 200000u, 75000000u},
          // 30 tenths of a second at 12 Gbit/s are 4500000000 bytes, which wrap past 2^32.
          std::tuple{1u, 12000000u, 205032704u}}) {
        EXPECT_EQ(LiveServerMediaSubsession::receiveBufferSize(codec, estimate), size)
            << "codec " << codec << " at " << estimate << " kbit/s";
    }
}

// ----- SETUP -----

TEST_F(LiveServerMediaSubsessionTest, TakesTheFirstFreePortPair) {
    // Two pairs are taken below, base to base + 3, which the free run of six covers.
    const unsigned base = freeEvenPortRun(20000);
    ASSERT_NE(base, 0u);
    LiveServerMediaSubsession* track = trackFrom(sdpWith(videoTrack("H264/90000")), uint16_t(base));
    ASSERT_NE(track, nullptr);

    Prepared first = prepare(*track, kSession, 0, 5000, 5001);
    ASSERT_NE(first.token, nullptr);
    EXPECT_EQ(ntohs(first.serverRtpPort), base);
    EXPECT_EQ(ntohs(first.serverRtcpPort), base + 1);
    EXPECT_EQ(first.destination, htonl(INADDR_LOOPBACK)) << "an unset destination becomes the client's";
    // A second session while the first pair is held.
    Prepared second = prepare(*track, kSession + 1, 0, 5002, 5003);
    EXPECT_EQ(ntohs(second.serverRtpPort), base + 2);
    EXPECT_EQ(ntohs(second.serverRtcpPort), base + 3);
    // Each session ends with its own token; while one is still open its sockets and sources stay
    // alive.
    track->endStream(kSession, first.token);
    track->endStream(kSession + 1, second.token);
    EXPECT_EQ(first.token, nullptr);
    // The holder binds without address reuse, so it can succeed only if the stream's socket is
    // really closed.
    EXPECT_TRUE(PortHolder(base).holds()) << "ending the stream releases its ports";
}

TEST_F(LiveServerMediaSubsessionTest, SkipsAPairThatIsPartlyTaken) {
    const unsigned base = freeEvenPortRun(26000);
    ASSERT_NE(base, 0u);
    LiveServerMediaSubsession* track = trackFrom(sdpWith(videoTrack("H264/90000")), uint16_t(base));
    ASSERT_NE(track, nullptr);
    {
        // The RTCP port is taken: both are given up and the search goes on above it.
        PortHolder rtcpTaken(base + 1);
        // The search binds base, fails on base + 1, lets base go and continues with base + 2 and
        // base + 3.
        Prepared prepared = prepare(*track, kSession, 0, 5000, 5001);
        EXPECT_EQ(ntohs(prepared.serverRtpPort), base + 2);
        EXPECT_EQ(ntohs(prepared.serverRtcpPort), base + 3);
        // Ended inside the block because the next one needs base + 2 for its RTCP port.
        track->endStream(kSession, prepared.token);
    }
    {
        // The RTP port is taken: the pair starts on the odd port.
        PortHolder rtpTaken(base);
        // The search begins at the track's initial port again, not after the pair used last. Base
        // fails, and one port up gives base + 1 and base + 2.
        Prepared prepared = prepare(*track, kSession, 0, 5000, 5001);
        EXPECT_EQ(ntohs(prepared.serverRtpPort), base + 1);
        EXPECT_EQ(ntohs(prepared.serverRtcpPort), base + 2);
        track->endStream(kSession, prepared.token);
    }
}

TEST_F(LiveServerMediaSubsessionTest, MakesTheReceiversOfTheMode) {
    // The b=AS line sets a bandwidth that can be told apart from an estimate made for the codec.
    LiveServerMediaSubsession* track = trackFrom(sdpWith(videoTrack("H265/90000", "b=AS:5000\r\n")));
    ASSERT_NE(track, nullptr);

    Prepared rtp = prepare(*track, kSession, 0, 5000, 5001);
    // The cast relies on prepareStream storing a RecordStreamState in the token; the tests look
    // inside it, while the track's callers only pass it back.
    auto* rtpState = static_cast<RecordStreamState*>(rtp.token);
    ASSERT_NE(rtpState, nullptr);
    EXPECT_NE(rtpState->rtpSource(), nullptr);
    EXPECT_EQ(rtpState->datagramSource(), nullptr);
    EXPECT_NE(rtpState->sink(), nullptr);
    // RTCP is not muxed on this track, so it needs a socket of its own.
    EXPECT_NE(rtpState->rtcpSocket(), rtpState->rtpSocket());
    EXPECT_EQ(rtpState->bandwidthKbps(), 5000u) << "b=AS replaces the codec's estimate";
    EXPECT_EQ(rtpState->rtcpInstance(), nullptr) << "RTCP starts with the stream";
    EXPECT_EQ(rtpState->rtpSocket()->destinationCount(), 0u) << "destinations are added at the start";

    // Raw UDP: the client gives no RTCP port; each datagram becomes a frame.
    Prepared raw = prepare(*track, kSession + 1, 2, 5002, 0);
    auto* rawState = static_cast<RecordStreamState*>(raw.token);
    ASSERT_NE(rawState, nullptr);
    EXPECT_EQ(rawState->rtpSource(), nullptr);
    EXPECT_NE(rawState->datagramSource(), nullptr);
    EXPECT_EQ(rawState->rtcpSocket(), nullptr);
    // The marker set in prepare() is still there, so the argument was left untouched rather than
    // set to zero.
    EXPECT_EQ(raw.serverRtcpPort, 0xBEEF) << "no RTCP port is named";

    track->endStream(kSession, rtp.token);
    track->endStream(kSession + 1, raw.token);
}

TEST_F(LiveServerMediaSubsessionTest, WithoutAClientPortOnlyTheDestinationIsRecorded) {
    LiveServerMediaSubsession* track = trackFrom(sdpWith(videoTrack("H264/90000")));
    ASSERT_NE(track, nullptr);
    // An RTP port of zero stands for a client that named none; the RTCP port of 1 does not make up
    // for it.
    Prepared prepared = prepare(*track, kSession, 3, 0, 1);
    EXPECT_EQ(prepared.token, nullptr);
    EXPECT_EQ(prepared.serverRtpPort, 0);
    ASSERT_NE(track->destinationOf(kSession), nullptr);
    EXPECT_FALSE(track->destinationOf(kSession)->isTcp);
    // The token is null here, and endStream still has to forget the recorded destination.
    track->endStream(kSession, prepared.token);
    EXPECT_EQ(track->destinationOf(kSession), nullptr);
}

// ----- the stream -----

TEST_F(LiveServerMediaSubsessionTest, StartingMakesRtcpOnceAndHooksTheClientPorts) {
    LiveServerMediaSubsession* track = trackFrom(sdpWith(videoTrack("H264/90000")));
    ASSERT_NE(track, nullptr);
    Prepared prepared = prepare(*track, kSession, 0, 5000, 5001);
    auto* state = static_cast<RecordStreamState*>(prepared.token);
    ASSERT_NE(state, nullptr);
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    int livenessNotes = 0;
    // A lambda without captures converts to the plain function pointer that beginStream takes; the
    // counter travels through the void pointer.
    TaskFunc* note = [](void* count) { ++*static_cast<int*>(count); };

    // The destination recorded by prepare() for this session is what gets added to the sockets
    // now, so SETUP has to come first.
    track->beginStream(kSession, prepared.token, note, &livenessNotes, sequence, timestamp, nullptr, nullptr);
    RTCPInstance* rtcp = state->rtcpInstance();
    ASSERT_NE(rtcp, nullptr);
    EXPECT_TRUE(state->isReceiving());
    // One destination per socket, where SETUP alone leaves none.
    EXPECT_EQ(state->rtpSocket()->destinationCount(), 1u);
    EXPECT_EQ(state->rtcpSocket()->destinationCount(), 1u);
    RTPSink* rtpSink = nullptr;
    RTCPInstance* endpoint = nullptr;
    track->streamEndpoints(prepared.token, rtpSink, endpoint);
    EXPECT_EQ(endpoint, rtcp);

    // Held, then started again: the same receivers go on.
    track->holdStream(kSession, prepared.token);
    EXPECT_FALSE(state->isReceiving());
    track->beginStream(kSession, prepared.token, note, &livenessNotes, sequence, timestamp, nullptr, nullptr);
    EXPECT_TRUE(state->isReceiving());
    // A second instance would replace the one that streamEndpoints has already handed out.
    EXPECT_EQ(state->rtcpInstance(), rtcp);
    // Starting again must not add the client's address a second time.
    EXPECT_EQ(state->rtcpSocket()->destinationCount(), 1u);

    // A session without a recorded destination starts nothing.
    track->beginStream(kSession + 7, prepared.token, note, &livenessNotes, sequence, timestamp, nullptr,
                       nullptr);
    // No event loop runs in this test and no client sends RTCP, so the count could rise only if
    // starting a stream called the note itself.
    EXPECT_EQ(livenessNotes, 0);

    // Only kSession has anything to end; the start for kSession + 7 left nothing behind.
    track->endStream(kSession, prepared.token);
    EXPECT_EQ(prepared.token, nullptr);
    EXPECT_EQ(track->destinationOf(kSession), nullptr);
}

}  // namespace
