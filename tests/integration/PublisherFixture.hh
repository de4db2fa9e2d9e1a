// What the publishing tests share: SDP texts as real publishers write them, RTP and RTCP packets (the
// reference publisher's where it writes them), UDP endpoints on loopback, a small RTSP publisher
// client, and a session callback that records everything the server reports. Every wait has a
// deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FfmpegSessionDescriptions.hh"
#include "ingest/ServerSessionCallback.hh"
#include "integration/RtspTestClient.hh"

namespace korvid::test {

using Bytes = std::vector<uint8_t>;

// ----- SDP -----

// The parameter sets that kFfmpegH264AacSdp announces (SPS, PPS), decoded.
Bytes ffmpegH264Sps();
Bytes ffmpegH264Pps();

// ----- RTP and RTCP -----

constexpr uint8_t kVideoPayloadType = 96;
constexpr uint8_t kAudioPayloadType = 97;
constexpr uint32_t kVideoSsrc = 0x11223344;
constexpr uint32_t kAudioSsrc = 0x55667788;

// size bytes of a recognisable pattern (seed tells frames apart) behind the header byte.
Bytes patterned(uint8_t header, size_t size, unsigned seed);

// A 12-byte RTP header (version 2, no CSRC) and the payload.
Bytes rtpPacket(uint8_t payloadType, uint16_t sequenceNumber, uint32_t timestamp, uint32_t ssrc, bool marker,
                const Bytes& payload);
// The payloads the reference publisher sends for nalUnit: FU-A fragments (RFC 6184) carrying at most
// fragmentSize of its bytes each (and no more than its packet size allows), or the unit whole when it
// fits one packet.
std::vector<Bytes> fuaPayloads(const Bytes& nalUnit, size_t fragmentSize);
// An AAC payload (RFC 3640, sizelength 13, indexlength 3) with one AU header per access unit.
Bytes aacPayload(const std::vector<Bytes>& accessUnits);
// A sender report with an SDES CNAME, as publishers send them: RTP time rtpTimestamp is NTP
// 0xE8000000.5, after 10 packets of 1000 octets in all.
Bytes senderReport(uint32_t ssrc, uint32_t rtpTimestamp);
// The clock echo: RTCP APP subtype 2 with the echoed ping sequence and the publisher's clock.
Bytes clockEcho(uint32_t ssrc, uint32_t pingSequence, uint64_t publisherMicros);

// The packets of one RTCP compound, as far as the tests look at them.
struct RtcpCompound {
    bool valid = false;
    unsigned receiverReports = 0;
    unsigned senderReports = 0;
    unsigned sdes = 0;
    unsigned byes = 0;
    unsigned apps = 0;
    uint8_t appSubtype = 0;
    Bytes appName;
    Bytes appData;
};
RtcpCompound parseRtcp(const Bytes& compound);
// The ping sequence (little-endian) of a clock ping; nullopt for anything else.
std::optional<uint32_t> pingSequenceOf(const Bytes& compound);

// ----- loopback endpoints -----

// A UDP socket on a loopback address and an ephemeral port.
class UdpEndpoint {
public:
    explicit UdpEndpoint(const char* address = "127.0.0.1");
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    uint16_t port() const { return port_; }
    // To 127.0.0.1:port.
    bool sendTo(uint16_t port, const Bytes& datagram);
    std::optional<Bytes> receive(std::chrono::milliseconds deadline);
    // Every datagram that arrives within the time (for showing that nothing more comes).
    std::vector<Bytes> receiveAllFor(std::chrono::milliseconds time);

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// ----- the server's reports -----

struct PublishedFrame {
    uint32_t sessionId;
    uint32_t codec;
    Bytes bytes;
    uint64_t presentationTime;
};

struct SessionStart {
    uint32_t sessionId;
    uint32_t videoCodec;
    uint32_t audioCodec;
};

class PublishCallback : public Rtsp::ServerSessionCallback {
public:
    void onSessionStarted(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) override;
    void onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* bytes, uint32_t size,
                 uint64_t presentationTime) override;
    void onSessionEnded(uint32_t sessionId) override;
    void onClockOffset(uint32_t sessionId, int64_t offset) override;

    std::vector<SessionStart> starts() const;
    std::vector<PublishedFrame> frames() const;
    std::vector<int64_t> offsets() const;
    std::vector<uint32_t> ends() const;

    // True once the condition holds before the deadline; it is checked again after every report.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));
    bool waitForFrames(size_t count, std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SessionStart> starts_;
    std::vector<PublishedFrame> frames_;
    std::vector<int64_t> offsets_;
    std::vector<uint32_t> ends_;
    uint64_t generation_ = 0;  // counts reports
};

// ----- the publisher -----

// The server ports (or channels) of a SETUP's Transport answer, host order; 0 when absent.
struct TransportAnswer {
    uint16_t first = 0;
    uint16_t second = 0;
};
// "server_port=A-B" of a Transport header value.
TransportAnswer serverPorts(const std::string& transport);
// "interleaved=A-B" of a Transport header value.
TransportAnswer interleavedChannels(const std::string& transport);

// An RTSP publisher on one connection to 127.0.0.1:port: numbers its requests and repeats the
// session id that ANNOUNCE gave.
class TestPublisher {
public:
    explicit TestPublisher(uint16_t rtspPort, std::string streamPath = "live/cam");

    RtspTestClient& connection() { return client_; }
    // The id text of the session, without parameters; empty before a successful ANNOUNCE.
    const std::string& sessionId() const { return sessionId_; }
    void forgetSession() { sessionId_.clear(); }

    // method on the stream URL with path suffix appended ("" or "/<track>"); extraHeaders end in CR LF.
    std::optional<Response> request(const std::string& method, const std::string& suffix = "",
                                    const std::string& extraHeaders = "", const std::string& body = "");
    std::optional<Response> announce(const std::string& sdp);
    std::optional<Response> setup(const std::string& track, const std::string& transport);
    // SETUP over UDP from the endpoints' ports; the server's RTP and RTCP ports.
    TransportAnswer setupUdp(const std::string& track, const UdpEndpoint& rtp, const UdpEndpoint& rtcp);
    // SETUP interleaved without channel ids; the channels the server chose.
    TransportAnswer setupTcp(const std::string& track);
    std::optional<Response> record();
    std::optional<Response> teardown();

    // A "$" frame on channel.
    bool sendInterleaved(uint8_t channel, const Bytes& packet);

private:
    RtspTestClient client_;
    std::string streamPath_;
    std::string sessionId_;
    int cseq_ = 0;
};

// How a publisher's packets travel.
enum class Road { Udp, Tcp };

// How the publisher reaches one track: UDP endpoints and the server's ports, or the server's
// interleaved channels.
struct TrackRoad {
    std::unique_ptr<UdpEndpoint> rtp;
    std::unique_ptr<UdpEndpoint> rtcp;
    TransportAnswer server;
};

// One publisher whose ffmpeg-style session (H.264 "streamid=0", AAC "streamid=1") is announced, set
// up and recording once start() succeeds.
class Publication {
public:
    Publication(uint16_t rtspPort, Road road) : road_(road), publisher_(rtspPort) {}

    bool start();

    uint32_t sessionId() const;
    TestPublisher& publisher() { return publisher_; }
    TrackRoad& video() { return video_; }
    TrackRoad& audio() { return audio_; }

    bool sendRtp(TrackRoad& track, const Bytes& packet);
    bool sendRtcp(TrackRoad& track, const Bytes& packet);
    std::optional<Bytes> receiveRtcp(TrackRoad& track, std::chrono::milliseconds deadline);

private:
    bool setUp(TrackRoad& track, const std::string& name);

    Road road_;
    TestPublisher publisher_;
    TrackRoad video_;
    TrackRoad audio_;
};

}  // namespace korvid::test
