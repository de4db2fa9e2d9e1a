// One published track: the receiving counterpart of a server subsession. For every RTSP session that
// sets the track up it opens a server UDP port pair, makes the depacketizer for the track's codec and
// the frame sink, remembers where the publisher sends from, and hands the session a stream token
// (an Rtsp::RecordStreamState) that the later stream operations of that session come back with.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "ingest/RecordStreamState.hh"
#include "ingest/ServerSessionCallback.hh"
#include "ingest/TrackCodecInfo.hh"
#include "media/RTCPInstance.hh"
#include "media/ServerMediaSubsession.hh"

class Groupsock;
class MediaSubsession;
class RTPSource;

namespace Rtsp {

class DummySink;

// Where one session's publisher sends a track from. Addresses and ports in network byte order.
struct ClientDestination {
    bool isTcp = false;
    uint32_t address = 0;  // UDP only
    uint16_t clientRtpPort = 0;
    uint16_t clientRtcpPort = 0;
    int tcpSocket = -1;  // TCP only
    uint8_t rtpChannel = 0xFF;
    uint8_t rtcpChannel = 0xFF;
};

class LiveServerMediaSubsession : public ServerMediaSubsession {
public:
    // A track for the media description, or null when it has no encoding name or one other than
    // "H264", "H265", "MPEG4-GENERIC" and "MP4A-LATM" (with a configuration it can read, out of
    // band). initialPort (host order) is the first server port tried,
    // rounded up to an even number unless RTCP is muxed. callback: borrowed, may be null.
    static LiveServerMediaSubsession* createForTrack(UsageEnvironment& env,
                                                     const MediaSubsession* description,
                                                     ServerSessionCallback* callback, uint16_t initialPort,
                                                     bool rtcpMuxed);

    // The track's CodecType number; 0 for an unknown codec.
    uint32_t codecType() const;
    const TrackCodecInfo& trackInfo() const { return *trackInfo_; }
    uint16_t initialPort() const { return initialPort_; }
    const char* cname() const { return cname_; }

    // The APP handler of every RTCP instance created from now on.
    void setRtcpAppHandler(RTCPAppHandlerFunc* handler, void* clientData);
    // One RTCP APP packet on the stream's RTCP instance; nothing before the stream has one.
    void sendRtcpApp(void* streamToken, uint8_t subtype, const char* name, const uint8_t* data,
                     unsigned dataSize);

    // The a=control value of the description; null while the track is in no stream.
    const char* trackName() const override;
    // A published track cannot be described to players.
    const char* describeTrack() override { return nullptr; }

    bool prepareStream(uint32_t sessionId, uint32_t clientAddress, uint8_t streamingMode,
                       uint16_t clientRTPPort, uint16_t clientRTCPPort, int tcpSocket, uint8_t rtpChannelId,
                       uint8_t rtcpChannelId, uint32_t& destinationAddress, uint8_t& destinationTTL,
                       bool& isMulticast, uint16_t& serverRTPPort, uint16_t& serverRTCPPort,
                       void*& streamToken) override;
    bool prepareStreamWithoutMode(uint32_t, uint32_t, uint16_t, uint16_t, int, uint8_t, uint8_t, uint32_t&,
                                  uint8_t&, bool&, uint16_t&, uint16_t&, void*&) override {
        return true;
    }
    void beginStream(uint32_t sessionId, void* streamToken, TaskFunc* livenessHandler, void* livenessData,
                     uint16_t& rtpSeqNum, uint32_t& rtpTimestamp, RequestByteHandler* requestByteHandler,
                     void* requestByteHandlerData) override;
    void holdStream(uint32_t sessionId, void* streamToken) override;
    void endStream(uint32_t sessionId, void*& streamToken) override;
    void streamEndpoints(void* streamToken, RTPSink*& rtpSink, RTCPInstance*& rtcpInstance) override;

    // The receive buffer for a track of codec at the bitrate estimate: 0.5 s of audio or 3 s of video,
    // and never less than 100 KiB for audio or 10 MiB for video.
    static uint32_t receiveBufferSize(uint32_t codec, unsigned estimateKbps);

    // The publisher's destination recorded for the session; null when it has none.
    const ClientDestination* destinationOf(uint32_t sessionId) const;

protected:
    LiveServerMediaSubsession(UsageEnvironment& env, std::unique_ptr<TrackCodecInfo> trackInfo,
                              ServerSessionCallback* callback, uint16_t initialPort, bool rtcpMuxed);
    ~LiveServerMediaSubsession() override;

    // The depacketizer for the codec, with the 3 s reordering threshold; estimateKbps is set to the
    // codec's bitrate estimate. Null for another codec.
    virtual RTPSource* createTrackSource(Groupsock* rtpSocket, unsigned& estimateKbps);
    virtual DummySink* createTrackSink(uint32_t sessionId);
    // A socket on port (network order) with TTL 255; its socketNum() is -1 when the port is taken.
    virtual Groupsock* createSocket(uint32_t address, uint16_t port);
    virtual RTCPInstance* createRtcp(Groupsock* rtcpSocket, unsigned bandwidthKbps, const char* cname,
                                     RTPSource* source);

private:
    friend class RecordStreamState;

    static constexpr unsigned kCnameCapacity = 100;

    // The sockets and sources of a raw UDP or an RTP stream; false when the port range ran out.
    bool makeRawReceivers(RecordStreamState::Receivers& receivers);
    bool makeRtpReceivers(RecordStreamState::Receivers& receivers, bool overQuic);
    // The first unused server port pair from initialPort_ up (one port when RTCP is muxed).
    bool bindRtpPorts(RecordStreamState::Receivers& receivers);
    // Logs, once per process, that the system gave a receive buffer smaller than asked.
    void noteSmallerReceiveBuffer(uint32_t asked, unsigned granted);
    void sizeReceiveBuffer(int tcpSocket, Groupsock* rtpSocket, unsigned estimateKbps);

    std::unordered_map<uint32_t, std::unique_ptr<ClientDestination>> destinations_;
    std::unique_ptr<TrackCodecInfo> trackInfo_;
    uint16_t initialPort_;
    bool rtcpMuxed_;
    char cname_[kCnameCapacity];
    ServerSessionCallback* sessionCallback_;
    RTCPAppHandlerFunc* appHandler_ = nullptr;
    void* appHandlerData_ = nullptr;
};

}  // namespace Rtsp
