/*
 * Gives a track its place in a parent stream and supplies the defaults for a track that can
 * neither seek nor change scale. A subclass overrides what it supports; the defaults keep no
 * per-session state and ignore the token, apart from clearing it at the end of a stream.
 */
#include "media/ServerMediaSubsession.hh"

#include <cstdio>

void ServerMediaSubsession::attachTo(ServerMediaSession* parent, unsigned trackNumber) {
    parent_ = parent;
    trackNumber_ = trackNumber;
    // "track", ten digits at most for a 32-bit number and the terminator take 16 of the 20 bytes.
    std::snprintf(trackId_, sizeof trackId_, "track%u", trackNumber);
}

bool ServerMediaSubsession::prepareStream(uint32_t sessionId, uint32_t clientAddress,
                                          uint8_t /*streamingMode*/, uint16_t clientRTPPort,
                                          uint16_t clientRTCPPort, int tcpSocket, uint8_t rtpChannelId,
                                          uint8_t rtcpChannelId, uint32_t& destinationAddress,
                                          uint8_t& destinationTTL, bool& isMulticast, uint16_t& serverRTPPort,
                                          uint16_t& serverRTCPPort, void*& streamToken) {
    // A subclass that must tell the streaming modes apart overrides prepareStream itself, as the
    // mode is lost from here on.
    return prepareStreamWithoutMode(sessionId, clientAddress, clientRTPPort, clientRTCPPort, tcpSocket,
                                    rtpChannelId, rtcpChannelId, destinationAddress, destinationTTL,
                                    isMulticast, serverRTPPort, serverRTCPPort, streamToken);
}

void ServerMediaSubsession::holdStream(uint32_t /*sessionId*/, void* /*streamToken*/) {}

void ServerMediaSubsession::endStream(uint32_t /*sessionId*/, void*& streamToken) {
    // Nothing is freed here: a subclass whose token owns resources must release them in its
    // override.
    streamToken = nullptr;
}

void ServerMediaSubsession::seekStream(uint32_t /*sessionId*/, void* /*streamToken*/,
                                       std::string& absoluteStart, std::string& absoluteEnd) {
    absoluteStart.clear();
    absoluteEnd.clear();
}

void ServerMediaSubsession::seekStream(uint32_t /*sessionId*/, void* /*streamToken*/, double& /*seekNPT*/,
                                       double /*streamDuration*/, uint64_t& numBytes) {
    // seekNPT stays as the caller passed it; only the byte count is written.
    numBytes = 0;
}

void ServerMediaSubsession::nullSeekStream(uint32_t /*sessionId*/, void* /*streamToken*/,
                                           double /*streamEndTime*/, uint64_t& numBytes) {
    numBytes = 0;
}

void ServerMediaSubsession::setStreamScale(uint32_t /*sessionId*/, void* /*streamToken*/, float /*scale*/) {}

double ServerMediaSubsession::currentPlayTime(void* /*streamToken*/) {
    return 0.0;
}

FramedSource* ServerMediaSubsession::streamSource(void* /*streamToken*/) {
    return nullptr;
}

void ServerMediaSubsession::streamEndpoints(void* /*streamToken*/, RTPSink*& rtpSink,
                                            RTCPInstance*& rtcpInstance) {
    rtpSink = nullptr;
    rtcpInstance = nullptr;
}

void ServerMediaSubsession::testScaleFactor(float& scale) {
    // One track with this default brings the whole stream to scale 1, since the session wants
    // agreement from every track.
    scale = 1.0f;
}

double ServerMediaSubsession::duration() const {
    // Zero never wins the session's search for the longest track, so a stream of such tracks gets
    // an open-ended range line.
    return 0.0;
}

void ServerMediaSubsession::absoluteTimeRange(const char*& start, const char*& end) const {
    start = nullptr;
    end = nullptr;
}
