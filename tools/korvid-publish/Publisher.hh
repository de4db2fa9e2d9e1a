// One publishing session from start to end: OPTIONS, ANNOUNCE, SETUP of the video and the audio
// track (over QUIC: each track's QUIC connection and its handshake right after its SETUP), RECORD,
// then a single-threaded poll() loop that sends both tracks paced in real time, sends RTCP sender
// reports and GET_PARAMETER keep-alives, answers the server's clock pings and counts its receiver
// reports, and finally (over QUIC: the end of each stream, acknowledged, and CONNECTION_CLOSE)
// TEARDOWN.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MediaSource.hh"
#include "PublishOptions.hh"
#include "QuicClient.hh"
#include "RtcpPackets.hh"
#include "RtpPacketizer.hh"
#include "RtspClient.hh"
#include "RtspMessage.hh"
#include "SessionDescription.hh"

namespace publish {

// What one track sends from: a file, or the generated pattern that fills in for a missing file.
struct TrackMedia {
    MediaSource* source = nullptr;
    bool fromFile = false;
};

class Publisher final : private RtspClient::FrameListener {
public:
    Publisher(const PublishOptions& options, const RtspUrl& url, TrackMedia video,
              const VideoTrackInfo& videoInfo, TrackMedia audio, const AudioTrackInfo& audioInfo);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Runs the whole session; answers the process exit status (0 done, 1 failed).
    int run();

private:
    struct Track final : RtcpListener {
        Track(Publisher& owner, const char* label, const char* control, TrackMedia media,
              PayloadFormat format, uint8_t payloadType, uint32_t clockRate, double ticksPerFrame);

        void onReceiverReport() override;
        void onClockPing(uint32_t sequence) override;
        uint64_t mediaMicros(uint64_t frame) const;
        uint32_t rtpTimestamp(uint64_t frame) const;

        Publisher& owner;
        const char* label;
        const char* control;
        TrackMedia media;
        uint32_t clockRate;
        double ticksPerFrame;
        RtpPacketizer packetizer;
        uint32_t timestampBase;
        std::vector<MediaUnit> units;
        uint64_t frameIndex = 0;
        bool ended = false;
        bool primary = false;  // the session ends when every primary track has ended
        uint64_t nextReportAt = 0;
        int rtpFd = -1;
        int rtcpFd = -1;
        sockaddr_in rtpDestination{};
        sockaddr_in rtcpDestination{};
        sockaddr_in rtcpPeer{};  // where the latest RTCP from the server came from: echoes go back there
        int rtpChannel = -1;
        int rtcpChannel = -1;
        std::unique_ptr<QuicClient> quic;  // --transport quic: carries the RTP; RTCP stays on UDP
    };

    struct Counters {
        uint64_t pings = 0;
        uint64_t echoes = 0;
        uint64_t receiverReports = 0;
        uint64_t videoFrames = 0;
        uint64_t audioFrames = 0;
        uint64_t packets = 0;
        uint64_t bytes = 0;
    };

    bool setUp(std::string& error);
    bool announce(std::string& error);
    bool setUpTrack(Track& track, size_t index, std::string& error);
    bool openTrackSockets(Track& track, std::string& transport, std::string& error);
    bool applyTransportReply(Track& track, const RtspResponse& reply, std::string& error);
    bool connectQuic(Track& track, std::string& error);
    bool awaitQuicHandshakes(std::string& error);
    bool record(std::string& error);
    // Sends a request and waits for its reply; false with the status line when it is not 2xx.
    bool exchange(const char* method, const std::string& url, const std::string& headers,
                  const std::string& body, RtspResponse& reply, std::string& error);
    bool awaitReplyTo(uint32_t cseq, int timeoutMs, bool interruptible, RtspResponse& reply,
                      std::string& error);
    bool handleUnsolicitedReply(const RtspClient::Reply& reply, std::string& error);

    bool stream(std::string& error);
    bool sendDueFrames(Track& track, uint64_t now, std::string& error);
    bool sendFrame(Track& track, std::string& error);
    bool sendUnit(Track& track, const MediaUnit& unit, uint32_t timestamp, bool endOfFrame,
                  std::string& error);
    bool sendRtp(Track& track, const uint8_t* packet, size_t size, std::string& error);
    bool sendRtcp(Track& track, const uint8_t* packet, size_t size, const sockaddr_in& to);
    uint64_t publisherClockMicros() const;
    void sendSenderReport(Track& track, uint64_t now);
    void answerPing(Track& track, uint32_t sequence);
    void readRtcp(Track& track);
    bool serviceQuic(const pollfd* fds, std::string& error);
    bool migrateQuic(std::string& error);
    bool finishQuic(std::string& error);
    void closeQuic();
    bool sessionFinished() const;
    uint64_t nextEventAt() const;
    void tearDown();
    void printStats() const;
    void progress(const std::string& message) const;

    void onInterleavedFrame(uint8_t channel, const uint8_t* packet, size_t size) override;

    const PublishOptions& options_;
    RtspUrl url_;
    std::string baseUrl_;
    VideoTrackInfo videoInfo_;
    AudioTrackInfo audioInfo_;
    Track video_;
    Track audio_;
    RtspClient client_;
    std::string sessionId_;
    uint64_t keepAliveMicros_ = 20000000;
    uint64_t nextKeepAliveAt_ = 0;
    uint64_t streamStart_ = 0;
    uint64_t migrateAt_ = 0;  // --quic-migrate-after: when to move the QUIC connections; 0 done or never
    bool quicOverflowReported_ = false;
    std::string cname_;
    std::string failure_;  // set when a callback meets an error that ends the session
    Counters counters_;
};

}  // namespace publish
