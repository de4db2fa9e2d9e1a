// A lossy path between a UDP publisher and the server, for tests. The publisher connects to the
// relay's RTSP port; the relay passes the RTSP exchange through to the server, except that it writes
// a pair of its own UDP ports into the server_port of each SETUP reply. RTP that the publisher sends
// to those ports reaches the server with a share of packets dropped and another share held back
// behind the next packet (reordered), chosen by a generator with a fixed seed; RTCP passes unchanged.
// Everything runs on one thread of the relay's own, on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvid::test {

class LossyRelay {
public:
    struct Options {
        double dropShare = 0.02;
        double reorderShare = 0.02;
        uint32_t seed = 1;
    };

    enum class Fate { Forwarded, Reordered, Dropped };

    // One RTP packet that the publisher sent, in the order of sending.
    struct RtpPacket {
        int track;  // index of the SETUP that gave its port
        Fate fate;
        std::chrono::steady_clock::time_point received;
        std::vector<uint8_t> bytes;
    };

    LossyRelay(uint16_t serverPort, Options options);
    // Stops the thread and closes every socket.
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    // Opens the RTSP port and starts the thread; false (with failure()) when a socket fails.
    bool start();
    uint16_t rtspPort() const { return rtspPort_; }
    std::vector<RtpPacket> packets() const;
    std::string failure() const;

private:
    // The relay's two ports for one track and the server's ports they stand for.
    struct TrackPorts {
        int rtpSocket = -1;
        int rtcpSocket = -1;
        uint16_t serverRtpPort = 0;
        uint16_t serverRtcpPort = 0;
        uint16_t relayRtpPort = 0;
        // Where the publisher's datagrams on each socket came from, for anything the server sends back.
        uint16_t publisherRtpPort = 0;
        uint16_t publisherRtcpPort = 0;
        std::vector<uint8_t> heldBack;
        std::chrono::steady_clock::time_point heldSince;
    };

    void run();
    bool acceptPublisher();
    bool relayStream(int from, int to, bool fromServer);
    void forwardServerReplies();
    std::string rewriteTransport(const std::string& reply);
    bool openTrack(uint16_t serverRtpPort, uint16_t serverRtcpPort, TrackPorts& track);
    void relayDatagrams(TrackPorts& track, int index, bool rtp);
    void sendToServer(const TrackPorts& track, bool rtp, const uint8_t* data, size_t size);
    void flushHeldBack(TrackPorts& track, bool onlyIfStale);
    void fail(const std::string& message);

    uint16_t serverPort_;
    Options options_;
    std::mt19937 random_;
    int listenSocket_ = -1;
    int publisherSocket_ = -1;
    int serverSocket_ = -1;
    int wakePipe_[2] = {-1, -1};
    uint16_t rtspPort_ = 0;
    std::string fromServer_;
    std::vector<TrackPorts> tracks_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RtpPacket> packets_;
    std::string failure_;
};

}  // namespace korvid::test
