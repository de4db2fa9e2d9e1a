/*
 * Carries one client's session through its life: SETUP binds tracks of a stream to a transport,
 * later requests play, pause or tear them down, and the destructor ends what is left. SETUP must
 * come first, since it picks the stream and builds the per-track entries that the other requests
 * walk. An entry's index doubles as the track's identity in the server's interleaved
 * registrations, so entries are emptied, not erased. Socket use is checked against the descriptor
 * budget before a track is prepared. Teardown, or the loss of an interleaved connection, deletes
 * the session once no entry has a subsession.
 */
#include "rtsp/RTSPClientSession.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/ByteOrder.hh"
#include "media/ServerMediaSession.hh"
#include "net/DescriptorBudget.hh"
#include "net/SocketRoutines.hh"
#include "quic/net/QuartcFactoryInterface.hh"
#include "rtsp/RTSPClientConnection.hh"
#include "rtsp/RTSPCommon.hh"
#include "rtsp/TextCursor.hh"

using Session = RTSPServer::RTSPClientSession;
using Connection = RTSPServer::RTSPClientConnection;

namespace {

// The whole body of a GET_PARAMETER answer; its length is measured where it is sent, so the text
// can change freely.
constexpr const char* kServerVersionBody = "2018.02.28";
// The RTP channel id that marks a Transport header in which the client named no interleaved
// channels.
constexpr uint8_t kNoChannel = 0xFF;

// A null text matches nothing, which lets callers pass a track name that may not be set.
bool sameText(const char* text, const char* other) {
    return text != nullptr && std::strcmp(text, other) == 0;
}

// Looks in the stream's own list, not in the session's entries, so a track the session has already
// torn down is still found here and then matches no entry.
ServerMediaSubsession* findTrack(const ServerMediaSession& stream, const char* trackName) {
    for (ServerMediaSubsession* subsession : stream.subsessions()) {
        if (sameText(subsession->trackName(), trackName)) return subsession;
    }
    return nullptr;
}

// The stream name is the pre-suffix, a "/" and the suffix.
bool namesJoined(const std::string& streamName, const char* urlPreSuffix, const char* urlSuffix) {
    const size_t preLength = std::strlen(urlPreSuffix);
    // The length test comes first, so that the index of the "/" is within the name. For "live/cam"
    // with "live" and "cam": 4 + 1 + 3 = 8 characters, and the "/" is at index 4.
    return streamName.size() == preLength + 1 + std::strlen(urlSuffix) &&
           streamName.compare(0, preLength, urlPreSuffix) == 0 && streamName[preLength] == '/' &&
           streamName.compare(preLength + 1, std::string::npos, urlSuffix) == 0;
}

// A valid Range header or an "x-playNow:" anywhere asks for the stream to start right after SETUP.
bool asksToStartAtOnce(std::string_view request) {
    RangeParameters range;
    return parseRangeHeader(request, range) ||
           Rtsp::findNoCase(request, "x-playNow:") != std::string_view::npos;
}

}  // namespace

Session::RTSPClientSession(RTSPServer& server, uint32_t sessionId)
    : ClientSession(server, sessionId), rtspServer_(server) {}

// Entries already torn down have a null subsession and are skipped, so no stream is ended twice.
// Each remaining track leaves the server's interleaved registrations before its stream ends.
Session::~RTSPClientSession() {
    rtspServer_.descriptorBudget().release(promisedSockets_);
    for (unsigned index = 0; index < streamStates_.size(); ++index) {
        StreamState& state = streamStates_[index];
        if (state.subsession == nullptr) continue;
        removeInterleavedRegistration(index);
        state.subsession->endStream(sessionId_, state.streamToken);
    }
    streamStates_.clear();
}

// Nothing is deducted here: fromPromise tells the caller which source answered, and the promise
// shrinks after the stream is really prepared. A SETUP that fails in between thus leaves the
// promise whole for another try.
bool Session::takeTrackSockets(bool& fromPromise) {
    fromPromise = promisedSockets_ >= DescriptorBudget::kSocketsPerTrack;
    return fromPromise || rtspServer_.descriptorBudget().admitsSockets(DescriptorBudget::kSocketsPerTrack);
}

// A mark stays until a later SETUP of the same track succeeds, so one refused track is enough to
// make this true.
bool Session::hasRefusedTrack() const {
    return std::any_of(streamStates_.begin(), streamStates_.end(),
                       [](const StreamState& state) { return state.refused; });
}

bool Session::hasTrack() const {
    return std::any_of(streamStates_.begin(), streamStates_.end(),
                       [](const StreamState& state) { return state.subsession != nullptr; });
}

void Session::removeInterleavedRegistration(unsigned trackIndex) {
    StreamState& state = streamStates_[trackIndex];
    // A negative socket means the track is not registered, which makes a second call harmless;
    // callers need not check whether the track was interleaved.
    if (state.tcpSocket < 0) return;
    rtspServer_.removeInterleavedStream(state.tcpSocket, sessionId_, trackIndex);
    state.tcpSocket = -1;
}

// Unlike a teardown, this leaves the server's registration alone and just forgets the socket. It
// may delete the session, so the caller must not touch the session afterwards. An index out of
// range or a track already ended is ignored.
void Session::stopInterleavedTrack(unsigned trackIndex) {
    if (trackIndex >= streamStates_.size()) return;
    StreamState& state = streamStates_[trackIndex];
    if (state.subsession == nullptr) return;
    state.subsession->endStream(sessionId_, state.streamToken);
    state.subsession = nullptr;
    state.tcpSocket = -1;
    if (!hasTrack()) delete this;
}

// ----- SETUP -----

void Session::handleSetup(Connection& connection, const char* urlPreSuffix, const char* urlSuffix,
                          std::string_view request) {
    // Cleared first, so that a SETUP turned away early does not keep the wish of a previous one.
    startAtOnce_ = false;
    ServerMediaSession* stream = rtspServer_.lookupStream(urlPreSuffix, stream_ == nullptr);
    if (stream == nullptr) {
        connection.replyStreamNotFound();
        return;
    }
    if (stream_ == nullptr) {
        assignStream(stream);
    } else if (stream != stream_) {
        // A session stays with the stream of its first SETUP. The lookup has already been made for
        // the other stream, so that one is offered back to the server for dropping.
        connection.replyBadRequest();
        rtspServer_.dropStreamIfUnused(stream);
        return;
    }
    // Built once, with one entry per track in the stream's order. Later SETUPs reuse the entries,
    // because their indexes are already known to the server and they hold the stream tokens.
    if (!streamStatesMade_) {
        for (ServerMediaSubsession* subsession : stream_->subsessions()) {
            streamStates_.push_back(StreamState{subsession, -1, nullptr});
        }
        streamStatesMade_ = true;
    }

    unsigned trackIndex = 0;
    // With a suffix, the track must still have its subsession, so one that was torn down is not
    // found. Without a suffix the URL names just the stream, which is unambiguous only when it has
    // a single track.
    if (urlSuffix[0] != '\0') {
        auto named = std::find_if(streamStates_.begin(), streamStates_.end(), [&](const StreamState& state) {
            return state.subsession != nullptr && sameText(state.subsession->trackName(), urlSuffix);
        });
        if (named == streamStates_.end()) {
            connection.replyStreamNotFound();
            return;
        }
        trackIndex = unsigned(named - streamStates_.begin());
    } else if (streamStates_.size() != 1) {
        connection.replyBadRequest();
        return;
    }
    negotiateTransport(connection, trackIndex, request);
}

void Session::negotiateTransport(Connection& connection, unsigned trackIndex, std::string_view request) {
    StreamState& state = streamStates_[trackIndex];
    ServerMediaSubsession* subsession = state.subsession;
    if (state.streamToken != nullptr) {
        // A repeated SETUP of the track starts its stream afresh.
        subsession->holdStream(sessionId_, state.streamToken);
        subsession->endStream(sessionId_, state.streamToken);
    }
    // Dropped before the new transport is known, since the repeated SETUP may come over another
    // connection or move the track from TCP to UDP.
    removeInterleavedRegistration(trackIndex);

    TransportParameters transport;
    parseTransportHeader(request, transport);
    // A build without a QUIC library cannot set a track up over QUIC.
    if (transport.mode == RTP_QUIC && !net::IsQuicAvailable()) {
        connection.replyUnsupportedTransport();
        return;
    }
    // Must precede the socket check and the registration below: it can turn a UDP request into an
    // interleaved one.
    assignChannels(connection, transport);
    bool fromPromise = false;
    // A request that names no client RTP port and is not interleaved skips the budget check.
    if ((transport.clientRTPPort != 0 || transport.mode == RTP_TCP) && !takeTrackSockets(fromPromise)) {
        refuseSetup(connection, trackIndex);
        return;
    }
    startAtOnce_ = asksToStartAtOnce(request);
    int tcpSocket = -1;
    if (transport.mode == RTP_TCP) {
        tcpSocket = connection.outputSocket();
        // Stored before the stream is prepared, so that refuseSetup can undo the registration if
        // the preparation fails.
        state.tcpSocket = tcpSocket;
        rtspServer_.addInterleavedStream(tcpSocket, sessionId_, trackIndex);
    }

    uint32_t destinationAddress = 0;
    uint8_t destinationTTL = 255;
    bool isMulticast = false;
    uint16_t serverRTPPort = 0;
    uint16_t serverRTCPPort = 0;
    // Ports cross this call in network order both ways and are turned back for the reply. The
    // address passed is that of the connection itself; a destination written in the Transport
    // header is not handed on.
    const bool prepared = subsession->prepareStream(
        sessionId_, connection.clientAddress().address, transport.mode,
        hostToNetwork16(transport.clientRTPPort), hostToNetwork16(transport.clientRTCPPort), tcpSocket,
        transport.rtpChannelId, transport.rtcpChannelId, destinationAddress, destinationTTL, isMulticast,
        serverRTPPort, serverRTCPPort, state.streamToken);
    if (!prepared) {
        refuseSetup(connection, trackIndex);
        return;
    }
    // Done after success, because the stream now has its sockets and the promise no longer needs
    // to stand for them.
    if (fromPromise) {
        promisedSockets_ -= DescriptorBudget::kSocketsPerTrack;
        rtspServer_.descriptorBudget().release(DescriptorBudget::kSocketsPerTrack);
    }
    state.refused = false;
    isMulticast_ = isMulticast;
    replyTransport(connection, transport, destinationAddress, networkToHost16(serverRTPPort),
                   networkToHost16(serverRTCPPort));
}

// Serves both an exhausted budget and a failed preparation. In the first case the track is not
// registered yet and the removal does nothing.
void Session::refuseSetup(Connection& connection, unsigned trackIndex) {
    removeInterleavedRegistration(trackIndex);
    streamStates_[trackIndex].refused = true;
    connection.replyServiceUnavailable();
}

void Session::assignChannels(Connection& connection, TransportParameters& transport) {
    // A tunnelled connection has no other road for the packets than the connection itself.
    if ((transport.mode == RTP_TCP && transport.rtpChannelId == kNoChannel) ||
        (transport.mode != RTP_TCP && connection.isTunnelled())) {
        transport.mode = RTP_TCP;
        // Channels go out in pairs: the first track gets 0-1, the next 2-3. The 8-bit counter
        // wraps from 254 to 0.
        transport.rtpChannelId = nextChannelId_;
        transport.rtcpChannelId = uint8_t(nextChannelId_ + 1);
    }
    // The counter also moves on when the client chose its own channels, so after a client-named
    // 0-1 the next automatic pair is 2-3.
    if (transport.mode == RTP_TCP) nextChannelId_ = uint8_t(nextChannelId_ + 2);
}

void Session::replyTransport(Connection& connection, const TransportParameters& transport,
                             uint32_t destinationAddress, uint16_t serverRTPPort, uint16_t serverRTCPPort) {
    // Fits the longest dotted IPv4 address, 15 characters and the NUL.
    char destination[16];
    char source[16];
    addressToText(destinationAddress, destination);
    addressToText(localAddressOf(connection.inputSocket()), source);
    // Stays empty when the server reclaims no idle sessions, and the Session header then carries
    // no timeout.
    char timeout[32] = "";
    if (rtspServer_.reclamationSeconds() != 0) {
        std::snprintf(timeout, sizeof timeout, ";timeout=%u", rtspServer_.reclamationSeconds());
    }
    if (transport.mode == RTP_TCP) {
        connection.formatResponse(
            "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP/TCP;unicast;destination=%s;source=%s;"
            "interleaved=%d-%d\r\nSession: %08X%s\r\n\r\n",
            connection.currentCSeq(), dateHeader(), destination, source, int(transport.rtpChannelId),
            int(transport.rtcpChannelId), sessionId_, timeout);
    } else if (transport.mode == RAW_UDP) {
        // Raw UDP has no RTCP, hence single ports, and the mode is echoed in the client's own
        // wording because two spellings lead to it.
        connection.formatResponse(
            "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: %s;unicast;destination=%s;source=%s;"
            "client_port=%d;server_port=%d\r\nSession: %08X%s\r\n\r\n",
            connection.currentCSeq(), dateHeader(), transport.modeText, destination, source,
            int(transport.clientRTPPort), int(serverRTPPort), sessionId_, timeout);
    } else {
        // RTP over QUIC is answered in the UDP form: QUIC runs to the first server port.
        connection.formatResponse(
            "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP;unicast;destination=%s;source=%s;"
            "client_port=%d-%d;server_port=%d-%d\r\nSession: %08X%s\r\n\r\n",
            connection.currentCSeq(), dateHeader(), destination, source, int(transport.clientRTPPort),
            int(transport.clientRTCPPort), int(serverRTPPort), int(serverRTCPPort), sessionId_, timeout);
    }
}

// ----- requests within the session -----

void Session::handleWithinSession(Connection& connection, const char* method, const char* urlPreSuffix,
                                  const char* urlSuffix, std::string_view request) {
    // No SETUP has chosen a stream yet, so there is nothing for the method to act on.
    if (stream_ == nullptr) {
        connection.replyNotSupported();
        return;
    }
    const std::string& streamName = stream_->streamName();
    ServerMediaSubsession* track = nullptr;  // null: all tracks
    // The URL can have several forms. For a stream "movie", "movie/track1" selects one track,
    // while "movie" and "movie/" select all. A stream named "live/cam" arrives split as "live" and
    // "cam" and is rejoined below. The track form is tried first.
    if (urlSuffix[0] != '\0' && streamName == urlPreSuffix) {
        track = findTrack(*stream_, urlSuffix);
        if (track == nullptr) {
            connection.replyStreamNotFound();
            return;
        }
    } else if (streamName == urlSuffix || (urlSuffix[0] == '\0' && streamName == urlPreSuffix)) {
        // the whole stream
    } else if (urlPreSuffix[0] != '\0' && urlSuffix[0] != '\0' &&
               namesJoined(streamName, urlPreSuffix, urlSuffix)) {
        // the whole stream
    } else {
        connection.replyStreamNotFound();
        return;
    }

    if (std::strcmp(method, "TEARDOWN") == 0) {
        handleTeardown(connection, track);  // may delete this
    } else if (std::strcmp(method, "PLAY") == 0) {
        handlePlay(connection, track, request);
    } else if (std::strcmp(method, "RECORD") == 0) {
        handleRecord(connection, track, request);
    } else if (std::strcmp(method, "PAUSE") == 0) {
        handlePause(connection, track);
    } else if (std::strcmp(method, "GET_PARAMETER") == 0) {
        handleGetParameter(connection, track, request);
    } else if (std::strcmp(method, "SET_PARAMETER") == 0) {
        handleSetParameter(connection, track, request);
    } else {
        connection.replyNotSupported();
    }
}

// The subsession is cleared in each ended entry, so later requests and the destructor pass over
// it. The reply goes out before the possible deletion, after which neither this method nor its
// caller may use a member.
void Session::handleTeardown(Connection& connection, ServerMediaSubsession* track) {
    for (unsigned index = 0; index < streamStates_.size(); ++index) {
        StreamState& state = streamStates_[index];
        if (!matches(state, track)) continue;
        removeInterleavedRegistration(index);
        state.subsession->endStream(sessionId_, state.streamToken);
        state.subsession = nullptr;
    }
    connection.replyPlainStatus("200 OK");
    if (!hasTrack()) delete this;
}

void Session::handleRecord(Connection& /*connection*/, ServerMediaSubsession* /*track*/,
                           std::string_view /*request*/) {}

// Held streams keep their subsession and token, so a later PLAY without a Range can go on from
// where they stand.
void Session::handlePause(Connection& connection, ServerMediaSubsession* track) {
    for (StreamState& state : streamStates_) {
        if (matches(state, track)) state.subsession->holdStream(sessionId_, state.streamToken);
    }
    connection.formatResponse("RTSP/1.0 %s\r\nCSeq: %s\r\n%sSession: %08X\r\n\r\n", "200 OK",
                              connection.currentCSeq(), dateHeader(), sessionId_);
}

// The request body is not read: any parameter gets the same fixed text, here with a Content-Length
// of 10.
void Session::handleGetParameter(Connection& connection, ServerMediaSubsession* /*track*/,
                                 std::string_view /*request*/) {
    connection.formatResponse("RTSP/1.0 %s\r\nCSeq: %s\r\n%sSession: %08X\r\nContent-Length: %d\r\n\r\n%s",
                              "200 OK", connection.currentCSeq(), dateHeader(), sessionId_,
                              int(std::strlen(kServerVersionBody)), kServerVersionBody);
}

// Acknowledges the request without reading or changing anything.
void Session::handleSetParameter(Connection& connection, ServerMediaSubsession* /*track*/,
                                 std::string_view /*request*/) {
    connection.formatResponse("RTSP/1.0 %s\r\nCSeq: %s\r\n%sSession: %08X\r\n\r\n", "200 OK",
                              connection.currentCSeq(), dateHeader(), sessionId_);
}

void Session::handlePlay(Connection& connection, ServerMediaSubsession* track, std::string_view request) {
    const std::string url = rtspServer_.rtspURL(*stream_, connection.inputSocket());

    float scale = 1.0f;
    const bool scaleGiven = parseScaleHeader(request, scale);
    // Settled before the range, because the sign of the scale decides which order of start and end
    // is the right one.
    if (scaleGiven) {
        if (track != nullptr) {
            track->testScaleFactor(scale);
        } else {
            stream_->testScaleFactor(scale);
        }
    }

    RangeParameters range;
    const bool rangeValid = parseRangeHeader(request, range);
    const bool absoluteRange = rangeValid && range.absStart[0] != '\0';
    std::string absoluteStart = absoluteRange ? range.absStart : "";
    std::string absoluteEnd = absoluteRange ? range.absEnd : "";
    // Without a usable Range the stream goes on from its present position instead of seeking to 0.
    const bool fromNow = !rangeValid || range.startIsNow;
    const double duration = track != nullptr ? track->duration() : stream_->duration();
    double start = 0.0;
    double end = 0.0;
    if (rangeValid && !absoluteRange) {
        // Both ends are held within 0 and the duration. An end of 0 means none was given; with a
        // duration of 0 both become 0, which leaves an open range.
        start = std::min(std::max(range.start, 0.0), duration);
        end = std::min(std::max(range.end, 0.0), duration);
        // Forward play needs start before end, backward play the opposite. A range of 20-10 at
        // scale 1 becomes 10-20, and 10-20 at scale -1 becomes 20-10. Forward, an end of 0 is left
        // alone, as it is no real end.
        const bool reversed = (scale > 0.0f && end > 0.0 && start > end) || (scale < 0.0f && start < end);
        if (reversed) std::swap(start, end);
    }

    // Seeking and scaling apply only where they cannot pull one track away from the others.
    if (track == nullptr || stream_->subsessions().size() == 1) {
        for (StreamState& state : streamStates_) {
            if (!matches(state, track)) continue;
            ServerMediaSubsession* subsession = state.subsession;
            if (scaleGiven) subsession->setStreamScale(sessionId_, state.streamToken, scale);
            uint64_t numBytes = 0;
            if (absoluteRange) {
                subsession->seekStream(sessionId_, state.streamToken, absoluteStart, absoluteEnd);
            } else if (fromNow) {
                subsession->nullSeekStream(sessionId_, state.streamToken, end, numBytes);
            } else {
                // Each track gets its own copy, so that whatever one seek does to it reaches
                // neither the next track nor the Range line of the reply.
                double seekTo = start;
                // The length to play, or 0 when the end is missing or is the end of the stream.
                // With a duration of 60, 10-20 gives 10 and 10-60 gives 0.
                const double limit = end > 0.0 && end < duration ? std::fabs(end - start) : 0.0;
                subsession->seekStream(sessionId_, state.streamToken, seekTo, limit, numBytes);
            }
        }
    }

    std::string rtpInfo;
    double currentPlayTime = 0.0;
    // A separate loop, so that every track has been scaled and positioned before the first one
    // begins to send.
    for (StreamState& state : streamStates_) {
        if (!matches(state, track)) continue;
        ServerMediaSubsession* subsession = state.subsession;
        uint16_t rtpSeqNum = 0;
        uint32_t rtpTimestamp = 0;
        // The session and the connection are handed over as callback arguments, so a stream must
        // be ended before the object its callbacks use goes away.
        subsession->beginStream(sessionId_, state.streamToken, noteClientLiveness, this, rtpSeqNum,
                                rtpTimestamp, Connection::handleRequestByte, &connection);
        const char* trackName = subsession->trackName();
        // The longest entry, ";seq=65535;rtptime=4294967295", takes 29 characters.
        char entry[64];
        std::snprintf(entry, sizeof entry, ";seq=%d;rtptime=%u", int(rtpSeqNum), unsigned(rtpTimestamp));
        rtpInfo += rtpInfo.empty() ? "RTP-Info: " : ",";
        rtpInfo += "url=" + url + "/" + (trackName != nullptr ? trackName : "") + entry;
        // The furthest track gives the start time shown when play continues from now.
        currentPlayTime = std::max(currentPlayTime, subsession->currentPlayTime(state.streamToken));
    }
    // The line ends itself here, so that with no matching track the reply simply lacks it and the
    // closing blank line stays correct.
    if (!rtpInfo.empty()) rtpInfo += "\r\n";

    char scaleLine[64] = "";
    if (scaleGiven) std::snprintf(scaleLine, sizeof scaleLine, "Scale: %f\r\n", double(scale));
    // Room for two clock texts of full field length; the fixed words, the line end and the NUL
    // need 17 more.
    char rangeLine[2 * kRequestFieldCapacity + 32];
    if (!absoluteStart.empty()) {
        if (absoluteEnd.empty()) {
            std::snprintf(rangeLine, sizeof rangeLine, "Range: clock=%s-\r\n", absoluteStart.c_str());
        } else {
            std::snprintf(rangeLine, sizeof rangeLine, "Range: clock=%s-%s\r\n", absoluteStart.c_str(),
                          absoluteEnd.c_str());
        }
    } else {
        const double shownStart = fromNow ? currentPlayTime : start;
        // Forward, an end of 0 is shown as an open range. Backward, 0 is a real target: "npt=5-"
        // at scale -1 is answered with "npt=5.000-0.000".
        if (end == 0.0 && scale >= 0.0f) {
            std::snprintf(rangeLine, sizeof rangeLine, "Range: npt=%.3f-\r\n", shownStart);
        } else {
            std::snprintf(rangeLine, sizeof rangeLine, "Range: npt=%.3f-%.3f\r\n", shownStart, end);
        }
    }
    connection.formatResponse("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s%s%sSession: %08X\r\n%s\r\n",
                              connection.currentCSeq(), dateHeader(), scaleLine, rangeLine, sessionId_,
                              rtpInfo.c_str());
}
