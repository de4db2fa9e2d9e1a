// A stream that the RTSP server offers under a name: its SDP texts and its ordered tracks. Sessions that
// use it count a reference; a stream taken out of the server's table while still referenced is closed
// when the last reference goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Medium.hh"

class ServerMediaSubsession;

class ServerMediaSession : public Medium {
public:
    // info and description fill the SDP "i=" and "s=" lines. Null when the stream name is missing.
    static ServerMediaSession* createNew(UsageEnvironment& env, const char* streamName, const char* info,
                                         const char* description);

    bool isServerMediaSession() const override { return true; }

    const std::string& streamName() const { return streamName_; }
    const std::string& info() const { return info_; }
    const std::string& description() const { return description_; }

    // Appends a track and numbers it from 1; false when the track already belongs to a stream.
    bool addSubsession(ServerMediaSubsession* subsession);
    // Closes every track.
    void deleteAllSubsessions();
    const std::vector<ServerMediaSubsession*>& subsessions() const { return subsessions_; }

    // The SDP session description followed by each describable track's lines. serverAddress is the
    // dotted address for the "o=" and "c=" lines.
    std::string generateSDPDescription(const char* serverAddress) const;

    // Called whenever a client session of this stream shows it is alive; nothing to do by default.
    virtual void noteLiveness() {}

    // The longest track duration; 0 for a live or empty stream.
    double duration() const;
    // Keeps scale when every track supports it, else 1 (also for a stream without tracks).
    void testScaleFactor(float& scale);

    unsigned referenceCount() const { return referenceCount_; }
    void incrementReferenceCount() { ++referenceCount_; }
    void decrementReferenceCount() {
        if (referenceCount_ > 0) --referenceCount_;
    }
    bool deleteWhenUnreferenced() const { return deleteWhenUnreferenced_; }
    void setDeleteWhenUnreferenced(bool value) { deleteWhenUnreferenced_ = value; }

protected:
    ServerMediaSession(UsageEnvironment& env, const char* streamName, const char* info,
                       const char* description);
    ~ServerMediaSession() override;

private:
    std::string streamName_;
    std::string info_;
    std::string description_;
    std::vector<ServerMediaSubsession*> subsessions_;
    unsigned referenceCount_ = 0;
    bool deleteWhenUnreferenced_ = false;
    uint64_t creationMicros_;
};
