// One track of a stream as the RTSP server offers it. For every RTSP session that sets the track up, a
// subclass prepares a stream and hands back a token for it; the server keeps the token opaque and passes
// it to the later stream operations of the same (session, track).
#pragma once

#include <cstdint>
#include <string>

#include "core/Medium.hh"
#include "transport/SocketDescriptor.hh"

class ServerMediaSession;
class FramedSource;
class RTPSink;
class RTCPInstance;

class ServerMediaSubsession : public Medium {
public:
    // 1-based position in the parent stream; 0 before the track is added to one.
    unsigned trackNumber() const { return trackNumber_; }
    // "track%d" with the track number; null while the number is 0.
    const char* trackId() const { return trackNumber_ == 0 ? nullptr : trackId_; }
    ServerMediaSession* parentSession() const { return parent_; }

    // The name that a SETUP URL uses for this track; trackId() unless a subclass knows better.
    virtual const char* trackName() const { return trackId(); }
    // The track's SDP media description, or null when the track cannot be described.
    virtual const char* describeTrack() = 0;

    // Sets up the session's stream of this track. Addresses and ports are in network byte order;
    // streamingMode is 0 RTP over UDP, 1 RTP interleaved in the RTSP connection, 2 raw UDP, 3 RTP over
    // QUIC; tcpSocket is -1 unless interleaved. False when the stream needs sockets that could not
    // be had (the SETUP is then refused). The default drops the mode and calls
    // prepareStreamWithoutMode.
    virtual bool prepareStream(uint32_t sessionId, uint32_t clientAddress, uint8_t streamingMode,
                               uint16_t clientRTPPort, uint16_t clientRTCPPort, int tcpSocket,
                               uint8_t rtpChannelId, uint8_t rtcpChannelId, uint32_t& destinationAddress,
                               uint8_t& destinationTTL, bool& isMulticast, uint16_t& serverRTPPort,
                               uint16_t& serverRTCPPort, void*& streamToken);
    virtual bool prepareStreamWithoutMode(uint32_t sessionId, uint32_t clientAddress, uint16_t clientRTPPort,
                                          uint16_t clientRTCPPort, int tcpSocket, uint8_t rtpChannelId,
                                          uint8_t rtcpChannelId, uint32_t& destinationAddress,
                                          uint8_t& destinationTTL, bool& isMulticast, uint16_t& serverRTPPort,
                                          uint16_t& serverRTCPPort, void*& streamToken) = 0;
    // Starts (or resumes) the stream. reportHandler(reportHandlerData) is called for each RTCP report
    // from the client; requestByteHandler receives the RTSP bytes of an interleaved connection.
    virtual void beginStream(uint32_t sessionId, void* streamToken, TaskFunc* reportHandler,
                             void* reportHandlerData, uint16_t& rtpSeqNum, uint32_t& rtpTimestamp,
                             RequestByteHandler* requestByteHandler, void* requestByteHandlerData) = 0;
    virtual void holdStream(uint32_t sessionId, void* streamToken);
    // Releases the stream and clears the token.
    virtual void endStream(uint32_t sessionId, void*& streamToken);

    // Seeking and scaling, for tracks that can: by default the absolute range is dropped (both texts
    // cleared), the other seeks report 0 bytes, the scale is ignored.
    virtual void seekStream(uint32_t sessionId, void* streamToken, std::string& absoluteStart,
                            std::string& absoluteEnd);
    virtual void seekStream(uint32_t sessionId, void* streamToken, double& seekNPT, double streamDuration,
                            uint64_t& numBytes);
    virtual void nullSeekStream(uint32_t sessionId, void* streamToken, double streamEndTime,
                                uint64_t& numBytes);
    virtual void setStreamScale(uint32_t sessionId, void* streamToken, float scale);
    virtual double currentPlayTime(void* streamToken);
    virtual FramedSource* streamSource(void* streamToken);
    virtual void streamEndpoints(void* streamToken, RTPSink*& rtpSink, RTCPInstance*& rtcpInstance);

    // Replaces scale by the nearest one the track supports (only 1 by default).
    virtual void testScaleFactor(float& scale);
    // Seconds; 0 for a live track of unbounded length.
    virtual double duration() const;
    // Both null unless the track has an absolute ("clock=") time range.
    virtual void absoluteTimeRange(const char*& start, const char*& end) const;

protected:
    explicit ServerMediaSubsession(UsageEnvironment& env) : Medium(env) {}
    ~ServerMediaSubsession() override = default;

private:
    friend class ServerMediaSession;
    void attachTo(ServerMediaSession* parent, unsigned trackNumber);

    ServerMediaSession* parent_ = nullptr;
    unsigned trackNumber_ = 0;
    char trackId_[20] = {};
};
