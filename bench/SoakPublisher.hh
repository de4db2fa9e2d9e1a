// One publisher of the soak test, run on a thread of its own with blocking calls: ANNOUNCE of an
// H.264 + AAC stream, SETUP of both tracks over UDP (client ports) or interleaved TCP, RECORD, then
// the pre-packetized media of a MediaTemplate paced in real time with sender reports every 5 s.
// It ends with TEARDOWN, by closing everything, or by handing its open sockets to the caller.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hh"
#include "Clock.hh"
#include "MediaTemplate.hh"
#include "RtcpPackets.hh"
#include "RtpPacketizer.hh"
#include "RtspClient.hh"
#include "RtspMessage.hh"
#include "Sockets.hh"

namespace bench {

// What a publisher that stopped sending still holds open.
struct HeldSockets {
    std::unique_ptr<publish::RtspClient> rtsp;
    // Plain descriptors that nothing here closes: whoever takes this struct must close them. Empty
    // for a publisher over TCP, whose media shares the RTSP connection.
    std::vector<int> udp;
};

// Call setUp once, then stream, then end with one of tearDown, vanish or release. Those three
// leave rtsp_ null, and the calls that talk to the server dereference it unchecked, so none of
// them may follow. sessionId and framesSent stay readable afterwards.
class SoakPublisher {
public:
    // Keeps a reference to media, so the template must outlive the publisher. Nothing is opened
    // here; the seed alone fixes the stream's identifiers, which makes a run repeatable.
    SoakPublisher(const MediaTemplate& media, uint16_t port, const std::string& streamName, bool overTcp,
                  uint32_t seed)
        : media_(media),
          port_(port),
          baseUrl_("rtsp://127.0.0.1:" + std::to_string(port) + "/" + streamName),
          overTcp_(overTcp),
          rtsp_(std::make_unique<publish::RtspClient>()) {
        video_.control = publish::kVideoControl;
        audio_.control = publish::kAudioControl;
        // The product wraps modulo 2^32, and since the factor is odd, different seeds give
        // different video SSRCs; the same holds for audio. Seed 1 gives 2654435762 for video and
        // 2246822521 for audio.
        video_.ssrc = seed * 2654435761u + 1;
        audio_.ssrc = seed * 2246822519u + 2;
        // The shifts drop low bits, so neighbouring seeds share a starting sequence number: 80 to
        // 87 all start video at 10, and every seed below 2048 starts audio at 0.
        video_.sequence = uint16_t(seed >> 3);
        audio_.sequence = uint16_t(seed >> 11);
        video_.timestampBase = seed * 7u;
        audio_.timestampBase = seed * 13u;
        video_.clockRate = kVideoClockRate;
        audio_.clockRate = kAudioClockRate;
        video_.payloadType = publish::kVideoPayloadType;
        audio_.payloadType = publish::kAudioPayloadType;
        // Over TCP both tracks share one connection, so audio needs a channel pair of its own;
        // video keeps the pair it has from TemplateTrack.
        audio_.rtpChannel = 2;
        audio_.rtcpChannel = 3;
    }
    SoakPublisher(const SoakPublisher&) = delete;
    SoakPublisher& operator=(const SoakPublisher&) = delete;
    ~SoakPublisher() { vanish(); }

    uint32_t sessionId() const { return sessionId_; }
    uint64_t framesSent() const { return framesSent_; }

    // ANNOUNCE, SETUP of both tracks, RECORD; false with the reason.
    bool setUp(std::string& error) {
        if (!rtsp_->connect(publish::withPort(server(), port_), kReplyTimeoutMs, -1, error)) return false;
        publish::RtspResponse reply;
        if (!exchange("ANNOUNCE", baseUrl_, "Content-Type: application/sdp\r\n", sessionDescription(), reply,
                      error))
            return false;
        // The id text goes back to the server unchanged in sessionHeader_, while its value read as
        // hexadecimal becomes sessionId_: "1F" gives 31. A missing or non-hexadecimal id parses to
        // 0, which is refused; SessionFrameTable also reserves 0 for free slots.
        const std::string id = publish::parseSessionHeader(reply.header("Session")).id;
        sessionId_ = uint32_t(std::strtoul(id.c_str(), nullptr, 16));
        if (sessionId_ == 0) {
            error = "ANNOUNCE reply without a session id";
            return false;
        }
        sessionHeader_ = "Session: " + id + "\r\n";
        // Has to follow the assignment of sessionHeader_, because both SETUP requests send it.
        if (!setUpTrack(video_, error) || !setUpTrack(audio_, error)) return false;
        return exchange("RECORD", baseUrl_, sessionHeader_ + "Range: npt=0.000-\r\n", "", reply, error);
    }

    // Sends media for the given time, reading (and dropping) what the server sends meanwhile.
    bool stream(double seconds, std::string& error) {
        // Due times are computed from start and the number of units sent, not from the last
        // wake-up, so delays don't add up. Both counts restart at 0 with each call, which takes
        // the RTP timestamps back to their base.
        const uint64_t start = publish::monotonicMicros();
        const uint64_t end = start + uint64_t(seconds * 1e6);
        uint64_t videoDone = 0;
        uint64_t audioDone = 0;
        // Makes the first reports due in the first pass, after video frame 0 and audio unit 0,
        // which are both due at elapsed time 0.
        uint64_t nextReport = start;
        for (;;) {
            const uint64_t now = publish::monotonicMicros();
            if (now >= end) return true;
            const uint64_t elapsed = now - start;
            // Sends everything that has fallen due, so a late wake-up is made up in a burst: with
            // 40000 microseconds per frame and 90000 elapsed, frames up to index 2 go out.
            while (videoDone * kVideoFrameMicros <= elapsed) {
                if (!sendVideoFrame(videoDone++, error)) return false;
            }
            while (audioUnitMicros(audioDone) <= elapsed) {
                if (!sendAudioUnit(audioDone++, error)) return false;
            }
            if (now >= nextReport) {
                if (!sendReport(video_, elapsed, error) || !sendReport(audio_, elapsed, error)) return false;
                nextReport += kReportIntervalMicros;
            }
            // Sleeps until the earliest of the next frame, audio unit, report or the end. If that
            // moment has already passed, readUntil returns at once and the loop catches up.
            uint64_t wake =
                std::min(start + videoDone * kVideoFrameMicros, start + audioUnitMicros(audioDone));
            wake = std::min(std::min(wake, nextReport), end);
            if (!readUntil(wake, error)) return false;
        }
    }

    // TEARDOWN, once the server has had time to read the last datagrams (they travel apart from
    // the request on UDP tracks).
    bool tearDown(std::string& error) {
        if (!readUntil(publish::monotonicMicros() + kTearDownDelayMicros, error)) return false;
        publish::RtspResponse reply;
        const bool done = exchange("TEARDOWN", baseUrl_, sessionHeader_, "", reply, error);
        // Closes the sockets whether or not the request succeeded. A connection lost during the
        // wait above returns earlier and leaves them to the destructor.
        vanish();
        return done;
    }

    // Closes every socket without a word to the server.
    void vanish() {
        rtsp_.reset();
        for (Track* track : {&video_, &audio_}) {
            publish::closeSocket(track->rtpFd);
            publish::closeSocket(track->rtcpFd);
        }
    }

    // Stops sending and hands over the open sockets; the server must time the session out.
    HeldSockets release() {
        HeldSockets held;
        // The move leaves rtsp_ null and the loop sets each descriptor to -1, so the destructor
        // can't close what the caller now owns.
        held.rtsp = std::move(rtsp_);
        for (Track* track : {&video_, &audio_}) {
            for (int* fd : {&track->rtpFd, &track->rtcpFd}) {
                if (*fd >= 0) held.udp.push_back(*fd);
                *fd = -1;
            }
        }
        return held;
    }

private:
    static constexpr int kReplyTimeoutMs = 10000;
    static constexpr uint64_t kVideoFrameMicros = 1000000 / kVideoFramesPerSecond;
    static constexpr uint64_t kReportIntervalMicros = 5000000;
    static constexpr uint64_t kTearDownDelayMicros = 200000;
    static constexpr size_t kMaxPacket = publish::kMaxRtpPacketSize;

    struct Track : TemplateTrack {
        const char* control = "";
        int rtpFd = -1;
        int rtcpFd = -1;
    };

    static uint64_t audioUnitMicros(uint64_t unit) {
        // Multiplying before dividing keeps the rounding error below one microsecond however long
        // the run. With 1024 samples at 48000 Hz, unit 3 is due at 64000, where three times the
        // rounded 21333 would give 63999.
        return unit * kAudioSamplesPerUnit * 1000000u / kAudioClockRate;
    }

    std::string sessionDescription() const { return media_.sessionDescription(); }

    bool exchange(const char* method, const std::string& url, const std::string& headers,
                  const std::string& body, publish::RtspResponse& response, std::string& error) {
        return rtsp_->exchange(method, url, headers, body, kReplyTimeoutMs, response, error);
    }

    bool setUpTrack(Track& track, std::string& error) {
        std::string transport;
        if (overTcp_) {
            // Audio, for example, asks for interleaved=2-3. These channel numbers are then used
            // for sending as they stand.
            transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(track.rtpChannel) + "-" +
                        std::to_string(track.rtcpChannel);
        } else {
            in_addr loopback{};
            loopback.s_addr = htonl(INADDR_LOOPBACK);
            uint16_t rtpPort = 0;
            uint16_t rtcpPort = 0;
            // Both sockets are opened before the SETUP because the request must name their ports.
            // If a later step fails, they stay in the track until vanish closes them.
            track.rtpFd = publish::openUdpSocket(loopback, rtpPort, error);
            if (track.rtpFd < 0) return false;
            track.rtcpFd = publish::openUdpSocket(loopback, rtcpPort, error);
            if (track.rtcpFd < 0) return false;
            transport =
                "RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtcpPort);
        }
        publish::RtspResponse reply;
        if (!exchange("SETUP", baseUrl_ + "/" + track.control,
                      sessionHeader_ + "Transport: " + transport + "\r\n", "", reply, error))
            return false;
        if (overTcp_) return true;
        const publish::TransportReply ports = publish::parseTransportReply(reply.header("Transport"));
        // Checked before the casts to uint16_t below, so that zero or negative ports never become
        // destinations.
        if (ports.serverRtpPort <= 0 || ports.serverRtcpPort <= 0) {
            error = "SETUP reply without server ports: " + reply.header("Transport");
            return false;
        }
        track.rtpDestination = publish::withPort(server(), uint16_t(ports.serverRtpPort));
        track.rtcpDestination = publish::withPort(server(), uint16_t(ports.serverRtcpPort));
        return true;
    }

    sockaddr_in server() const {
        // The port stays 0; callers fill it in through withPort.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    bool sendVideoFrame(uint64_t index, std::string& error) {
        // The payloads repeat every kGopFrames frames, but the timestamp uses the full index, so
        // it keeps advancing and wraps at 32 bits. All packets of one frame share it.
        const VideoFrameTemplate& frame = media_.videoFrames()[index % kGopFrames];
        const uint32_t timestamp =
            video_.timestampBase + uint32_t(index * (kVideoClockRate / kVideoFramesPerSecond));
        for (uint32_t p = 0; p < frame.packetCount; ++p) {
            if (!sendPacket(video_, media_.packets()[frame.firstPacket + p], timestamp, error)) return false;
        }
        // Counts NAL units, not pictures, and only once all the frame's packets are sent. An audio
        // unit counts as one.
        framesSent_ += frame.nalUnits;
        return true;
    }

    bool sendAudioUnit(uint64_t index, std::string& error) {
        const uint32_t timestamp = audio_.timestampBase + uint32_t(index * kAudioSamplesPerUnit);
        if (!sendPacket(audio_, media_.audioPacket(), timestamp, error)) return false;
        ++framesSent_;
        return true;
    }

    // The RTP header (RFC 3550 5.1), the template payload and, at the end of a frame, its trailer.
    bool sendPacket(Track& track, const TemplatePacket& packet, uint32_t timestamp, std::string& error) {
        uint8_t bytes[kMaxPacket];
        constexpr size_t kHeader = publish::kRtpHeaderSize;
        // The trailer counts towards the size, and the limit is checked before anything is written
        // to the fixed buffer.
        const size_t size = kHeader + packet.payload.size() + (packet.endsFrame ? kTrailerSize : 0);
        if (size > kMaxPacket) {
            error = "template packet too large";
            return false;
        }
        track.writeNextHeader(bytes, packet.marker, timestamp, size - kHeader);
        std::memcpy(bytes + kHeader, packet.payload.data(), packet.payload.size());
        // The time is taken at the frame's last packet, just before it is sent, rather than when
        // the frame fell due.
        if (packet.endsFrame)
            writeTrailer(bytes + kHeader + packet.payload.size(), uint64_t(monotonicNanos()));
        return overTcp_ ? rtsp_->sendInterleaved(track.rtpChannel, bytes, size, error)
                        : sendDatagram(track.rtpFd, bytes, size, track.rtpDestination, error);
    }

    bool sendReport(Track& track, uint64_t elapsedMicros, std::string& error) {
        // Places the report's moment on the track's media clock instead of repeating the last
        // packet's timestamp: 5000000 microseconds at 90000 Hz add 450000 ticks.
        const uint32_t rtpTimestamp =
            track.timestampBase + uint32_t(elapsedMicros * track.clockRate / 1000000u);
        uint8_t report[publish::kMaxSenderReportSize];
        const size_t size =
            publish::buildSenderReport(track.senderInfo(rtpTimestamp), "soak@127.0.0.1", report);
        return overTcp_ ? rtsp_->sendInterleaved(track.rtcpChannel, report, size, error)
                        : sendDatagram(track.rtcpFd, report, size, track.rtcpDestination, error);
    }

    static bool sendDatagram(int fd, const uint8_t* bytes, size_t size, const sockaddr_in& to,
                             std::string& error) {
        for (;;) {
            if (sendto(fd, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                ssize_t(size))
                return true;
            if (errno == EINTR) continue;
            error = std::string("sendto: ") + std::strerror(errno);
            return false;
        }
    }

    // Reads what the server sends (receiver reports, clock pings) until wakeAt; a lost RTSP
    // connection is an error.
    bool readUntil(uint64_t wakeAt, std::string& error) {
        for (;;) {
            const uint64_t now = publish::monotonicMicros();
            if (now >= wakeAt) return true;
            pollfd fds[4];
            nfds_t count = 0;
            // Over TCP the server's traffic arrives on the one RTSP connection. Over UDP only the
            // four track sockets are watched; the RTSP connection is not read here.
            if (overTcp_) {
                fds[count++] = {rtsp_->fd(), POLLIN, 0};
            } else {
                for (const Track* track : {&video_, &audio_}) {
                    fds[count++] = {track->rtpFd, POLLIN, 0};
                    fds[count++] = {track->rtcpFd, POLLIN, 0};
                }
            }
            // Rounds up to whole milliseconds: 1500 microseconds wait 2 ms. Rounding down would
            // turn the last fraction into a zero time-out and spin until wakeAt.
            const int ready = poll(fds, count, int((wakeAt - now + 999) / 1000));
            // A time-out or an interrupted poll goes back to the clock check, which alone decides
            // when to return.
            if (ready <= 0) continue;
            if (overTcp_) {
                if (!rtsp_->readAvailable(error)) return false;
                publish::RtspClient::Reply unexpected;
                while (rtsp_->takeReply(unexpected)) {
                }
                continue;
            }
            uint8_t buffer[2048];
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                // Empties the socket without blocking; an empty datagram returns 0 and doesn't
                // stop the loop. A receive error only ends the draining and isn't reported.
                while (recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
                }
            }
        }
    }

    const MediaTemplate& media_;
    uint16_t port_;
    std::string baseUrl_;
    bool overTcp_;
    std::unique_ptr<publish::RtspClient> rtsp_;
    std::string sessionHeader_;
    uint32_t sessionId_ = 0;
    uint64_t framesSent_ = 0;
    Track video_;
    Track audio_;
};

}  // namespace bench
