/*
 * Runs the RTSP and HTTP parsing functions and the date formatter over tables of texts and
 * expected results. A row's text is usually copied into an ExactBuffer and passed on as a view, so
 * the parser gets a length and no terminating NUL; the outputs are then compared field by field.
 * Several rows pin down defaults and limits: what an absent header leaves behind, which values are
 * cut, which saturate and which make a parse fail. The truncation tests at the end feed growing
 * prefixes of one request to the same parsers.
 */
#include "rtsp/RTSPCommon.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// An exactly-sized heap copy, so that AddressSanitizer reports any read past the text.
class ExactBuffer {
public:
    explicit ExactBuffer(std::string_view text) : size_(text.size()), bytes_(new char[text.size()]) {
        // An empty view may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size_ > 0) std::memcpy(bytes_.get(), text.data(), size_);
    }
    // The view borrows the heap block, so the ExactBuffer has to stay alive while a parser uses
    // it.
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    size_t size_;
    std::unique_ptr<char[]> bytes_;
};

// Failure messages name the table row rather than dumping its bytes.
template <typename Case, typename = decltype(Case::name)>
std::ostream& operator<<(std::ostream& os, const Case& row) {
    return os << row.name;
}

// ---- Request line and headers ----

struct RequestCase {
    const char* name;
    // A std::string, unlike a plain C string, can hold a NUL in the middle; the row with leading
    // filler needs that and builds its text with the s suffix.
    std::string text;
    const char* cmdName;
    const char* urlPreSuffix;
    const char* urlSuffix;
    const char* cseq;
    const char* sessionId;
    // Stays 0 when the request has no Content-Length header.
    uint64_t contentLength;
};

// The URL loses its scheme and host, and the rest is split at the last slash: live/cam/track1
// gives the pre-suffix "live/cam" and the suffix "track1". A path with a single component leaves
// the pre-suffix empty, and a trailing slash leaves the suffix empty. Among several Content-Length
// headers the last one with a number counts: 10, then 25, then "none" yields 25. A number too
// large for 64 bits becomes UINT64_MAX instead of wrapping.
const RequestCase kValidRequests[] = {
    {"OptionsStar", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", "OPTIONS", "", "*", "1", "", 0},
    {"SetupTrackOfStream",
     "SETUP rtsp://127.0.0.1:8554/live/cam/track1 RTSP/1.0\r\nCSeq: 3\r\nSession: 0000ABCD\r\n"
     "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n",
     "SETUP", "live/cam", "track1", "3", "0000ABCD", 0},
    {"PercentEscapeDecodedInPreSuffixOnly", "ANNOUNCE rtsp://h/my%20live/cam%20a RTSP/1.0\r\nCSeq: 2\r\n",
     "ANNOUNCE", "my live", "cam%20a", "2", "", 0},
    {"BrokenPercentEscapeKept", "ANNOUNCE rtsp://h/a%2g%4/t RTSP/1.0\r\nCSeq: 2\r\n", "ANNOUNCE", "a%2g%4",
     "t", "2", "", 0},
    {"SchemeInAnyCase", "DESCRIBE RtSp://host/a/b RTSP/1.0\r\nCSeq: 7\r\n", "DESCRIBE", "a", "b", "7", "", 0},
    {"SchemeWithSingleSlash", "SETUP rtsp:/live/t RTSP/1.0\r\nCSeq: 4\r\n", "SETUP", "live", "t", "4", "", 0},
    {"HostWithoutPath", "OPTIONS rtsp://host:8554 RTSP/1.0\r\ncseq: 5\r\n", "OPTIONS", "", "", "5", "", 0},
    {"TrailingSlash", "SETUP rtsp://h/live/ RTSP/1.0\r\nCSeq: 6\r\n", "SETUP", "live", "", "6", "", 0},
    {"RelativePath", "PLAY live/cam/t2 RTSP/1.0\r\nCSeq: 8\r\n", "PLAY", "live/cam", "t2", "8", "", 0},
    {"LeadingFillerAndTabs", "\r\n\0 \tOPTIONS\t*\t RTSP/1.0\r\nCSeq:\t 9\r\n"s, "OPTIONS", "", "*", "9", "",
     0},
    {"HeadersInAnyCase", "RECORD rtsp://h/s RTSP/1.0\r\ncseq: 10\r\nSESSION:  12AB34CD\r\n", "RECORD", "",
     "s", "10", "12AB34CD", 0},
    {"SchemeInLaterHeaderIgnored", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nReferer: rtsp://x/y/z\r\n", "OPTIONS",
     "", "*", "1", "", 0},
    {"LastContentLengthWins",
     "ANNOUNCE rtsp://h/s RTSP/1.0\r\nContent-Length: 10\r\nCSeq: 2\r\ncontent-length:  25\r\n"
     "Content-Length: none\r\n",
     "ANNOUNCE", "", "s", "2", "", 25},
    {"LargestContentLength", "ANNOUNCE * RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 18446744073709551615\r\n",
     "ANNOUNCE", "", "*", "2", "", UINT64_MAX},
    {"AbsurdContentLengthSaturates",
     "ANNOUNCE * RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 9999999999999999999999999999\r\n", "ANNOUNCE", "",
     "*", "2", "", UINT64_MAX},
};

class ValidRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ValidRequest, YieldsItsFields) {
    const RequestCase& c = GetParam();
    ExactBuffer block(c.text);
    RTSPRequestFields fields;
    // The assertion ends the test on a refused request, because comparing its fields would only
    // add noise.
    ASSERT_TRUE(parseRTSPRequestString(block.view(), fields));
    EXPECT_STREQ(fields.cmdName, c.cmdName);
    EXPECT_STREQ(fields.urlPreSuffix, c.urlPreSuffix);
    EXPECT_STREQ(fields.urlSuffix, c.urlSuffix);
    EXPECT_STREQ(fields.cseq, c.cseq);
    EXPECT_STREQ(fields.sessionId, c.sessionId);
    EXPECT_EQ(fields.contentLength, c.contentLength);
}

// The first argument prefixes the test names, and the lambda appends the row's name, which must be
// unique within the table.
INSTANTIATE_TEST_SUITE_P(RTSPRequest, ValidRequest, ::testing::ValuesIn(kValidRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// The accepting side of the length limit: 199 characters and a NUL fill 200 bytes. The table of
// invalid requests holds the other side, where 200 characters in the same fields make the parse
// fail.
TEST(RTSPRequest, LongestFieldsAreKeptWhole) {
    RTSPRequestFields fields;
    std::string method(199, 'M');
    ASSERT_TRUE(parseRTSPRequestString(method + " * RTSP/1.0\r\nCSeq: 1\r\n", fields));
    EXPECT_EQ(fields.cmdName, method);

    std::string pre(199, 'p'), suffix(199, 's');
    ASSERT_TRUE(
        parseRTSPRequestString("SETUP rtsp://h/" + pre + "/" + suffix + " RTSP/1.0\r\nCSeq: 1\r\n", fields));
    EXPECT_EQ(fields.urlPreSuffix, pre);
    EXPECT_EQ(fields.urlSuffix, suffix);
}

// A session id that is too long does not fail the request, unlike the method, the URL parts and
// CSeq: of 250 characters the first 199 are kept.
TEST(RTSPRequest, OverlongSessionIdIsCut) {
    RTSPRequestFields fields;
    ASSERT_TRUE(parseRTSPRequestString(
        "PLAY * RTSP/1.0\r\nCSeq: 1\r\nSession: " + std::string(250, 'A') + "\r\n", fields));
    EXPECT_EQ(fields.sessionId, std::string(199, 'A'));
}

struct InvalidRequestCase {
    const char* name;
    std::string text;
};

// A request needs a method followed by a blank, RTSP/ on its first line after a blank, and a CSeq
// header whose line has ended. The rows break one of these conditions or exceed a field's length
// by one character. In HostRunsIntoVersion the host has no blank after it, so the version text
// counts as part of the host.
const InvalidRequestCase kInvalidRequests[] = {
    {"Empty", ""},
    {"OnlyFiller", " \t\r\n\0\r\n"s},
    {"MethodWithoutBlank", "OPTIONS"},
    {"NoVersion", "OPTIONS * HTTP/1.1\r\nCSeq: 1\r\n"},
    {"VersionOnLaterLine", "OPTIONS *\r\nX-Proto: RTSP/1.0\r\nCSeq: 1\r\n"},
    {"NoCSeq", "OPTIONS * RTSP/1.0\r\nSession: 1\r\n"},
    {"CSeqWithoutLineEnd", "OPTIONS * RTSP/1.0\r\nCSeq: 1"},
    {"CSeqTooLong", "OPTIONS * RTSP/1.0\r\nCSeq: " + std::string(200, '1') + "\r\n"},
    {"MethodTooLong", std::string(200, 'M') + " * RTSP/1.0\r\nCSeq: 1\r\n"},
    {"SuffixTooLong", "SETUP rtsp://h/live/" + std::string(200, 's') + " RTSP/1.0\r\nCSeq: 1\r\n"},
    {"PreSuffixTooLong", "SETUP rtsp://h/" + std::string(200, 'p') + "/t RTSP/1.0\r\nCSeq: 1\r\n"},
    {"HostRunsIntoVersion", "SETUP rtsp://hostRTSP/1.0\r\nCSeq: 1\r\n"},
};

class InvalidRequest : public ::testing::TestWithParam<InvalidRequestCase> {};

TEST_P(InvalidRequest, IsNotRTSP) {
    ExactBuffer block(GetParam().text);
    RTSPRequestFields fields;
    EXPECT_FALSE(parseRTSPRequestString(block.view(), fields));
}

INSTANTIATE_TEST_SUITE_P(RTSPRequest, InvalidRequest, ::testing::ValuesIn(kInvalidRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RTSPRequest, HeadersBeyondTheGivenLengthAreNotSeen) {
    std::string text = "OPTIONS * RTSP/1.0\r\nX: 1\r\n\r\nCSeq: 1\r\n";
    RTSPRequestFields fields;
    // Adding 2 keeps the line end after "X: 1" and drops the blank line and what follows. The CSeq
    // line still sits in memory right behind the view, so a parser that ignored the length would
    // find it and succeed.
    EXPECT_FALSE(parseRTSPRequestString(std::string_view(text).substr(0, text.find("\r\n\r\n") + 2), fields));
}

// ---- Transport ----

struct TransportCase {
    const char* name;
    std::string request;
    StreamingMode mode;
    // Holds the transport name for the raw UDP forms only; it is empty for the RTP modes.
    const char* modeText;
    const char* destination;
    // Stays at 255 unless digits directly follow the name, so "ttl=16" has no effect. Only the low
    // eight bits are kept: 300 becomes 300 - 256 = 44.
    uint8_t ttl;
    uint16_t rtpPort;
    // With a single client_port this is the RTP port plus one in 16 bits, so 65535 gives 0. The
    // default pair 0 and 1 fits the same pattern.
    uint16_t rtcpPort;
    // 0xFF means that no channel was given. Both channels have to be present, so "interleaved=5"
    // leaves the two at 0xFF, and larger numbers keep their low eight bits: 300-301 becomes 44 and
    // 45.
    uint8_t rtpChannel;
    uint8_t rtcpChannel;
};

// Puts the tested line between two other headers and closes the block with a blank line. The
// caller supplies the line end; an empty string leaves the header out.
std::string setupWith(const std::string& transportLine) {
    return "SETUP rtsp://h/live/cam/track1 RTSP/1.0\r\nCSeq: 3\r\n" + transportLine + "Session: 1\r\n\r\n";
}

// The order of the fields matters for raw UDP. Once RAW/RAW/UDP has been seen, a later
// client_port=6000-6001 sets only the RTP port and RTCP is 0; when the ports come first, 6001 is
// kept. A port that is too large saturates at 65535, whereas channels and ttl lose their high
// bits. A mode name must fill its field exactly, so "RTP/AVP/TCP " with a trailing blank leaves
// the mode at RTP_UDP. Fields end at a line end or a NUL, and a Transport line behind the blank
// line is not read.
const TransportCase kTransportCases[] = {
    {"Absent", setupWith(""), RTP_UDP, "", "", 255, 0, 1, 0xFF, 0xFF},
    {"UdpPortPair", setupWith("Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"), RTP_UDP, "", "", 255,
     5000, 5001, 0xFF, 0xFF},
    {"Quic", setupWith("Transport: RTP/AVP/QUIC;unicast;client_port=5000-5001\r\n"), RTP_QUIC, "", "", 255,
     5000, 5001, 0xFF, 0xFF},
    {"TcpInterleaved", setupWith("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), RTP_TCP, "", "", 255,
     0, 1, 0, 1},
    {"TcpWithoutChannels", setupWith("Transport: RTP/AVP/TCP;unicast\r\n"), RTP_TCP, "", "", 255, 0, 1, 0xFF,
     0xFF},
    {"SinglePortMeansNextForRTCP", setupWith("Transport: RTP/AVP;unicast;client_port=5000\r\n"), RTP_UDP, "",
     "", 255, 5000, 5001, 0xFF, 0xFF},
    {"SinglePortWraps", setupWith("Transport: RTP/AVP;client_port=65535\r\n"), RTP_UDP, "", "", 255, 65535, 0,
     0xFF, 0xFF},
    {"RawUdpThenPort", setupWith("Transport: RAW/RAW/UDP;unicast;client_port=6000\r\n"), RAW_UDP,
     "RAW/RAW/UDP", "", 255, 6000, 0, 0xFF, 0xFF},
    {"RawUdpThenPortPair", setupWith("Transport: MP2T/H2221/UDP;client_port=6000-6001\r\n"), RAW_UDP,
     "MP2T/H2221/UDP", "", 255, 6000, 0, 0xFF, 0xFF},
    {"PortBeforeRawUdpKeepsRTCP", setupWith("Transport: client_port=6000-6001;RAW/RAW/UDP\r\n"), RAW_UDP,
     "RAW/RAW/UDP", "", 255, 6000, 6001, 0xFF, 0xFF},
    {"TtlLowBits", setupWith("Transport: RTP/AVP;multicast;ttl300\r\n"), RTP_UDP, "", "", 44, 0, 1, 0xFF,
     0xFF},
    {"TtlNumberMustFollowName", setupWith("Transport: RTP/AVP;ttl=16\r\n"), RTP_UDP, "", "", 255, 0, 1, 0xFF,
     0xFF},
    {"LaterDestinationWins", setupWith("Transport: RTP/AVP;destination=10.0.0.1;DESTINATION=10.0.0.2\r\n"),
     RTP_UDP, "", "10.0.0.2", 255, 0, 1, 0xFF, 0xFF},
    {"ChannelLowBits", setupWith("Transport: RTP/AVP/TCP;interleaved=300-301\r\n"), RTP_TCP, "", "", 255, 0,
     1, 44, 45},
    {"SingleChannelIgnored", setupWith("Transport: RTP/AVP/TCP;interleaved=5\r\n"), RTP_TCP, "", "", 255, 0,
     1, 0xFF, 0xFF},
    {"BlanksInsideNumbersAndAfterSeparators",
     setupWith("transport:   RTP/AVP/TCP; \t;interleaved= 2- 3;client_port= 7000- 7001\r\n"), RTP_TCP, "", "",
     255, 7000, 7001, 2, 3},
    {"FieldWithTrailingBlankIsNotAToken", setupWith("Transport: RTP/AVP/TCP ;interleaved=2-3\r\n"), RTP_UDP,
     "", "", 255, 0, 1, 2, 3},
    {"AbsurdPortSaturates", setupWith("Transport: RTP/AVP;client_port=99999999999999999999999999\r\n"),
     RTP_UDP, "", "", 255, 65535, 0, 0xFF, 0xFF},
    {"FieldsEndAtLineEnd", setupWith("Transport: RTP/AVP;unicast\r\nX-Note: client_port=1-2\r\n"), RTP_UDP,
     "", "", 255, 0, 1, 0xFF, 0xFF},
    {"FieldsEndAtNul", setupWith("Transport: RTP/AVP/TCP\0;interleaved=4-5\r\n"s), RTP_TCP, "", "", 255, 0, 1,
     0xFF, 0xFF},
    {"AfterHeaderBlockIgnored", setupWith("") + "Transport: RTP/AVP/TCP;interleaved=0-1\r\n", RTP_UDP, "", "",
     255, 0, 1, 0xFF, 0xFF},
};

class TransportHeader : public ::testing::TestWithParam<TransportCase> {};

TEST_P(TransportHeader, YieldsItsParameters) {
    const TransportCase& c = GetParam();
    ExactBuffer request(c.request);
    TransportParameters t;
    t.mode = RAW_UDP;  // stale values from an earlier use must not survive
    t.ttl = 1;
    // Nothing is returned to tell whether a header was found; a request without one simply yields
    // the defaults, as the Absent row expects.
    parseTransportHeader(request.view(), t);
    EXPECT_EQ(t.mode, c.mode);
    EXPECT_STREQ(t.modeText, c.modeText);
    EXPECT_STREQ(t.destination, c.destination);
    EXPECT_EQ(t.ttl, c.ttl);
    EXPECT_EQ(t.clientRTPPort, c.rtpPort);
    EXPECT_EQ(t.clientRTCPPort, c.rtcpPort);
    EXPECT_EQ(t.rtpChannelId, c.rtpChannel);
    EXPECT_EQ(t.rtcpChannelId, c.rtcpChannel);
}

INSTANTIATE_TEST_SUITE_P(Transport, TransportHeader, ::testing::ValuesIn(kTransportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An overlong destination is shortened to 199 characters and the header still counts.
TEST(Transport, OverlongDestinationIsCut) {
    TransportParameters t;
    parseTransportHeader(setupWith("Transport: RTP/AVP;destination=" + std::string(300, 'd') + "\r\n"), t);
    EXPECT_EQ(t.destination, std::string(199, 'd'));
}

// ---- Range and Scale ----

struct RangeCase {
    const char* name;
    std::string request;
    bool found;
    double start;
    // An open end is reported as 0, the same value as for a range that was not found, so a caller
    // needs the found flag to tell them apart.
    double end;
    // Clock times are kept as text and leave the numeric bounds at 0.
    const char* absStart;
    const char* absEnd;
    // Set for "now" and also when the start is missing, so "npt=-5" means from now to 5 and not a
    // negative start.
    bool startIsNow;
};

// The counterpart of setupWith for the Range and Scale tables, with the same rule that the caller
// ends the line.
std::string playWith(const std::string& headerLine) {
    return "PLAY rtsp://h/live/cam RTSP/1.0\r\nCSeq: 4\r\n" + headerLine + "Session: 1\r\n\r\n";
}

// In "npt=+2e1-3.5E1" the exponent belongs to the number and the dash after it separates the
// bounds, giving 20 and 35. A clock range needs a start but not a dash, and a start of 200
// characters is refused instead of cut. Numbers must be finite, so 1e999 and nan are rejected. In
// the last row the 7 stands on the next line and is not taken as the end, which stays 0. The rows
// that are not found still expect zeros and empty texts, so a failed parse has to reset its output
// too.
const RangeCase kRangeCases[] = {
    {"OpenEnded", playWith("Range: npt=0.000-\r\n"), true, 0.0, 0.0, "", "", false},
    {"BlanksAroundSigns", playWith("Range: npt = 1.5 - 3\r\n"), true, 1.5, 3.0, "", "", false},
    {"Pair", playWith("Range: npt=1.5-3\r\n"), true, 1.5, 3.0, "", "", false},
    {"StartOnly", playWith("Range:   npt=12.25-\r\n"), true, 12.25, 0.0, "", "", false},
    {"ExponentAndPlus", playWith("Range: npt=+2e1-3.5E1\r\n"), true, 20.0, 35.0, "", "", false},
    {"NegativeRightAfterEquals", playWith("Range: npt=-5\r\n"), true, 0.0, 5.0, "", "", true},
    {"NowOpen", playWith("Range: npt=now-\r\n"), true, 0.0, 0.0, "", "", true},
    {"NowToEnd", playWith("Range: npt=now-10\r\n"), true, 0.0, 10.0, "", "", true},
    {"NowToEndWithBlanks", playWith("range: npt = now - 10\r\n"), true, 0.0, 10.0, "", "", true},
    {"ClockPair", playWith("Range: clock=19961108T142300Z-19961108T143520Z\r\n"), true, 0.0, 0.0,
     "19961108T142300Z", "19961108T143520Z", false},
    {"ClockStartOnly", playWith("Range: clock = 19961108T142300Z-\r\n"), true, 0.0, 0.0, "19961108T142300Z",
     "", false},
    {"ClockWithoutDash", playWith("Range: clock=19961108T142300Z\r\n"), true, 0.0, 0.0, "19961108T142300Z",
     "", false},
    {"ClockWithoutStart", playWith("Range: clock=-19961108T143520Z\r\n"), false, 0.0, 0.0, "", "", false},
    {"ClockTooLong", playWith("Range: clock=" + std::string(200, '1') + "-\r\n"), false, 0.0, 0.0, "", "",
     false},
    {"Smpte", playWith("Range: smtpe=10:07:00-10:07:33:05.01\r\n"), true, 0.0, 0.0, "", "", false},
    {"NoBlankAfterColon", playWith("Range:npt=0-\r\n"), false, 0.0, 0.0, "", "", false},
    {"Absent", playWith(""), false, 0.0, 0.0, "", "", false},
    {"UnknownUnit", playWith("Range: frames=1-2\r\n"), false, 0.0, 0.0, "", "", false},
    {"NotANumber", playWith("Range: npt=abc-\r\n"), false, 0.0, 0.0, "", "", false},
    {"NonFinite", playWith("Range: npt=1e999-\r\n"), false, 0.0, 0.0, "", "", false},
    {"NaN", playWith("Range: npt=nan-\r\n"), false, 0.0, 0.0, "", "", false},
    {"EndStaysOnItsLine", playWith("Range: npt=3 -\r\n 7\r\n"), true, 3.0, 0.0, "", "", false},
};

class RangeHeader : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeHeader, YieldsItsBounds) {
    const RangeCase& c = GetParam();
    ExactBuffer request(c.request);
    RangeParameters r;
    r.start = 99.0;  // stale values from an earlier use must not survive
    r.startIsNow = true;
    // A non-fatal check, so that the bounds are compared for rejected ranges as well.
    EXPECT_EQ(parseRangeHeader(request.view(), r), c.found);
    EXPECT_DOUBLE_EQ(r.start, c.start);
    EXPECT_DOUBLE_EQ(r.end, c.end);
    EXPECT_STREQ(r.absStart, c.absStart);
    EXPECT_STREQ(r.absEnd, c.absEnd);
    EXPECT_EQ(r.startIsNow, c.startIsNow);
}

INSTANTIATE_TEST_SUITE_P(Range, RangeHeader, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ScaleCase {
    const char* name;
    std::string request;
    bool found;
    float scale;
};

// Without a usable number the scale is 1, the normal speed. Unlike Range, this header needs no
// blank after its colon, but the number must be on the same line.
const ScaleCase kScaleCases[] = {
    {"Fraction", playWith("Scale: 2.5\r\n"), true, 2.5f},
    {"NegativeWithoutBlank", playWith("scale:-1\r\n"), true, -1.0f},
    {"NotANumber", playWith("Scale: fast\r\n"), false, 1.0f},
    {"NumberOnNextLine", playWith("Scale:\r\n2\r\n"), false, 1.0f},
    {"Absent", playWith(""), false, 1.0f},
};

class ScaleHeader : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleHeader, YieldsItsValue) {
    const ScaleCase& c = GetParam();
    ExactBuffer request(c.request);
    // No row expects 7, so a call that leaves its output untouched fails even where nothing is
    // found.
    float scale = 7.0f;
    EXPECT_EQ(parseScaleHeader(request.view(), scale), c.found);
    EXPECT_FLOAT_EQ(scale, c.scale);
}

INSTANTIATE_TEST_SUITE_P(Scale, ScaleHeader, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- HTTP ----

struct LookupCase {
    const char* name;
    const char* header;
    std::string text;
    // Counts the terminating NUL: with 10 bytes, nine characters fit and ten do not.
    size_t capacity;
    // Empty both for an absent header and for a value that does not fit; the lookup does not
    // shorten a value the way the session id is shortened.
    const char* value;
};

// Names are matched in exact case here, unlike the RTSP headers above. The name must end at the
// colon, so a search for Accept passes over Accept-Language and finds the later line. A value may
// also end with the text itself, without a line end.
const LookupCase kLookupCases[] = {
    {"Cookie", "x-sessioncookie", "GET / HTTP/1.1\r\nx-sessioncookie: 7b3f\r\n", 200, "7b3f"},
    {"ExactCaseOnly", "Accept", "accept: a/b\r\n", 200, ""},
    {"NameMustEndAtColon", "Accept", "Accept-Language: en\r\nAccept:\t a/b\r\n", 200, "a/b"},
    {"Absent", "Accept", "Pragma: no-cache\r\n", 200, ""},
    {"ValueAtEndOfText", "Accept", "Accept: a/b", 200, "a/b"},
    {"ValueFillsCapacity", "Accept", "Accept: 123456789\r\n", 10, "123456789"},
    {"ValueTooLong", "Accept", "Accept: 1234567890\r\n", 10, ""},
};

class HttpHeaderLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(HttpHeaderLookup, FindsTheValue) {
    const LookupCase& c = GetParam();
    ExactBuffer text(c.text);
    // Sized to the row's capacity on the heap, so that AddressSanitizer can report a write past
    // it.
    std::unique_ptr<char[]> out(new char[c.capacity]);
    // With the block full of 'x', an output that was never written cannot pass for an empty value.
    std::memset(out.get(), 'x', c.capacity);
    lookupHttpHeader(c.header, text.view(), out.get(), c.capacity);
    EXPECT_STREQ(out.get(), c.value);
}

INSTANTIATE_TEST_SUITE_P(Http, HttpHeaderLookup, ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct HttpRequestCase {
    const char* name;
    std::string text;
    bool ok;
    const char* method;
    const char* urlSuffix;
    const char* cookie;
    const char* accept;
};

// The suffix is the part after the last slash, so /live/cam gives "cam" and / gives an empty text.
// The version must be on the first line, though more than one blank may precede it. Missing cookie
// and Accept headers do not fail the request; they come back empty.
const HttpRequestCase kHttpRequests[] = {
    {"TunnelGet",
     "GET /live/cam HTTP/1.1\r\nx-sessioncookie: 7b3f\r\nAccept: application/x-rtsp-tunnelled\r\n", true,
     "GET", "cam", "7b3f", "application/x-rtsp-tunnelled"},
    {"TunnelPost", "POST /live/cam  HTTP/1.0\r\nx-sessioncookie: 7b3f\r\n", true, "POST", "cam", "7b3f", ""},
    {"Star", "OPTIONS * HTTP/1.1\r\n", true, "OPTIONS", "*", "", ""},
    {"Root", "GET / HTTP/1.1\r\n", true, "GET", "", "", ""},
    {"VersionOnLaterLine", "GET /x\r\nHTTP/1.1\r\n", false, "", "", "", ""},
    {"Rtsp", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", false, "", "", "", ""},
    {"MethodTooLong", std::string(200, 'G') + " / HTTP/1.1\r\n", false, "", "", "", ""},
    {"SuffixTooLong", "GET /" + std::string(200, 's') + " HTTP/1.1\r\n", false, "", "", "", ""},
};

class HttpRequest : public ::testing::TestWithParam<HttpRequestCase> {};

TEST_P(HttpRequest, YieldsItsFields) {
    const HttpRequestCase& c = GetParam();
    ExactBuffer block(c.text);
    HTTPRequestFields fields;
    ASSERT_EQ(parseHTTPRequestString(block.view(), fields), c.ok);
    // The fields of a refused request are left unchecked, so the empty strings in those rows are
    // only placeholders.
    if (!c.ok) return;
    EXPECT_STREQ(fields.method, c.method);
    EXPECT_STREQ(fields.urlSuffix, c.urlSuffix);
    EXPECT_STREQ(fields.sessionCookie, c.cookie);
    EXPECT_STREQ(fields.acceptStr, c.accept);
}

INSTANTIATE_TEST_SUITE_P(Http, HttpRequest, ::testing::ValuesIn(kHttpRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Date ----

std::string dateLineAt(int64_t secondsSince1970) {
    char line[kDateHeaderCapacity];
    formatDateHeader(secondsSince1970, line, sizeof line);
    return line;
}

// The instants sit on calendar edges. Minus one must step back into 1969, which needs division
// that rounds down and not towards zero. The year 2000 has a February 29 because it is divisible
// by 400, and the last value is the final second with a four-digit year.
TEST(DateHeader, FormatsKnownInstants) {
    EXPECT_EQ(dateLineAt(0), "Date: Thu, Jan 01 1970 00:00:00 GMT\r\n");
    EXPECT_EQ(dateLineAt(-1), "Date: Wed, Dec 31 1969 23:59:59 GMT\r\n");
    EXPECT_EQ(dateLineAt(951868799), "Date: Tue, Feb 29 2000 23:59:59 GMT\r\n");
    EXPECT_EQ(dateLineAt(1709251199), "Date: Thu, Feb 29 2024 23:59:59 GMT\r\n");
    EXPECT_EQ(dateLineAt(4102444800), "Date: Fri, Jan 01 2100 00:00:00 GMT\r\n");
    EXPECT_EQ(dateLineAt(253402300799), "Date: Fri, Dec 31 9999 23:59:59 GMT\r\n");
}

// The calendar arithmetic against the C library's, in the "C" locale a test starts in, over
// three centuries at an irregular stride that meets every weekday, month and leap rule.
TEST(DateHeader, AgreesWithTheCLibrary) {
    // Runs from the start of 1900 to the start of 2200. A step is 37 days, 1 hour, 1 minute and 11
    // seconds; 37 days shift the weekday by two, and the odd remainder keeps the time of day
    // moving.
    for (int64_t t = -2208988800; t < 7258118400; t += 86400 * 37 + 3671) {
        std::time_t asTime = std::time_t(t);
        char expected[kDateHeaderCapacity];
        // strftime returns 0 when the text does not fit and leaves the array's contents
        // unspecified, so this has to hold before the comparison.
        ASSERT_GT(std::strftime(expected, sizeof expected, "Date: %a, %b %d %Y %H:%M:%S GMT\r\n",
                                std::gmtime(&asTime)),
                  0u);
        // Stops at the first mismatch, since one error in the arithmetic could otherwise be
        // reported for thousands of instants.
        ASSERT_EQ(dateLineAt(t), expected) << "at " << t;
    }
}

TEST(DateHeader, CurrentTimeInOneStaticBuffer) {
    std::time_t before = std::time(nullptr);
    const char* line = dateHeader();
    std::time_t after = std::time(nullptr);
    bool matches = false;
    // The clock may tick between the calls, so the line may belong to any second from before to
    // after, both included.
    for (std::time_t t = before; t <= after; ++t) matches = matches || dateLineAt(t) == line;
    EXPECT_TRUE(matches) << line;
    // Compares two const char pointers, thus addresses and not text: a second call must return the
    // same buffer. A caller that wants to keep a line has to copy it before the next call.
    EXPECT_EQ(dateHeader(), line);
}

TEST(DateHeader, CutToCapacity) {
    // Ten bytes hold nine characters and the NUL, which ends the text after the weekday.
    char line[10];
    formatDateHeader(0, line, sizeof line);
    EXPECT_STREQ(line, "Date: Thu");
}

// ---- Truncation ----

// Every prefix of a full request goes through every parser from an exactly-sized buffer; the
// request parse succeeds exactly when the prefix holds the whole CSeq line.
TEST(Truncation, EveryPrefixIsHandled) {
    const std::string request =
        "SETUP rtsp://127.0.0.1:8554/live%20x/cam/track1 RTSP/1.0\r\nCSeq: 3\r\nSession: 0000ABCD\r\n"
        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;client_port=5000-5001;destination=1.2.3.4;ttl7\r\n"
        "Range: npt=now-10\r\nScale: 1.5\r\nx-sessioncookie: abc\r\nAccept: x\r\nContent-Length: 12\r\n\r\n";
    // The index of the carriage return that ends the CSeq line, here 65. A prefix of 65 bytes
    // stops just before it and must fail; one of 66 bytes includes it and must succeed, even
    // without the line feed.
    const size_t cseqLineEnd = request.find("\r", request.find("CSeq:"));
    for (size_t length = 0; length <= request.size(); ++length) {
        ExactBuffer prefix(std::string_view(request).substr(0, length));
        RTSPRequestFields fields;
        EXPECT_EQ(parseRTSPRequestString(prefix.view(), fields), length > cseqLineEnd) << "length " << length;
        HTTPRequestFields http;
        // The text has no HTTP/ version, so the HTTP parser must refuse it at any length.
        EXPECT_FALSE(parseHTTPRequestString(prefix.view(), http));
        TransportParameters transport;
        // The results of this and the following calls are not compared; they are made so that a
        // read outside the prefix shows up wherever the text is cut, be it inside a name, a number
        // or a separator.
        parseTransportHeader(prefix.view(), transport);
        RangeParameters range;
        parseRangeHeader(prefix.view(), range);
        float scale;
        parseScaleHeader(prefix.view(), scale);
        char value[kRequestFieldCapacity];
        lookupHttpHeader("Accept", prefix.view(), value, sizeof value);
    }
}

TEST(Truncation, EveryPrefixOfAnHttpRequestIsHandled) {
    const std::string request = "GET /live/cam HTTP/1.1\r\nx-sessioncookie: 7b3f\r\nAccept: a/b\r\n\r\n";
    // Adding 5 moves past "HTTP/" itself. The version digits are not required, so the 19 bytes
    // "GET /live/cam HTTP/" are the shortest accepted prefix.
    const size_t versionEnd = request.find("HTTP/") + 5;
    for (size_t length = 0; length <= request.size(); ++length) {
        ExactBuffer prefix(std::string_view(request).substr(0, length));
        HTTPRequestFields http;
        EXPECT_EQ(parseHTTPRequestString(prefix.view(), http), length >= versionEnd) << "length " << length;
        RTSPRequestFields fields;
        EXPECT_FALSE(parseRTSPRequestString(prefix.view(), fields));
    }
}

}  // namespace
