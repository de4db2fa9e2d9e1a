/*
 * Checks how SDP text becomes a MediaSession and its subsessions. The tests hand a description to
 * the fixture's parse(), which returns an owning pointer, then read the session or one track
 * through its accessors. Three tables drive most of the work: the fields of a media description,
 * fmtp parameters looked up by name, and text that must be refused. The other tests take the
 * description as a whole: session-level lines, the subsession limit, and malformed, long or
 * truncated input. Sessions have to be closed before TearDown, which checks that the environment
 * has no media left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "FfmpegSessionDescriptions.hh"
#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "media/MediaSession.hh"

namespace {

// Failure messages name the table row rather than dumping its SDP.
template <typename Case, typename = decltype(Case::name)>
std::ostream& operator<<(std::ostream& os, const Case& row) {
    // The decltype(Case::name) parameter removes this overload for types without a name member, so
    // other values print as before.
    return os << row.name;
}

// GStreamer's rtspclientsink: LF line ends, audio first, payload type 96 on both tracks, session-level
// control URL and "c=" inside the media descriptions.
const char kGStreamerSdp[] =
    "v=0\n"
    "o=- 1188340656180883 1 IN IP4 127.0.0.1\n"
    "s=Session streamed with GStreamer\n"
    "i=rtsp-server\n"
    "t=0 0\n"
    "a=tool:GStreamer\n"
    "a=type:broadcast\n"
    "a=control:rtsp://127.0.0.1:8554/live\n"
    "m=audio 0 RTP/AVP 96\n"
    "c=IN IP4 0.0.0.0\n"
    "a=rtpmap:96 MPEG4-GENERIC/48000/2\n"
    "a=fmtp:96 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1190;sizelength=13;indexlength=3;"
    "indexdeltalength=3\n"
    "a=control:stream=0\n"
    "a=mode:RECORD\n"
    "m=video 0 RTP/AVP 96\n"
    "c=IN IP4 0.0.0.0\n"
    "a=rtpmap:96 H264/90000\n"
    "a=framerate:30\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHtkAoD2wEQAAAwABAAADADyPFi5I,aMuMsg==;"
    "profile-level-id=42c01e\n"
    "a=control:stream=1\n"
    "a=mode:RECORD\n";

// Gives each test its own scheduler and environment. Session pointers belong in the test body: one
// kept in a fixture member would still be open when TearDown looks for leftover media.
class MediaSessionTest : public ::testing::Test {
protected:
    // A session is released through Medium::close() rather than delete, so the default deleter of
    // unique_ptr will not do.
    struct Closer {
        void operator()(MediaSession* session) const { Medium::close(session); }
    };
    using SessionPtr = std::unique_ptr<MediaSession, Closer>;

    void SetUp() override {
        scheduler_.reset(BasicTaskScheduler::createNew());
        ASSERT_NE(scheduler_, nullptr);
        env_ = BasicUsageEnvironment::createNew(*scheduler_);
    }
    // Every parsed session was closed, which frees the media table.
    void TearDown() override {
        EXPECT_EQ(env_->liveMediaPriv, nullptr);
        // Runs while scheduler_ still exists, since the fixture's members are destroyed only after
        // TearDown. env_ must not be used after this.
        EXPECT_TRUE(env_->reclaim());
    }

    // Parses an exactly-sized heap copy, so that AddressSanitizer reports any read past the NUL.
    SessionPtr parse(const std::string& sdp) {
        // The extra byte takes the terminating NUL along, and memcpy also carries any NUL inside
        // the text, where a string copy would stop. The buffer is freed on return, so the session
        // must own whatever it keeps: the tests read its strings later.
        std::unique_ptr<char[]> text(new char[sdp.size() + 1]);
        std::memcpy(text.get(), sdp.c_str(), sdp.size() + 1);
        return SessionPtr(MediaSession::createNew(*env_, text.get()));
    }

    std::unique_ptr<BasicTaskScheduler> scheduler_;
    BasicUsageEnvironment* env_ = nullptr;
};

// ---- What each media description yields ----

struct TrackCase {
    const char* name;
    std::string sdp;
    // Position among the m= lines, counted from 0 whatever the medium: audio is 0 in the GStreamer
    // text and 1 in the FFmpeg ones.
    unsigned index;
    const char* mediumName;
    const char* protocolName;
    // Port of the m= line without the count after a slash, so 5004/2 gives 5004. A port of 65536
    // does not fit in 16 bits and gives 0, while the payload type on the same line is still read.
    uint16_t clientPortNum;
    // First format of the m= line, so "98 96" gives 98. A missing, non-numeric or above-127 format
    // gives 0, which is also the number of PCMU; the null codec tells the two apart.
    uint8_t payloadType;
    // Upper-cased from the rtpmap line, or derived from the payload type when that is a static
    // one. A later rtpmap for the same type replaces an earlier one, and one for another type has
    // no effect.
    const char* codecName;  // null: no codec
    // Non-zero in every row. When rtpmap gives no usable rate it comes from the codec (48000 for
    // opus) or from the static type (16000 for DVI4 under type 6). With neither to go by it is
    // 8000 for audio and 90000 for video or an empty medium name.
    unsigned rtpTimestampFrequency;
    // Last part of the rtpmap value, 2 in L16/22050/2. It is 1 when left out, except that static
    // type 10 is stereo by itself.
    unsigned numChannels;
    const char* controlPath;  // null: none
    // Taken from b=AS, in upper or lower case, and the last such line wins: 100 then 300 gives
    // 300, and a following b=TIAS leaves that alone. 4294967295 is the largest value that fits;
    // 4294967296 and plain words give 0.
    unsigned bandwidth;
};

// Supplies the session-level lines, so that a row spells out only its media part. The text passed
// in has to bring its own m= line and line ends.
std::string media(const std::string& lines) {
    return "v=0\r\ns=-\r\nt=0 0\r\n" + lines;
}

// Each row parses its text afresh and looks at one track, so a text with two tracks needs two
// rows. The values follow the field order of TrackCase, and a new row has to give them all: an
// omitted one would quietly become null or 0.
const TrackCase kTracks[] = {
    {"FfmpegVideo", korvid::test::kFfmpegH264AacSdp, 0, "video", "RTP/AVP", 0, 96, "H264", 90000, 1,
     "streamid=0", 2000},
    {"FfmpegAudio", korvid::test::kFfmpegH264AacSdp, 1, "audio", "RTP/AVP", 0, 97, "MPEG4-GENERIC", 44100, 2,
     "streamid=1", 128},
    {"H265Video", korvid::test::kFfmpegH265AacSdp, 0, "video", "RTP/AVP", 0, 96, "H265", 90000, 1,
     "streamid=0", 0},
    {"H265Audio", korvid::test::kFfmpegH265AacSdp, 1, "audio", "RTP/AVP", 0, 97, "MPEG4-GENERIC", 48000, 1,
     "streamid=1", 0},
    {"GStreamerAudioFirst", kGStreamerSdp, 0, "audio", "RTP/AVP", 0, 96, "MPEG4-GENERIC", 48000, 2,
     "stream=0", 0},
    {"GStreamerVideoSecond", kGStreamerSdp, 1, "video", "RTP/AVP", 0, 96, "H264", 90000, 1, "stream=1", 0},
    {"LowerCaseNameUpperCased", media("m=video 5000 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n"), 0, "video",
     "RTP/AVP", 5000, 96, "H264", 90000, 1, nullptr, 0},
    {"MixedCaseAttributeNames",
     media("m=audio 0 RTP/AVP 97\r\na=RTPMAP:97 mpeg4-generic/32000\r\n"
           "a=Control:t1\r\nb=as:64\r\n"),
     0, "audio", "RTP/AVP", 0, 97, "MPEG4-GENERIC", 32000, 1, "t1", 64},
    {"VideoRateOmitted", media("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265\r\n"), 0, "video", "RTP/AVP", 0, 96,
     "H265", 90000, 1, nullptr, 0},
    {"AudioRateOmitted", media("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC\r\n"), 0, "audio",
     "RTP/AVP", 0, 97, "MPEG4-GENERIC", 8000, 1, nullptr, 0},
    {"RateOmittedKnownCodec", media("m=audio 0 RTP/AVP 111\r\na=rtpmap:111 opus\r\n"), 0, "audio", "RTP/AVP",
     0, 111, "OPUS", 48000, 1, nullptr, 0},
    {"ZeroOrNonNumericRateIsOmitted", media("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\n"), 0, "video",
     "RTP/AVP", 0, 96, "H264", 90000, 1, nullptr, 0},
    {"HugeRateRefused", media("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/99999999999999999999\r\n"), 0,
     "video", "RTP/AVP", 0, 96, "H264", 90000, 1, nullptr, 0},
    {"StaticPcmu", media("m=audio 0 RTP/AVP 0\r\n"), 0, "audio", "RTP/AVP", 0, 0, "PCMU", 8000, 1, nullptr,
     0},
    {"StaticMpa", media("m=audio 0 RTP/AVP 14\r\n"), 0, "audio", "RTP/AVP", 0, 14, "MPA", 90000, 1, nullptr,
     0},
    {"StaticJpeg", media("m=video 0 RTP/AVP 26\r\n"), 0, "video", "RTP/AVP", 0, 26, "JPEG", 90000, 1, nullptr,
     0},
    {"StaticMpv", media("m=video 0 RTP/AVP 32\r\n"), 0, "video", "RTP/AVP", 0, 32, "MPV", 90000, 1, nullptr,
     0},
    {"StaticMp2t", media("m=video 0 RTP/AVP 33\r\n"), 0, "video", "RTP/AVP", 0, 33, "MP2T", 90000, 1, nullptr,
     0},
    {"StaticStereoL16", media("m=audio 0 RTP/AVP 10\r\n"), 0, "audio", "RTP/AVP", 0, 10, "L16", 44100, 2,
     nullptr, 0},
    {"StaticRtpmapWithoutRate", media("m=audio 0 RTP/AVP 6\r\na=rtpmap:6 DVI4\r\n"), 0, "audio", "RTP/AVP", 0,
     6, "DVI4", 16000, 1, nullptr, 0},
    {"RtpmapOverridesStaticType", media("m=audio 0 RTP/AVP 0\r\na=rtpmap:0 L16/22050/2\r\n"), 0, "audio",
     "RTP/AVP", 0, 0, "L16", 22050, 2, nullptr, 0},
    {"DynamicWithoutRtpmap", media("m=video 0 RTP/AVP 96\r\n"), 0, "video", "RTP/AVP", 0, 96, nullptr, 90000,
     1, nullptr, 0},
    {"RtpmapOfOtherPayloadTypeIgnored", media("m=video 0 RTP/AVP 96 97\r\na=rtpmap:97 H264/90000\r\n"), 0,
     "video", "RTP/AVP", 0, 96, nullptr, 90000, 1, nullptr, 0},
    {"SecondFormatIgnored",
     media("m=video 0 RTP/AVP 98 96\r\na=rtpmap:96 H264/90000\r\n"
           "a=rtpmap:98 H265/90000\r\n"),
     0, "video", "RTP/AVP", 0, 98, "H265", 90000, 1, nullptr, 0},
    {"PortCountAndExtraBlanks",
     media("m=video  5004/2\tRTP/AVP  96 \r\na=rtpmap:96  H264/90000 \r\n"
           "a=control: trackID=1 \r\n"),
     0, "video", "RTP/AVP", 5004, 96, "H264", 90000, 1, "trackID=1", 0},
    {"ControlUrlKeepsColons", media("m=video 0 RTP/AVP 96\r\na=control:rtsp://h:8554/live/track2\r\n"), 0,
     "video", "RTP/AVP", 0, 96, nullptr, 90000, 1, "rtsp://h:8554/live/track2", 0},
    {"EmptyControlIsNone", media("m=video 0 RTP/AVP 96\r\na=control:\r\n"), 0, "video", "RTP/AVP", 0, 96,
     nullptr, 90000, 1, nullptr, 0},
    {"LaterLinesReplaceEarlier",
     media("m=video 0 RTP/AVP 96\r\nb=AS:100\r\nb=AS:300\r\nb=TIAS:5\r\n"
           "a=rtpmap:96 H264/90000\r\na=rtpmap:96 H265/90000\r\n"),
     0, "video", "RTP/AVP", 0, 96, "H265", 90000, 1, nullptr, 300},
    {"BandwidthNotANumber", media("m=video 0 RTP/AVP 96\r\nb=AS:fast\r\n"), 0, "video", "RTP/AVP", 0, 96,
     nullptr, 90000, 1, nullptr, 0},
    {"HugeBandwidthRefused", media("m=video 0 RTP/AVP 96\r\nb=AS:4294967296\r\n"), 0, "video", "RTP/AVP", 0,
     96, nullptr, 90000, 1, nullptr, 0},
    {"LargestBandwidth", media("m=video 0 RTP/AVP 96\r\nb=AS:4294967295\r\n"), 0, "video", "RTP/AVP", 0, 96,
     nullptr, 90000, 1, nullptr, 4294967295u},
    // A description that cannot be used is kept, without a codec, so that the ANNOUNCE fails on it.
    {"NoFormat", media("m=video 0 RTP/AVP\r\na=rtpmap:0 H264/90000\r\n"), 0, "video", "RTP/AVP", 0, 0,
     nullptr, 90000, 1, nullptr, 0},
    {"NonNumericPayloadType", media("m=audio 0 RTP/AVP pcmu\r\na=rtpmap:0 PCMU/8000\r\n"), 0, "audio",
     "RTP/AVP", 0, 0, nullptr, 8000, 1, nullptr, 0},
    {"PayloadTypeAbove127", media("m=video 0 RTP/AVP 128\r\na=rtpmap:128 H264/90000\r\n"), 0, "video",
     "RTP/AVP", 0, 0, nullptr, 90000, 1, nullptr, 0},
    {"EmptyMediaLine", media("m=\r\n"), 0, "", "", 0, 0, nullptr, 90000, 1, nullptr, 0},
    {"PortOutOfRange", media("m=video 65536 RTP/AVP 96\r\n"), 0, "video", "RTP/AVP", 0, 96, nullptr, 90000, 1,
     nullptr, 0},
};

// Uses WithParamInterface because TestWithParam would bring in a second ::testing::Test base
// beside the fixture's.
class MediaSessionTrackTest : public MediaSessionTest, public ::testing::WithParamInterface<TrackCase> {};

TEST_P(MediaSessionTrackTest, FieldsOfTheMediaDescription) {
    const TrackCase& row = GetParam();
    SessionPtr session = parse(row.sdp);
    ASSERT_NE(session, nullptr);
    MediaSubsession* track = session->subsession(row.index);
    // ASSERT ends the row here, since the checks below dereference the track.
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(&track->parentSession(), session.get());
    EXPECT_STREQ(track->mediumName(), row.mediumName);
    EXPECT_STREQ(track->protocolName(), row.protocolName);
    EXPECT_EQ(track->clientPortNum(), row.clientPortNum);
    EXPECT_EQ(track->rtpPayloadFormat(), row.payloadType);
    // EXPECT_STREQ treats null as equal only to null, so a row can tell a missing codec from an
    // empty name.
    EXPECT_STREQ(track->codecName(), row.codecName);
    EXPECT_EQ(track->rtpTimestampFrequency(), row.rtpTimestampFrequency);
    EXPECT_EQ(track->numChannels(), row.numChannels);
    EXPECT_STREQ(track->controlPath(), row.controlPath);
    EXPECT_EQ(track->bandwidth(), row.bandwidth);
}

// GoogleTest builds the test name from the row's name, so row names must be unique and hold no
// blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Sdp, MediaSessionTrackTest, ::testing::ValuesIn(kTracks),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- "a=fmtp:" parameters ----

struct AttributeCase {
    const char* name;
    std::string sdp;
    unsigned index;
    const char* attribute;
    // Text of the value, which is empty rather than null when the track has no such parameter.
    const char* text;
    // The whole text read as an unsigned decimal, or 0: "1210" gives 1210, while "64001F", "-1"
    // and 4294967296, one past the 32-bit range, give 0. A 0 therefore does not show that the
    // parameter is missing.
    unsigned number;
};

// Declares payload type 96 first, so that an fmtp line for 96 belongs to the track and one for 97
// does not.
std::string withFmtp(const std::string& fmtpLines) {
    return media("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" + fmtpLines);
}

// A value runs from the first equals sign to the next semicolon, which keeps the commas and the ==
// padding of base64 text. Names match in any case on both sides, and blanks around names and
// values are dropped. A second fmtp line adds to the first and replaces equal names: a=1 followed
// by b=2;a=3 leaves a as 3. A parameter with an empty name, as in =5, is not found under "".
const AttributeCase kAttributes[] = {
    {"FfmpegBlankAfterSemicolon", korvid::test::kFfmpegH264AacSdp, 1, "indexlength", "3", 3},
    {"FfmpegMode", korvid::test::kFfmpegH264AacSdp, 1, "mode", "AAC-hbr", 0},
    {"FfmpegSizeLength", korvid::test::kFfmpegH264AacSdp, 1, "sizelength", "13", 13},
    {"FfmpegConfig", korvid::test::kFfmpegH264AacSdp, 1, "config", "1210", 1210},
    {"FfmpegParameterSetsKeepPadding", korvid::test::kFfmpegH264AacSdp, 0, "sprop-parameter-sets",
     "Z2QAH6zZQFAFuhAAAAMAEAAAAwPA8YMZYA==,aOvjyyLA", 0},
    {"HexValueIsNoNumber", korvid::test::kFfmpegH264AacSdp, 0, "profile-level-id", "64001F", 0},
    {"NameInAnyCase", korvid::test::kFfmpegH264AacSdp, 1, "SizeLength", "13", 13},
    {"H265Vps", korvid::test::kFfmpegH265AacSdp, 0, "sprop-vps", "QAEMAf//AWAAAAMAkAAAAwAAAwBdlZgJ", 0},
    {"H265Pps", korvid::test::kFfmpegH265AacSdp, 0, "sprop-pps", "RAHBcrRiQA==", 0},
    {"GStreamerVideoParameterSets", kGStreamerSdp, 1, "sprop-parameter-sets",
     "Z0LAHtkAoD2wEQAAAwABAAADADyPFi5I,aMuMsg==", 0},
    // Both GStreamer tracks use payload type 96: each keeps only its own fmtp line.
    {"GStreamerAudioHasNoVideoParameter", kGStreamerSdp, 0, "packetization-mode", "", 0},
    {"GStreamerVideoHasNoAudioParameter", kGStreamerSdp, 1, "sizelength", "", 0},
    {"Absent", withFmtp("a=fmtp:96 packetization-mode=1\r\n"), 0, "sprop-depack-buf-nalus", "", 0},
    {"StoredNameInAnyCase", withFmtp("a=fmtp:96 SPROP-DEPACK-BUF-NALUS=2\r\n"), 0, "sprop-depack-buf-nalus",
     "2", 2},
    {"BlanksAroundNameAndValue", withFmtp("a=fmtp:96   mode = AAC-hbr ;\tsizelength= 13\r\n"), 0,
     "sizelength", "13", 13},
    {"NegativeIsNoNumber", withFmtp("a=fmtp:96 indexlength=-1\r\n"), 0, "indexlength", "-1", 0},
    {"HugeNumberIsNoNumber", withFmtp("a=fmtp:96 sizelength=4294967296\r\n"), 0, "sizelength", "4294967296",
     0},
    {"LargestNumber", withFmtp("a=fmtp:96 sizelength=4294967295\r\n"), 0, "sizelength", "4294967295",
     4294967295u},
    {"ParameterWithoutValue", withFmtp("a=fmtp:96 interleaving;mode=x\r\n"), 0, "mode", "x", 0},
    {"LaterFmtpLineAdds", withFmtp("a=fmtp:96 a=1\r\na=fmtp:96 b=2;a=3\r\n"), 0, "a", "3", 3},
    {"FmtpOfOtherPayloadTypeIgnored", withFmtp("a=fmtp:97 sizelength=13\r\n"), 0, "sizelength", "", 0},
    {"FmtpWithoutParameters", withFmtp("a=fmtp:96\r\na=fmtp:96 \r\na=fmtp:\r\n"), 0, "mode", "", 0},
    {"EmptyNameSkipped", withFmtp("a=fmtp:96 =5;;  ;mode=y\r\n"), 0, "", "", 0},
    {"SessionLevelFmtpIgnored", "v=0\r\na=fmtp:96 mode=z\r\nm=video 0 RTP/AVP 96\r\n", 0, "mode", "", 0},
};

class MediaSessionAttributeTest : public MediaSessionTest,
                                  public ::testing::WithParamInterface<AttributeCase> {};

TEST_P(MediaSessionAttributeTest, LookedUpByName) {
    const AttributeCase& row = GetParam();
    SessionPtr session = parse(row.sdp);
    ASSERT_NE(session, nullptr);
    MediaSubsession* track = session->subsession(row.index);
    ASSERT_NE(track, nullptr);
    EXPECT_STREQ(track->attrVal_str(row.attribute), row.text);
    EXPECT_EQ(track->attrVal_int(row.attribute), row.number);
    // Only a non-zero number is true, so a text value such as AAC-hbr reads as false although the
    // parameter is present.
    EXPECT_EQ(track->attrVal_bool(row.attribute), row.number != 0);
}

INSTANTIATE_TEST_SUITE_P(Sdp, MediaSessionAttributeTest, ::testing::ValuesIn(kAttributes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The description as a whole ----

TEST_F(MediaSessionTest, SessionLevelLinesStayOutOfTheTracks) {
    // The control URL and the name stand before the first m= line here, so they belong to the
    // session, while each track has a control line of its own.
    SessionPtr session = parse(kGStreamerSdp);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->isMediaSession());
    EXPECT_STREQ(session->sessionName(), "Session streamed with GStreamer");
    EXPECT_STREQ(session->controlPath(), "rtsp://127.0.0.1:8554/live");
    EXPECT_EQ(session->numSubsessions(), 2u);
    // Two tracks have the indexes 0 and 1; the first index past them gives null.
    EXPECT_EQ(session->subsession(2), nullptr);

    // Session-level b=AS and a=control belong to no track.
    session = parse("v=0\r\nb=AS:500\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\n");
    // The assignment closed the GStreamer session, so TearDown still finds no open media.
    ASSERT_NE(session, nullptr);
    EXPECT_STREQ(session->controlPath(), "*");
    EXPECT_EQ(session->subsession(0)->bandwidth(), 0u);
    EXPECT_EQ(session->subsession(0)->controlPath(), nullptr);
    // Without an s= line the name is an empty string, unlike a missing control path, which is
    // null.
    EXPECT_STREQ(session->sessionName(), "");
}

// Offers four descriptions more than the limit and expects the first ones to be kept, with no
// failure of the whole text.
TEST_F(MediaSessionTest, MediaDescriptionsAreBoundedWithTheirLines) {
    std::string sdp = "v=0\r\n";
    for (unsigned i = 0; i < MediaSession::kMaxSubsessions + 4; ++i) {
        // The number in the control path shows which description a line came from.
        sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:t" + std::to_string(i) + "\r\n";
    }
    SessionPtr session = parse(sdp);
    ASSERT_NE(session, nullptr);
    // The t15 below is the number of the last kept description and holds for a limit of 16, so it
    // has to change with kMaxSubsessions. If the lines of the skipped descriptions were applied to
    // that track, it would read t19.
    ASSERT_EQ(session->numSubsessions(), MediaSession::kMaxSubsessions);
    // The skipped descriptions' lines must not land on the last kept one.
    EXPECT_STREQ(session->subsession(MediaSession::kMaxSubsessions - 1)->controlPath(), "t15");
    EXPECT_EQ(session->subsession(MediaSession::kMaxSubsessions), nullptr);
}

TEST_F(MediaSessionTest, MalformedLinesAreSkipped) {
    // Only the full m=video line makes a track, as the bare m has no equals sign. The faulty
    // rtpmap and control lines must leave that track alone, and the good rtpmap at the very end
    // shows that none of them stopped the parse.
    std::string sdp =
        "\r\n  \r\nv=0\r\n"
        "no equals sign\r\n"
        "xy=two-letter type\r\n"
        "=\r\n"
        "m\r\n"
        "m=video 0 RTP/AVP 96\r\n"
        "a\r\n"
        "a=\r\n"
        "a=rtpmap\r\n"
        "a=rtpmap:\r\n"
        "a=rtpmap:96\r\n"
        "a=rtpmap:x H265/1\r\n"
        "b=\r\n"
        "b=AS\r\n"
        "a=control\r\n"
        "\r\n"
        "a=rtpmap:96 H264/90000";  // the last line may lack its ending
    SessionPtr session = parse(sdp);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->numSubsessions(), 1u);
    EXPECT_STREQ(session->subsession(0)->codecName(), "H264");
    EXPECT_EQ(session->subsession(0)->controlPath(), nullptr);
}

TEST_F(MediaSessionTest, LargeDescriptionWithLongLines) {
    std::string sdp = "v=0\r\ns=" + std::string(40000, 'x') + "\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 ";
    // These parameters take 52,780 characters, which together with the 40,000-character name and
    // the 20,000-digit rate passes the 100,000 asserted below.
    for (unsigned i = 0; i < 5000; ++i) sdp += "p" + std::to_string(i) + "=" + std::to_string(i) + ";";
    sdp += "\r\na=rtpmap:96 H264/" + std::string(20000, '9') + "\r\n";
    ASSERT_GT(sdp.size(), 100000u);
    SessionPtr session = parse(sdp);
    ASSERT_NE(session, nullptr);
    MediaSubsession* track = session->subsession(0);
    EXPECT_EQ(std::strlen(session->sessionName()), 40000u);
    // Last of the 5000 parameters, stored as p4999 and looked up in upper case, so the long line
    // was read to its end.
    EXPECT_EQ(track->attrVal_int("P4999"), 4999u);
    // A rate of 20,000 digits fits no unsigned, so the video default applies.
    EXPECT_EQ(track->rtpTimestampFrequency(), 90000u);
}

// A NUL ends the text: nothing after it is read.
TEST_F(MediaSessionTest, NulEndsTheDescription) {
    std::string sdp = media("m=video 0 RTP/AVP 96\r\n");
    sdp += '\0';
    // If this part were read, the track would have a codec and a second track would follow; the
    // checks expect neither.
    sdp += "a=rtpmap:96 H264/90000\r\nm=audio 0 RTP/AVP 0\r\n";
    SessionPtr session = parse(sdp);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->numSubsessions(), 1u);
    EXPECT_EQ(session->subsession(0)->codecName(), nullptr);
}

// Every prefix of a real description parses or is refused cleanly; under AddressSanitizer this
// catches a read past the end of any truncated line.
TEST_F(MediaSessionTest, EveryPrefixParsesCleanly) {
    const std::string full = korvid::test::kFfmpegH264AacSdp;
    for (size_t length = 0; length <= full.size(); ++length) {
        SessionPtr session = parse(full.substr(0, length));
        // The empty text and "v" are refused; from "v=" on, each prefix is a session, even when it
        // ends in the middle of a later line. The streamed length tells which cut failed.
        ASSERT_EQ(session == nullptr, length < 2) << length;
        for (unsigned i = 0; session != nullptr && i < session->numSubsessions(); ++i) {
            // The cut may fall inside an rtpmap or fmtp line. The rate must be non-zero even then,
            // and a parameter that was not reached must read as empty text, not null.
            EXPECT_NE(session->subsession(i)->rtpTimestampFrequency(), 0u);
            EXPECT_NE(session->subsession(i)->attrVal_str("config"), nullptr);
        }
    }
}

struct NotSdpCase {
    const char* name;
    // A std::string rather than a pointer, so that a text can hold a NUL at its start.
    std::string text;
};

// The first line that is not blank must begin with exactly v=, in lower case and with no blanks
// before it. NulFirst passes its length of 6, because a string built from the bare literal would
// stop at the NUL and repeat the Empty row.
const NotSdpCase kNotSdp[] = {
    {"Empty", ""},
    {"BlankLinesOnly", "\r\n\n  \t\r\n"},
    {"OtherFirstLine", "o=- 0 0 IN IP4 127.0.0.1\r\nv=0\r\n"},
    {"VersionWithoutEquals", "v 0\r\nm=video 0 RTP/AVP 96\r\n"},
    {"LeadingBlanksBeforeVersion", "  v=0\r\n"},
    {"UpperCaseVersion", "V=0\r\n"},
    {"RtspText", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"},
    {"NulFirst", std::string("\0v=0\r\n", 6)},
};

class MediaSessionNotSdpTest : public MediaSessionTest, public ::testing::WithParamInterface<NotSdpCase> {};

TEST_P(MediaSessionNotSdpTest, RefusedWithResultMessage) {
    // Clears the message so that only one set by the parse below can pass the last check.
    env_->setResultMsg("");
    EXPECT_EQ(parse(GetParam().text), nullptr);
    EXPECT_STRNE(env_->getResultMsg(), "");
}

INSTANTIATE_TEST_SUITE_P(Sdp, MediaSessionNotSdpTest, ::testing::ValuesIn(kNotSdp),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls createNew() directly, since parse() copies its string into a buffer and so cannot pass
// null.
TEST_F(MediaSessionTest, NullDescriptionRefused) {
    EXPECT_EQ(MediaSession::createNew(*env_, nullptr), nullptr);
    EXPECT_STRNE(env_->getResultMsg(), "");
}

// Blank lines ahead of v= are skipped, and a text without m= lines is a valid session with no
// tracks, not an error.
TEST_F(MediaSessionTest, VersionLineAloneIsAnEmptySession) {
    SessionPtr session = parse("\n\r\nv=0");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->numSubsessions(), 0u);
    EXPECT_EQ(session->subsession(0), nullptr);
    EXPECT_EQ(session->controlPath(), nullptr);
}

}  // namespace
