/*
 * Keeps a named stream's ordered tracks and works out stream-wide answers from them: the SDP text,
 * the longest duration and whether a scale suits all. A track belongs to the session once added
 * and is closed with it. The answers are not cached: each query asks the current tracks again, so
 * a track added later counts from the next query on.
 */
#include "media/ServerMediaSession.hh"

#include <cinttypes>
#include <cstdio>

#include "core/TimeOfDay.hh"
#include "media/ServerMediaSubsession.hh"

ServerMediaSession* ServerMediaSession::createNew(UsageEnvironment& env, const char* streamName,
                                                  const char* info, const char* description) {
    if (streamName == nullptr) return nullptr;
    return new ServerMediaSession(env, streamName, info, description);
}

// A null info or description falls back to the stream name; an empty string is kept and dealt with
// when the SDP is built.
ServerMediaSession::ServerMediaSession(UsageEnvironment& env, const char* streamName, const char* info,
                                       const char* description)
    : Medium(env),
      streamName_(streamName),
      info_(info != nullptr ? info : streamName),
      description_(description != nullptr ? description : streamName),
      creationMicros_(timeOfDay().totalMicroseconds()) {}

ServerMediaSession::~ServerMediaSession() {
    deleteAllSubsessions();
}

bool ServerMediaSession::addSubsession(ServerMediaSubsession* subsession) {
    // A track that has a parent is refused, or two lists could hold it and close it twice.
    if (subsession == nullptr || subsession->parentSession() != nullptr) return false;
    subsessions_.push_back(subsession);
    subsession->attachTo(this, unsigned(subsessions_.size()));
    return true;
}

void ServerMediaSession::deleteAllSubsessions() {
    std::vector<ServerMediaSubsession*> closing;
    // The member list is emptied before the first close, so nothing reached from a closing track
    // finds half-closed tracks in it.
    closing.swap(subsessions_);
    for (ServerMediaSubsession* subsession : closing) Medium::close(subsession);
}

std::string ServerMediaSession::generateSDPDescription(const char* serverAddress) const {
    char range[64];
    const double length = duration();
    // A length of 12.5 gives "npt=0-12.500"; zero leaves the range open-ended.
    if (length > 0.0) {
        std::snprintf(range, sizeof range, "a=range:npt=0-%.3f\r\n", length);
    } else {
        std::snprintf(range, sizeof range, "a=range:npt=0-\r\n");
    }
    char origin[128];
    std::snprintf(origin, sizeof origin, "o=- %" PRIu64 " 1 IN IP4 %s\r\n", creationMicros_, serverAddress);

    // RFC 4566 wants a non-empty session name: one blank stands in.
    std::string sdp = "v=0\r\n";
    sdp += origin;
    sdp += "s=" + (description_.empty() ? std::string(" ") : description_) + "\r\n";
    if (!info_.empty()) sdp += "i=" + info_ + "\r\n";
    sdp += "c=IN IP4 0.0.0.0\r\nt=0 0\r\na=type:broadcast\r\na=control:*\r\n";
    sdp += range;
    for (ServerMediaSubsession* subsession : subsessions_) {
        const char* lines = subsession->describeTrack();
        if (lines != nullptr) sdp += lines;
    }
    return sdp;
}

double ServerMediaSession::duration() const {
    double longest = 0.0;
    for (ServerMediaSubsession* subsession : subsessions_) {
        const double length = subsession->duration();
        if (length > longest) longest = length;
    }
    return longest;
}

void ServerMediaSession::testScaleFactor(float& scale) {
    const float requested = scale;
    bool everyTrackAgrees = !subsessions_.empty();
    for (ServerMediaSubsession* subsession : subsessions_) {
        // Each track answers on its own copy, so one answer cannot alter the next question. For a
        // request of 2 answered by 2 and 1, the result is 1.
        float offered = requested;
        subsession->testScaleFactor(offered);
        if (offered != requested) everyTrackAgrees = false;
    }
    if (!everyTrackAgrees) scale = 1.0f;
}
