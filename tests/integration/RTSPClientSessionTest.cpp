// Client sessions of the RTSP server over loopback: creation, liveness and time-out, the routing of
// in-session requests to tracks, teardown and the end reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "integration/RtspTestClient.hh"
#include "integration/ServerFixture.hh"
#include "media/ServerMediaSession.hh"
#include "media/ServerMediaSubsession.hh"

namespace korvid::test {
namespace {

using namespace std::chrono_literals;

// Checks how the RTSP server creates, keeps and ends client sessions, mostly by comparing whole
// replies. A session starts either from a SETUP without a Session header or directly in the server
// through onLoop, where a published stream of recording tracks can be attached to it. The tracks
// log calls that reach them and the callback records ended sessions; together they show what a
// reply can't: which tracks were touched, in what order, and that an end is reported once. The
// time-out tests advance a virtual clock themselves, the others run on real time.
const std::string kAllowed =
    "OPTIONS, ANNOUNCE, SETUP, TEARDOWN, RECORD, GET_PARAMETER, SET_PARAMETER, MEASURE_BANDWIDTH";

// The server's spelling of a session id: upper-case hexadecimal, padded to eight digits, so 0x2A
// becomes "0000002A". Nine chars hold any 32-bit value and the terminating null.
std::string idText(uint32_t id) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", id);
    return text;
}

// An empty session leaves the Session header out, which makes a SETUP start a new session. No
// Transport header is written, so SETUP answers show what the server settles on without one.
std::string request(const std::string& method, const std::string& path, int cseq,
                    const std::string& session = "") {
    std::string text =
        method + " rtsp://127.0.0.1/" + path + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (!session.empty()) text += "Session: " + session + "\r\n";
    return text + "\r\n";
}

// A track that writes each stream operation called on it to a log, read by the test after an onLoop.
class RecordingTrack : public ServerMediaSubsession {
public:
    static RecordingTrack* createNew(UsageEnvironment& env, std::vector<std::string>& log) {
        return new RecordingTrack(env, log);
    }

    const char* describeTrack() override { return nullptr; }
    // Accepts whatever it is given, leaves the reference parameters as the caller set them and
    // logs nothing, which is why a SETUP leaves no trace in the expected logs.
    bool prepareStreamWithoutMode(uint32_t, uint32_t, uint16_t, uint16_t, int, uint8_t, uint8_t, uint32_t&,
                                  uint8_t&, bool&, uint16_t&, uint16_t&, void*&) override {
        return true;
    }
    // Leaves its two reference outputs unwritten; the PLAY test expects them as seq=0 and
    // rtptime=0.
    void beginStream(uint32_t, void*, TaskFunc*, void*, uint16_t&, uint32_t&, RequestByteHandler*,
                     void*) override {
        note("begin");
    }
    void holdStream(uint32_t, void*) override { note("hold"); }
    void endStream(uint32_t, void*& streamToken) override {
        note("end");
        streamToken = nullptr;
    }

protected:
    RecordingTrack(UsageEnvironment& env, std::vector<std::string>& log)
        : ServerMediaSubsession(env), log_(log) {}
    // Runs before the base class is destroyed, so trackId() still answers. It also writes to the
    // log during the server's shut-down, so the log has to outlive the server.
    ~RecordingTrack() override { note("closed"); }

private:
    // The check for null matters because appending a null pointer to a std::string is undefined.
    void note(const char* what) { log_.push_back(std::string(what) + " " + (trackId() ? trackId() : "-")); }
    std::vector<std::string>& log_;
};

class SessionTest : public testing::Test {
protected:
    explicit SessionTest(unsigned reclamationSeconds = 40, TimeSource time = TimeSource::Real)
        : fixture_(reclamationSeconds, &callback_, time) {}

    // A stream "live/cam" of trackCount recording tracks in the server's table, and a session that
    // holds it, as a publication leaves them. Answers the session id.
    uint32_t publish(int trackCount) {
        uint32_t id = 0;
        // Stream, tracks and session are set up in a single step on the loop, so no request can
        // meet a half-built publication. The tracks are addressed as track1, track2 and so on in
        // the order they are added. Reading id afterwards relies on onLoop returning only when the
        // lambda is done.
        fixture_.onLoop([&] {
            RTSPServer& server = fixture_.server();
            ServerMediaSession* stream =
                ServerMediaSession::createNew(server.envir(), "live/cam", "cam", "cam");
            for (int i = 0; i < trackCount; ++i)
                stream->addSubsession(RecordingTrack::createNew(server.envir(), log_));
            server.addServerMediaSession(stream);
            GenericMediaServer::ClientSession* session = server.createNewClientSessionWithId();
            session->assignStream(stream);
            id = session->sessionId();
        });
        return id;
    }

    uint32_t newSession() {
        uint32_t id = 0;
        fixture_.onLoop([&] { id = fixture_.server().createNewClientSessionWithId()->sessionId(); });
        return id;
    }

    size_t sessionCount() {
        size_t count = 0;
        fixture_.onLoop([&] { count = fixture_.server().numClientSessions(); });
        return count;
    }

    std::vector<std::string> log() {
        std::vector<std::string> copy;
        fixture_.onLoop([&] { copy = log_; });
        return copy;
    }

    std::optional<Response> exchange(const std::string& text) {
        if (!client_.send(text)) return std::nullopt;
        return client_.readResponse();
    }

    // A missing reply becomes a text that equals no expected one, so the comparison fails with a
    // readable message.
    std::string exchangeWithoutDate(const std::string& text) {
        const std::optional<Response> response = exchange(text);
        return response ? response->withoutDate() : "(no response)";
    }

    std::vector<std::string> log_;  // outlives the fixture, whose shut-down still writes to it
    // Order counts here as well: members are destroyed from the last to the first, so the client
    // goes before the fixture, and the callback is still there for the sessions that the fixture's
    // shut-down ends.
    RecordingSessionCallback callback_;
    ServerFixture fixture_;
    RtspTestClient client_{fixture_.port()};
};

// A one-second time-out on virtual time, so that a session's end is checked to the microsecond.
class ShortTimeoutSessionTest : public SessionTest {
protected:
    // The same second that the constructor passes as 1, in the unit that advance takes; change
    // both together.
    static constexpr uint64_t kTimeoutMicros = 1000000;

    ShortTimeoutSessionTest() : SessionTest(1, TimeSource::Virtual) {}
};

TEST_F(ShortTimeoutSessionTest, SetupWithoutSessionMakesOneThatEndsOnceAtTheTimeout) {
    EXPECT_EQ(exchangeWithoutDate(request("SETUP", "live/cam/track1", 1)),
              "RTSP/1.0 404 Stream Not Found\r\nCSeq: 1\r\n\r\n");
    // The 404 concerns only the track: the new session's stream has none. The session itself was
    // created and stays, with nothing but the time-out to end it.
    EXPECT_EQ(sessionCount(), 1u);
    // 999999 microseconds must leave the session alone and the one after that must end it, which
    // real time couldn't show reliably.
    fixture_.advance(kTimeoutMicros - 1);
    EXPECT_EQ(sessionCount(), 1u);
    EXPECT_TRUE(callback_.ended().empty());
    fixture_.advance(1);
    ASSERT_EQ(callback_.ended().size(), 1u);
    EXPECT_NE(callback_.ended().front(), 0u);
    EXPECT_EQ(sessionCount(), 0u);
    size_t streams = 1;
    fixture_.onLoop([&] { streams = fixture_.server().numStreams(); });
    EXPECT_EQ(streams, 0u);
    // Ten more periods would bring out a timer that fires a second time for the same session.
    fixture_.advance(10 * kTimeoutMicros);
    EXPECT_EQ(callback_.ended().size(), 1u);
}

TEST_F(ShortTimeoutSessionTest, KeepAlivesHoldTheSessionPastTheTimeout) {
    constexpr uint64_t kKeepAliveMicros = 250000;  // the publisher's interval, well inside the time-out
    const std::string id = idText(newSession());
    // SETUP binds the session to a (trackless) stream, so that GET_PARAMETER has a stream to name.
    EXPECT_EQ(exchangeWithoutDate(request("SETUP", "live/cam/track1", 1, id)),
              "RTSP/1.0 404 Stream Not Found\r\nCSeq: 1\r\n\r\n");
    for (int cseq = 2; cseq <= 11; ++cseq) {
        // Ten rounds make 2.5 s. If GET_PARAMETER didn't renew the session, the fourth would
        // complete the 1000000 of the time-out, and the request with CSeq 5 would fail.
        fixture_.advance(kKeepAliveMicros);
        ASSERT_EQ(exchangeWithoutDate(request("GET_PARAMETER", "live/cam", cseq, id)),
                  "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " + id +
                      "\r\nContent-Length: 10\r\n\r\n2018.02.28");
    }
    // 2.5 s on, the time-out counts from the last keep-alive.
    fixture_.advance(kTimeoutMicros - 1);
    EXPECT_TRUE(callback_.ended().empty());
    fixture_.advance(1);
    ASSERT_EQ(callback_.ended().size(), 1u);
    EXPECT_EQ(idText(callback_.ended().front()), id);
}

TEST_F(SessionTest, OnlyTheExactIdTextNamesTheSession) {
    std::string id;
    // An id made of decimal digits alone has no lower-case form, so that variant would be the
    // valid id. New sessions are made until one contains a letter, with 100 tries as the limit.
    for (int attempt = 0; attempt < 100 && id.find_first_of("ABCDEF") == std::string::npos; ++attempt) {
        id = idText(newSession());
    }
    ASSERT_NE(id.find_first_of("ABCDEF"), std::string::npos);
    std::string lowerCase = id;
    for (char& c : lowerCase) c = char(std::tolower(c));
    int cseq = 1;
    // For 0000ABCD these are 0000abcd, 00000ABCD, 000ABCD, 0000ABCD0 and 0x0000ABCD. All but the
    // fourth have the same value when read as a hexadecimal number, so a lookup by value instead
    // of by text would wrongly accept them.
    for (const std::string& variant : {lowerCase, "0" + id, id.substr(1), id + "0", "0x" + id}) {
        EXPECT_EQ(exchangeWithoutDate(request("SET_PARAMETER", "live/cam", cseq, variant)),
                  "RTSP/1.0 454 Session Not Found\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n")
            << variant;
        ++cseq;
    }
    // The session itself is there: it has no stream yet, which refuses the method instead.
    EXPECT_EQ(exchangeWithoutDate(request("SET_PARAMETER", "live/cam", cseq, id)),
              "RTSP/1.0 405 Method Not Allowed\r\nCSeq: " + std::to_string(cseq) + "\r\nAllow: " + kAllowed +
                  "\r\n\r\n");
}

TEST_F(SessionTest, TeardownEndsTheSessionAndReportsItOnce) {
    const std::string id = idText(newSession());
    // The reply isn't checked, as this SETUP is only there to give the session a stream;
    // in-session requests without one are refused.
    exchange(request("SETUP", "live/cam/track1", 1, id));
    EXPECT_EQ(exchangeWithoutDate(request("TEARDOWN", "live/cam", 2, id)),
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
    ASSERT_TRUE(callback_.waitForEnds(1, 5s));
    EXPECT_EQ(idText(callback_.ended().front()), id);
    EXPECT_EQ(exchangeWithoutDate(request("TEARDOWN", "live/cam", 3, id)),
              "RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\n\r\n");
    EXPECT_EQ(callback_.ended().size(), 1u);
}

TEST_F(SessionTest, SetupFindsTheNamedTrackOfTheSessionsStream) {
    const std::string id = idText(publish(2));
    // A recording track takes any transport; it binds no ports of its own.
    EXPECT_EQ(exchangeWithoutDate(request("SETUP", "live/cam/track2", 1, id)),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;destination=0.0.0.0;source=127.0.0.1;"
              "client_port=0-1;server_port=0-0\r\nSession: " +
                  id + ";timeout=40\r\n\r\n");
    EXPECT_EQ(exchangeWithoutDate(request("SETUP", "live/cam/track9", 2, id)),
              "RTSP/1.0 404 Stream Not Found\r\nCSeq: 2\r\n\r\n");
    // Without a track name only a one-track stream qualifies.
    EXPECT_EQ(exchangeWithoutDate(request("SETUP", "live/cam/", 3, id)),
              "RTSP/1.0 400 Bad Request\r\nAllow: " + kAllowed + "\r\n\r\n");
    // A session's stream is fixed by its first SETUP or ANNOUNCE.
    EXPECT_EQ(exchangeWithoutDate(request("SETUP", "other/cam/track1", 4, id)),
              "RTSP/1.0 400 Bad Request\r\nAllow: " + kAllowed + "\r\n\r\n");
    size_t streams = 0;
    fixture_.onLoop([&] { streams = fixture_.server().numStreams(); });
    // The refused SETUP for other/cam must not have left a stream of that name behind.
    EXPECT_EQ(streams, 1u);
}

TEST_F(SessionTest, RoutesInSessionRequestsToTheNamedTracks) {
    const std::string id = idText(publish(2));
    exchange(request("SETUP", "live/cam/track1", 1, id));
    // Only track1 was set up, yet track2 can be paused: the track is looked up in the session's
    // stream, not among those set up before. Without a track name the request goes to both, in
    // track order.
    EXPECT_EQ(exchangeWithoutDate(request("PAUSE", "live/cam/track2", 2, id)),
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n");
    EXPECT_EQ(log(), (std::vector<std::string>{"hold track2"}));
    EXPECT_EQ(exchangeWithoutDate(request("PAUSE", "live/cam", 3, id)),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n");
    EXPECT_EQ(log(), (std::vector<std::string>{"hold track2", "hold track1", "hold track2"}));
    EXPECT_EQ(exchangeWithoutDate(request("PAUSE", "live/cam/track9", 4, id)),
              "RTSP/1.0 404 Stream Not Found\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(exchangeWithoutDate(request("SET_PARAMETER", "elsewhere", 5, id)),
              "RTSP/1.0 404 Stream Not Found\r\nCSeq: 5\r\n\r\n");
    EXPECT_EQ(exchangeWithoutDate(request("SET_PARAMETER", "live/cam", 6, id)),
              "RTSP/1.0 200 OK\r\nCSeq: 6\r\nSession: " + id + "\r\n\r\n");

    const std::optional<Response> played = exchange(request("PLAY", "live/cam", 7, id));
    ASSERT_TRUE(played);
    EXPECT_EQ(played->statusLine(), "RTSP/1.0 200 OK");
    EXPECT_EQ(played->header("Range"), "npt=0.000-");
    EXPECT_EQ(played->header("Session"), id);
    // "url=<stream URL>/<track>;seq=..;rtptime=.." for each track, comma-separated.
    const std::string rtpInfo = played->header("RTP-Info").value_or("");
    const size_t comma = rtpInfo.find(',');
    ASSERT_NE(comma, std::string::npos) << rtpInfo;
    // Only the start and the end of each entry are compared, because the host in between is the
    // server's choice.
    for (const auto& [entry, track] :
         {std::pair{rtpInfo.substr(0, comma), "track1"}, std::pair{rtpInfo.substr(comma + 1), "track2"}}) {
        EXPECT_EQ(entry.rfind("url=rtsp://", 0), 0u) << entry;
        const std::string tail = std::string("/live/cam/") + track + ";seq=0;rtptime=0";
        EXPECT_EQ(entry.substr(entry.size() - std::min(entry.size(), tail.size())), tail) << entry;
    }
    EXPECT_EQ(log().back(), "begin track2");
}

TEST_F(SessionTest, TeardownOfTheLastTrackEndsTheSession) {
    const std::string id = idText(publish(2));
    exchange(request("SETUP", "live/cam/track1", 1, id));
    EXPECT_EQ(exchangeWithoutDate(request("TEARDOWN", "live/cam/track1", 2, id)),
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(log(), (std::vector<std::string>{"end track1"}));
    EXPECT_EQ(sessionCount(), 1u);
    EXPECT_TRUE(callback_.ended().empty());
    EXPECT_EQ(exchangeWithoutDate(request("TEARDOWN", "live/cam/track2", 3, id)),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    // Both tracks are ended before either is closed. The stream is destroyed only when its last
    // session goes, and the first TEARDOWN left that session in place.
    EXPECT_EQ(log(),
              (std::vector<std::string>{"end track1", "end track2", "closed track1", "closed track2"}));
    ASSERT_TRUE(callback_.waitForEnds(1, 5s));
    EXPECT_EQ(sessionCount(), 0u);
    // With its last session the stream leaves the table.
    size_t streams = 1;
    fixture_.onLoop([&] { streams = fixture_.server().numStreams(); });
    EXPECT_EQ(streams, 0u);
}

TEST_F(SessionTest, DescribeReplacesAPublishedStreamThatItsSessionKeepsUntilItEnds) {
    const std::string id = idText(publish(1));
    exchange(request("SETUP", "live/cam/track1", 1, id));
    const std::optional<Response> described = exchange(request("DESCRIBE", "live/cam", 2));
    ASSERT_TRUE(described);
    EXPECT_EQ(described->statusLine(), "RTSP/1.0 200 OK");
    EXPECT_EQ(described->body.find("m="), std::string::npos);
    size_t streams = 1;
    fixture_.onLoop([&] { streams = fixture_.server().numStreams(); });
    EXPECT_EQ(streams, 0u);

    // The stream is out of the table by now, but the session still holds it, so the PAUSE reaches
    // the track. Had DESCRIBE destroyed the stream, "closed track1" would stand in the log before
    // the TEARDOWN's "end track1".
    EXPECT_EQ(exchangeWithoutDate(request("PAUSE", "live/cam/track1", 3, id)),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n");
    EXPECT_EQ(exchangeWithoutDate(request("TEARDOWN", "live/cam", 4, id)),
              "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(log(), (std::vector<std::string>{"hold track1", "end track1", "closed track1"}));
}

TEST_F(SessionTest, SetupWithoutSessionReplacesAPublishedStreamByAnEmptyOne) {
    const std::string publisher = idText(publish(1));
    exchange(request("SETUP", "live/cam/track1", 1, publisher));
    EXPECT_EQ(exchangeWithoutDate(request("SETUP", "live/cam/track1", 2)),
              "RTSP/1.0 404 Stream Not Found\r\nCSeq: 2\r\n\r\n");
    // The failed SETUP still made a session of its own, next to the publisher's.
    EXPECT_EQ(sessionCount(), 2u);
    // The publisher keeps its own stream and track.
    EXPECT_EQ(exchangeWithoutDate(request("PAUSE", "live/cam/track1", 3, publisher)),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: " + publisher + "\r\n\r\n");
    EXPECT_EQ(log(), (std::vector<std::string>{"hold track1"}));
}

TEST_F(SessionTest, InSessionRequestBeforeAnyStreamIsRefused) {
    const std::string id = idText(newSession());
    // The id is valid, so the answer is 405 and not the 454 of an unknown session.
    EXPECT_EQ(exchangeWithoutDate(request("PAUSE", "live/cam", 1, id)),
              "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 1\r\nAllow: " + kAllowed + "\r\n\r\n");
}

TEST(RTSPClientSession, ShutdownEndsEverySessionBeforeClosingTheStreams) {
    // Log and callback stand outside the inner block because the fixture's destruction at its end
    // still writes to both, and the checks come after that. A SessionTest fixture would shut down
    // too late to be checked here.
    std::vector<std::string> log;
    RecordingSessionCallback callback;
    std::vector<std::string> ids;
    {
        ServerFixture fixture(40, &callback);
        RtspTestClient client(fixture.port());
        for (int cseq = 1; cseq <= 3; ++cseq) {
            ASSERT_TRUE(client.send(request("SETUP", "live/cam" + std::to_string(cseq) + "/track1", cseq)));
            ASSERT_TRUE(client.readResponse());
        }
        fixture.onLoop([&] {
            RTSPServer& server = fixture.server();
            ServerMediaSession* stream =
                ServerMediaSession::createNew(server.envir(), "live/cam", "cam", "cam");
            stream->addSubsession(RecordingTrack::createNew(server.envir(), log));
            server.addServerMediaSession(stream);
            GenericMediaServer::ClientSession* session = server.createNewClientSessionWithId();
            session->assignStream(stream);
            ids.push_back(idText(session->sessionId()));
        });
        ASSERT_TRUE(client.send(request("SETUP", "live/cam/track1", 4, ids.front())));
        ASSERT_TRUE(client.readResponse());
    }
    // Three SETUPs without a Session header made one session each, and the fourth was made on the
    // loop.
    EXPECT_EQ(callback.ended().size(), 4u);
    EXPECT_EQ(log, (std::vector<std::string>{"end track1", "closed track1"}));
}

}  // namespace
}  // namespace korvid::test
