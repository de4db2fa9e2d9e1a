/*
 * Takes in live publishers over RTSP. ANNOUNCE turns an SDP into tracks, reserves sockets for them
 * in the descriptor budget, and ties a new stream to a new client session; RECORD then starts the
 * tracks and a series of clock pings sent as RTCP APP packets, whose echoes give the peer's clock
 * offset. Connections and sessions come from the server's factory methods and share its
 * ServerSessionCallback, which may be null. A bandwidth measuring server is started on the first
 * request for it and reused afterwards.
 */
#include "rtsp/CustomRTSPServer.hh"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/ByteOrder.hh"
#include "core/Clock.hh"
#include "ingest/LiveServerMediaSubsession.hh"
#include "measure/MeasureBandwidthServer.hh"
#include "media/MediaSession.hh"
#include "media/ServerMediaSession.hh"
#include "net/DescriptorBudget.hh"
#include "net/SocketRoutines.hh"
#include "rtsp/RTSPCommon.hh"

namespace Rtsp {

namespace {

// Both the number of tracks an ANNOUNCE must yield and the point where reading the SDP stops, so
// media sections after the second usable one are ignored rather than refused.
constexpr unsigned kTracksPerStream = 2;
constexpr uint16_t kFirstTrackPort = 6970;
constexpr unsigned kMeasurePortTries = 500;

constexpr uint8_t kPingSubtype = 1;

// Joins the two URL parts into the name a stream is registered under: "live" and "cam" give
// "live/cam", while an empty first part gives just "cam", without a leading slash.
std::string streamNameOf(const char* urlPreSuffix, const char* urlSuffix) {
    if (urlPreSuffix[0] == '\0') return urlSuffix;
    return std::string(urlPreSuffix) + "/" + urlSuffix;
}

}  // namespace

// ----- server -----

CustomRTSPServer* CustomRTSPServer::createNew(UsageEnvironment& env, uint16_t port,
                                              ServerSessionCallback* callback, unsigned reclamationSeconds,
                                              DescriptorBudget* budget) {
    // From here on the port is in network byte order, which is also what the constructor takes.
    // serverPort() is used in host order further down.
    uint16_t listeningPort = hostToNetwork16(port);
    const int sock = setUpListeningSocket(env, listeningPort);
    if (sock < 0) return nullptr;
    return new CustomRTSPServer(env, sock, listeningPort, callback, reclamationSeconds,
                                budget != nullptr ? *budget : DescriptorBudget::forProcess());
}

CustomRTSPServer::CustomRTSPServer(UsageEnvironment& env, int listeningSocket, uint16_t port,
                                   ServerSessionCallback* callback, unsigned reclamationSeconds,
                                   DescriptorBudget& budget)
    : RTSPServer(env, listeningSocket, port, reclamationSeconds, budget), sessionCallback_(callback) {
    logDescriptorBudget();
}

void CustomRTSPServer::logDescriptorBudget() {
    const DescriptorBudget& budget = descriptorBudget();
    // A limit of 0 means there are no figures to report, so nothing is logged.
    if (budget.limit() == 0) return;
    char text[160];
    std::snprintf(
        text, sizeof text,
        "Descriptor limit %zu: room for %zu publishers, %zu descriptors in use, %zu kept in reserve",
        budget.limit(), budget.publishersThatFit(), budget.inUse(), budget.reserve());
    envir().setResultMsg(text);
}

// Clients and streams are closed here, not left to the base destructor: connections hold a
// reference to this class through ownerServer_, and by then this part of the object would already
// be gone.
CustomRTSPServer::~CustomRTSPServer() {
    Medium::close(measureServer_);
    measureServer_ = nullptr;
    closeAllClientsAndStreams();
}

// A first lookup always starts from an empty stream: one already registered under the name is
// removed and replaced, which lets a new publisher take the name over. A later lookup returns the
// registered stream, but also creates an empty one when the name is unknown. Null therefore means
// that creation failed, not that the stream was not found.
ServerMediaSession* CustomRTSPServer::lookupStream(const char* streamName, bool isFirstLookupInSession) {
    ServerMediaSession* found = RTSPServer::lookupStream(streamName, isFirstLookupInSession);
    if (found != nullptr && !isFirstLookupInSession) return found;
    if (found != nullptr) removeServerMediaSession(found);
    ServerMediaSession* fresh = ServerMediaSession::createNew(envir(), streamName, streamName, streamName);
    if (fresh != nullptr) addServerMediaSession(fresh);
    return fresh;
}

GenericMediaServer::ClientConnection* CustomRTSPServer::createConnection(int clientSocket,
                                                                         const SocketAddress& clientAddress) {
    return new CustomRTSPClientConnection(*this, clientSocket, clientAddress, sessionCallback_);
}

GenericMediaServer::ClientSession* CustomRTSPServer::createClientSession(uint32_t sessionId) {
    return new CustomRTSPClientSession(*this, sessionId, sessionCallback_);
}

// Tries up to 500 consecutive ports and stops at the first that works: with the server on 8554,
// the candidates run from 8554 to 9053. Null when none could be had; a later call then tries the
// whole range again. Once a measure server exists, the loop does not run and that one is returned.
MeasureBandwidthServer* CustomRTSPServer::startMeasureServer() {
    // The first candidate is this server's own port, which its listener holds: the measure server
    // normally ends up on the next one.
    for (unsigned i = 0; i < kMeasurePortTries && measureServer_ == nullptr; ++i) {
        const uint16_t port = uint16_t(serverPort() + i);
        measureServer_ =
            MeasureBandwidthServer::createOnPort(envir(), hostToNetwork16(port), descriptorBudget());
    }
    return measureServer_;
}

// ----- connection -----

CustomRTSPServer::CustomRTSPClientConnection::CustomRTSPClientConnection(CustomRTSPServer& server,
                                                                         int clientSocket,
                                                                         const SocketAddress& clientAddress,
                                                                         ServerSessionCallback* callback)
    : RTSPClientConnection(server, clientSocket, clientAddress),
      sessionCallback_(callback),
      ownerServer_(server) {}

// Ownership moves step by step: until addSubsession takes the tracks, each early return must close
// them itself, and until holdPromisedSockets runs, each failure after the promise must release it.
void CustomRTSPServer::CustomRTSPClientConnection::handleAnnounce(const char* urlPreSuffix,
                                                                  const char* urlSuffix, const char* sdp) {
    std::vector<LiveServerMediaSubsession*> tracks = announcedTracks(sdp);
    // Fewer tracks than required also covers an SDP that did not parse, which yields an empty
    // list.
    if (tracks.size() != kTracksPerStream) {
        for (LiveServerMediaSubsession* track : tracks) Medium::close(track);
        replySdpInvalid();
        return;
    }
    // The publisher's sockets are set aside now, so that its SETUPs find them however many others
    // announce at the same time.
    DescriptorBudget& budget = ownerServer_.descriptorBudget();
    // The budget is asked before the stream lookup, because that lookup removes a stream already
    // using the name. A publisher refused for lack of sockets thus leaves the running one
    // untouched.
    if (!budget.promise(DescriptorBudget::kSocketsPerPublisher)) {
        for (LiveServerMediaSubsession* track : tracks) Medium::close(track);
        ownerServer_.publisherRefusals_.noteRefused(ownerServer_.envir(), budget);
        replyServiceUnavailable();
        return;
    }
    ownerServer_.publisherRefusals_.noteAdmitted(ownerServer_.envir());
    const std::string streamName = streamNameOf(urlPreSuffix, urlSuffix);
    ServerMediaSession* stream = ownerServer_.lookupStream(streamName.c_str(), true);
    auto* session = static_cast<CustomRTSPClientSession*>(ownerServer_.createNewClientSessionWithId());
    // The session does not hold the promise yet, so deleting it would not give the sockets back;
    // they are released by hand. Either pointer may be null here, and deleting a null session does
    // nothing.
    if (stream == nullptr || session == nullptr) {
        budget.release(DescriptorBudget::kSocketsPerPublisher);
        for (LiveServerMediaSubsession* track : tracks) Medium::close(track);
        delete session;
        ownerServer_.dropStreamIfUnused(stream);
        replyPlainStatus("500 Internal Server Error");
        return;
    }
    // The promise now belongs to the session, and this method must not release it any more.
    session->holdPromisedSockets(DescriptorBudget::kSocketsPerPublisher);
    stream->deleteAllSubsessions();
    bool hasH264 = false;
    bool hasAac = false;
    for (LiveServerMediaSubsession* track : tracks) {
        stream->addSubsession(track);
        hasH264 = hasH264 || track->codecType() == CODEC_H264;
        hasAac = hasAac || track->codecType() == CODEC_MPEG4_GENERIC;
    }
    session->assignStream(stream);

    // Stays empty when sessions are not reclaimed, which drops the parameter from the Session
    // header. With 65 seconds, the header reads like "Session: 0000ABCD;timeout=65".
    char timeout[32] = "";
    if (ownerServer_.reclamationSeconds() != 0) {
        std::snprintf(timeout, sizeof timeout, ";timeout=%u", ownerServer_.reclamationSeconds());
    }
    formatResponse("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sSession: %08X%s\r\n\r\n", currentCSeq(), dateHeader(),
                   session->sessionId(), timeout);
    // The id passed here is the one that onClockOffset and onSessionEnded report later. An H.264
    // and AAC pair is reported as CODEC_H264 and CODEC_MPEG4_GENERIC; without AAC the second value
    // is CODEC_NONE.
    if (sessionCallback_ != nullptr) {
        sessionCallback_->onSessionStarted(session->sessionId(), hasH264 ? CODEC_H264 : CODEC_H265,
                                           hasAac ? CODEC_MPEG4_GENERIC : CODEC_NONE);
    }
}

// Makes tracks from the SDP's media sections in order and hands them to the caller, who must close
// them or pass them on. The list is empty when the SDP cannot be parsed.
std::vector<LiveServerMediaSubsession*> CustomRTSPServer::CustomRTSPClientConnection::announcedTracks(
    const char* sdp) {
    UsageEnvironment& env = ownerServer_.envir();
    std::vector<LiveServerMediaSubsession*> tracks;
    MediaSession* description = MediaSession::createNew(env, sdp);
    if (description == nullptr) return tracks;
    for (unsigned i = 0; i < description->numSubsessions() && tracks.size() < kTracksPerStream; ++i) {
        LiveServerMediaSubsession* track = LiveServerMediaSubsession::createForTrack(
            env, description->subsession(i), sessionCallback_, kFirstTrackPort, false);
        // The first section that cannot become a track ends the list. A usable video section
        // followed by an unusable one gives one track, which the caller's count check refuses.
        if (track == nullptr) break;
        tracks.push_back(track);
    }
    // The tracks keep copies of what they need.
    Medium::close(description);
    return tracks;
}

void CustomRTSPServer::CustomRTSPClientConnection::handleMeasureBandwidth() {
    MeasureBandwidthServer* measureServer = ownerServer_.measureServer_;
    if (measureServer == nullptr) measureServer = ownerServer_.startMeasureServer();
    if (measureServer == nullptr) {
        formatResponse("RTSP/1.0 500\r\nCSeq: %s\r\n%s\r\n\r\n", currentCSeq(), dateHeader());
        return;
    }
    // The address is built from the local end of this client's own connection, so on a host with
    // several addresses the client is told the one it already reached.
    formatResponse("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sMeasureAddress: %s\r\n\r\n", currentCSeq(), dateHeader(),
                   measureServer->addressText(localAddressOf(inputSocket())).c_str());
}

// ----- session -----

CustomRTSPServer::CustomRTSPClientSession::CustomRTSPClientSession(CustomRTSPServer& server,
                                                                   uint32_t sessionId,
                                                                   ServerSessionCallback* callback)
    : RTSPClientSession(server, sessionId), sessionCallback_(callback) {}

// The ping task holds a bare pointer to this session, so it must be cancelled before the object
// goes.
CustomRTSPServer::CustomRTSPClientSession::~CustomRTSPClientSession() {
    envir().taskScheduler().unscheduleDelayedTask(pingTask_);
    if (sessionCallback_ != nullptr) sessionCallback_->onSessionEnded(sessionId_);
}

// Starts the streams that match the given track. The first match also becomes the ping track:
// pings go out on it, and its RTCP handler receives the echoes.
void CustomRTSPServer::CustomRTSPClientSession::handleRecord(RTSPClientConnection& connection,
                                                             ServerMediaSubsession* track,
                                                             std::string_view /*request*/) {
    // A session whose tracks could not all be set up streams nothing.
    if (hasRefusedTrack()) {
        connection.replyServiceUnavailable();
        return;
    }
    bool first = true;
    for (unsigned index = 0; index < streamStates_.size(); ++index) {
        StreamState& state = streamStates_[index];
        if (!matches(state, track)) continue;
        if (first) {
            first = false;
            // Kept as an index into streamStates_, so each ping looks up the track's current state
            // instead of holding a pointer to it.
            pingTrack_ = int(index);
            // Before the start, which makes the RTCP instance that takes the handler.
            if (auto* live = dynamic_cast<LiveServerMediaSubsession*>(state.subsession)) {
                live->setRtcpAppHandler(onClockEcho, this);
            }
        }
        uint16_t rtpSeqNum = 0;
        uint32_t rtpTimestamp = 0;
        state.subsession->beginStream(sessionId_, state.streamToken, noteClientLiveness, this, rtpSeqNum,
                                      rtpTimestamp, RTSPClientConnection::handleRequestByte,
                                      &carrierOf(state, connection));
    }
    connection.formatResponse("RTSP/1.0 %s\r\nCSeq: %s\r\n%sSession: %08X\r\n\r\n", "200 OK",
                              connection.currentCSeq(), dateHeader(), sessionId_);
    // Rescheduled, not added: a second RECORD must not leave a ping task behind that outlives us.
    envir().taskScheduler().rescheduleDelayedTask(pingTask_, ClockPingSchedule::kFirstPingDelayMicros,
                                                  sendClockPing, this);
}

// The RTSP bytes between a track's interleaved frames belong to the connection that carries the
// track, which need not be the one that sent RECORD: the other one may close first.
RTSPServer::RTSPClientConnection& CustomRTSPServer::CustomRTSPClientSession::carrierOf(
    const StreamState& state, RTSPClientConnection& recordConnection) const {
    // A negative socket means that no TCP connection carries this track, so there is no other
    // connection to look for.
    if (state.tcpSocket < 0) return recordConnection;
    RTSPClientConnection* carrier = rtspServer_.connectionCarrying(state.tcpSocket);
    // The carrying connection may no longer be registered; the one that sent RECORD then stands
    // in.
    return carrier != nullptr ? *carrier : recordConnection;
}

void CustomRTSPServer::CustomRTSPClientSession::sendClockPing(void* session) {
    auto* self = static_cast<CustomRTSPClientSession*>(session);
    // Cleared first, because both the rescheduling below and the destructor act on this handle and
    // must not be given a task that has already run.
    self->pingTask_ = nullptr;  // it has fired
    self->sendNextClockPing();
}

// Sends one ping and arms the next. Without a ping track it returns before rescheduling, which
// ends the series.
void CustomRTSPServer::CustomRTSPClientSession::sendNextClockPing() {
    if (pingTrack_ == kNoTrack) return;
    // The schedule records the send time along with the number it hands out, so that a later echo
    // can be matched to its ping.
    const uint32_t sequence = pingSchedule_.notePingSent(nowMicros());
    // The number goes out lowest byte first whatever the host's byte order: 258, or 0x102, becomes
    // 02 01 00 00.
    for (int i = 0; i < 4; ++i) pingPayload_[i] = uint8_t(sequence >> (8 * i));
    const StreamState& state = streamStates_[unsigned(pingTrack_)];
    if (auto* live = dynamic_cast<LiveServerMediaSubsession*>(state.subsession)) {
        live->sendRtcpApp(state.streamToken, kPingSubtype, nullptr, pingPayload_, sizeof pingPayload_);
    }
    // Asked after the ping was noted, since the answer depends on the schedule's state. No value
    // means no further ping is armed until another RECORD starts the series again.
    const std::optional<int64_t> delay = pingSchedule_.delayAfterPing();
    if (delay) envir().taskScheduler().rescheduleDelayedTask(pingTask_, *delay, sendClockPing, this);
}

// The RTCP layer calls a plain function, so this one casts back the session pointer that
// handleRecord registered and forwards the packet.
void CustomRTSPServer::CustomRTSPClientSession::onClockEcho(void* session, uint8_t subtype,
                                                            uint32_t /*nameBytes*/, const uint8_t* data,
                                                            unsigned dataSize) {
    static_cast<CustomRTSPClientSession*>(session)->handleClockEcho(subtype, data, dataSize);
}

void CustomRTSPServer::CustomRTSPClientSession::handleClockEcho(uint8_t subtype, const uint8_t* data,
                                                                unsigned dataSize) {
    // The arrival time is read here, from the same clock that stamped the ping. An APP packet that
    // the schedule does not accept as an echo gives no offset and is dropped without a report.
    const std::optional<int64_t> offset = pingSchedule_.offsetFromEcho(subtype, data, dataSize, nowMicros());
    if (offset && sessionCallback_ != nullptr) sessionCallback_->onClockOffset(sessionId_, *offset);
}

// Sending and echo handling both take their time from here; readings from two different clocks
// would make the computed offset meaningless.
int64_t CustomRTSPServer::CustomRTSPClientSession::nowMicros() const {
    return int64_t(envir().taskScheduler().clock().timeOfDay().totalMicroseconds());
}

}  // namespace Rtsp
