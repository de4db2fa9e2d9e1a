/*
 * Publishes one video and one audio track to an RTSP server and keeps the session running until
 * the media ends, a stop is requested or something fails. run() drives it in a fixed order: set-up
 * requests, the streaming loop, the end of the QUIC streams, then TEARDOWN. In the loop, frames
 * whose media time has come go from the track's source through the packetizer to sendRtp, which
 * picks the transport, and poll sleeps until the next due event or incoming data. The tracks share
 * the RTSP connection, the counters and one start time, against which frames and report timestamps
 * are measured. Errors come back as false with a message, except those raised inside RTCP
 * callbacks, which wait in failure_ for the loop.
 */
#include "Publisher.hh"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "Clock.hh"
#include "Sockets.hh"
#include "StopSignal.hh"

namespace publish {

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kReplyTimeoutMs = 10000;
// The wait for the TEARDOWN reply ignores the stop signal, so this limit bounds how long a silent
// server can delay the exit.
constexpr int kTeardownTimeoutMs = 3000;
constexpr uint64_t kSenderReportMicros = 5000000;
// The longest interval between keep-alives; announce() shortens it when the server states a short
// session time-out.
constexpr uint64_t kKeepAliveMicros = 20000000;
// The audio clock runs at the sampling rate, so this is also the number of RTP ticks per audio
// frame: at 44100 Hz, 1024 ticks last about 23.2 ms.
constexpr uint32_t kAudioSamplesPerAccessUnit = 1024;
constexpr int kFramesPerWakeUp = 50;  // a track that fell behind catches up without starving RTCP
constexpr int kDatagramsPerWakeUp = 32;
// The largest UDP payload over IPv4: 65535 bytes less 20 for the IP header and 8 for the UDP
// header.
constexpr size_t kMaxRawDatagram = 65507;
constexpr int kQuicFinishTimeoutMs = 5000;
// Sizes the poll arrays, in which the QUIC descriptors stand in the order video, audio that
// serviceQuic expects.
constexpr size_t kQuicTracks = 2;

uint32_t randomWord() {
    static std::random_device device;
    return uint32_t(device());
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
// terminated even if it was cut off.
std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string portPair(int first, int second) {
    return std::to_string(first) + "-" + std::to_string(second);
}

}  // namespace

// Reads owner.options_ while the publisher itself is still being constructed, so options_ has to
// be initialised before the tracks. Random words start the packetizer and the timestamps, as RTP
// recommends, so that two runs do not begin with the same numbers. QUIC gets its own packet size
// limit.
Publisher::Track::Track(Publisher& owner, const char* label, const char* control, TrackMedia media,
                        PayloadFormat format, uint8_t payloadType, uint32_t clockRate, double ticksPerFrame)
    : owner(owner),
      label(label),
      control(control),
      media(media),
      clockRate(clockRate),
      ticksPerFrame(ticksPerFrame),
      packetizer(format, payloadType, randomWord(), uint16_t(randomWord()),
                 owner.options_.transport == TransportKind::Quic ? kMaxQuicRtpPacketSize : kMaxRtpPacketSize),
      timestampBase(randomWord()) {}

void Publisher::Track::onReceiverReport() {
    ++owner.counters_.receiverReports;
}

void Publisher::Track::onClockPing(uint32_t sequence) {
    owner.answerPing(*this, sequence);
}

// When a frame is due, in microseconds from the start of streaming. It is worked out from the
// frame number instead of adding up durations, so rounding does not accumulate. At 25 fps a frame
// has 3600 ticks, and frame 3 is due at 3 * 3600 * 1e6 / 90000 = 120000.
uint64_t Publisher::Track::mediaMicros(uint64_t frame) const {
    return uint64_t(std::llround(double(frame) * ticksPerFrame * 1e6 / clockRate));
}

// The narrowing to 32 bits and the unsigned addition wrap around, as RTP timestamps do. With a
// base of 4294967040, which is 256 below the wrap, and 3600 ticks a frame, frame 1 gets 3344.
uint32_t Publisher::Track::rtpTimestamp(uint64_t frame) const {
    return timestampBase + uint32_t(uint64_t(std::llround(double(frame) * ticksPerFrame)));
}

// The tracks keep a reference to this object and the client gets a pointer to it, so a publisher
// has to stay where it was constructed. The host name in the CNAME is cut so that the whole fits
// kMaxCnameLength.
Publisher::Publisher(const PublishOptions& options, const RtspUrl& url, TrackMedia video,
                     const VideoTrackInfo& videoInfo, TrackMedia audio, const AudioTrackInfo& audioInfo)
    : options_(options),
      url_(url),
      baseUrl_("rtsp://" + url.host + ":" + std::to_string(url.port) + "/" + url.path),
      videoInfo_(videoInfo),
      audioInfo_(audioInfo),
      video_(*this, "video", kVideoControl, video,
             videoInfo.codec == VideoCodec::H264 ? PayloadFormat::H264 : PayloadFormat::H265,
             kVideoPayloadType, 90000, 90000.0 / options.fps),
      audio_(*this, "audio", kAudioControl, audio, PayloadFormat::AacHbr, kAudioPayloadType,
             audioInfo.sampleRate, kAudioSamplesPerAccessUnit),
      cname_(("korvid-publish@" + hostName()).substr(0, kMaxCnameLength)) {
    // Primary tracks decide when streaming is over. If a file is given for one track only, the
    // generated other track does not prolong the session; if both are generated, both have to end.
    const bool anyFile = video.fromFile || audio.fromFile;
    video_.primary = video.fromFile || !anyFile;
    audio_.primary = audio.fromFile || !anyFile;
    client_.setFrameListener(this);
}

// The UDP sockets stay open until here, so the ports named in SETUP remain taken throughout run(),
// TEARDOWN included.
Publisher::~Publisher() {
    for (Track* track : {&video_, &audio_}) {
        closeSocket(track->rtpFd);
        closeSocket(track->rtcpFd);
    }
}

int Publisher::run() {
    std::string error;
    // The chain stops at the first failing step, whose message stays in error. The clean-up below
    // runs in either case.
    const bool done = setUp(error) && stream(error) && finishQuic(error);
    // A stop requested while setting up is a stop, not a failure.
    const bool failed = !done && !StopSignal::requested();
    // The message is printed even when a stop request cut the set-up short, although the exit
    // status is then 0.
    if (!done) std::fprintf(stderr, "korvid-publish: %s\n", error.c_str());
    closeQuic();
    tearDown();
    // streamStart_ is still 0 if set-up failed, and there is no frame count worth reporting.
    if (streamStart_ != 0) {
        progress("sent " + std::to_string(counters_.videoFrames) + " video and " +
                 std::to_string(counters_.audioFrames) + " audio frames");
    }
    if (options_.stats) printStats();
    return failed ? 1 : 0;
}

// ---- Session set-up ----

bool Publisher::setUp(std::string& error) {
    // The order matters: the connection supplies the addresses for ANNOUNCE and the UDP sockets,
    // the ANNOUNCE reply supplies the session id that SETUP and RECORD carry, and the SETUP
    // replies supply the ports or channels that media goes to.
    sockaddr_in server{};
    if (!resolveIpv4(url_.host, url_.port, server, error)) return false;
    if (!client_.connect(server, kConnectTimeoutMs, StopSignal::fd(), error)) return false;
    RtspResponse reply;
    if (!exchange("OPTIONS", baseUrl_, "", "", reply, error)) return false;
    if (!announce(error)) return false;
    if (!setUpTrack(video_, 0, error) || !setUpTrack(audio_, 1, error)) return false;
    // Over QUIC the handshakes finish before RECORD, so that the first RTP packet already has a
    // stream to go on.
    if (!awaitQuicHandshakes(error)) return false;
    return record(error);
}

bool Publisher::announce(std::string& error) {
    const std::string sdp =
        buildSessionDescription(videoInfo_, audioInfo_, addressText(client_.localAddress().sin_addr),
                                addressText(client_.serverAddress().sin_addr));
    RtspResponse reply;
    if (!exchange("ANNOUNCE", baseUrl_, "Content-Type: application/sdp\r\n", sdp, reply, error)) return false;
    const SessionHeader session = parseSessionHeader(reply.header("Session"));
    // Every later request names this id, and tearDown() takes an empty one to mean that there is
    // no session to end.
    if (session.id.empty()) {
        error = "ANNOUNCE reply carries no session";
        return false;
    }
    sessionId_ = session.id;
    keepAliveMicros_ = kKeepAliveMicros;
    // A server with a short time-out still hears from us twice within it.
    if (session.timeoutSeconds > 0) {
        // Half the time-out, as 500000 is half a second in microseconds. A time-out of 30 s gives
        // a keep-alive every 15 s; one of 60 s would give 30 s, so the 20 s limit applies.
        keepAliveMicros_ = std::min<uint64_t>(keepAliveMicros_, uint64_t(session.timeoutSeconds) * 500000u);
    }
    progress("session " + sessionId_ + " announced at " + baseUrl_);
    return true;
}

// Opens the local UDP ports and writes the Transport header value that names them. If the second
// socket fails, the first stays in the track and the destructor closes it.
bool Publisher::openTrackSockets(Track& track, std::string& transport, std::string& error) {
    // Bound to the address the RTSP connection uses, since the server takes media only from there.
    const in_addr local = client_.localAddress().sin_addr;
    uint16_t rtpPort = 0;
    uint16_t rtcpPort = 0;
    track.rtpFd = openUdpSocket(local, rtpPort, error);
    if (track.rtpFd < 0) return false;
    // Raw transport has no RTCP, so rtcpFd stays unopened and the streaming loop's poll passes
    // over it.
    if (options_.transport == TransportKind::Raw) {
        transport = "RAW/RAW/UDP;unicast;client_port=" + std::to_string(rtpPort);
        return true;
    }
    track.rtcpFd = openUdpSocket(local, rtcpPort, error);
    if (track.rtcpFd < 0) return false;
    // Over QUIC the RTP goes from the QUIC connection's own socket; the RTP socket only holds the
    // port that the Transport header names, like the UDP transport's.
    const char* profile = options_.transport == TransportKind::Quic ? "RTP/AVP/QUIC" : "RTP/AVP";
    transport = std::string(profile) + ";unicast;client_port=" + portPair(rtpPort, rtcpPort);
    return true;
}

// Negotiates one track. Over TCP the index picks the channel pair to ask for: index 0 gives 0-1
// and index 1 gives 2-3. The QUIC connection comes last because its destination port is known only
// from the SETUP reply.
bool Publisher::setUpTrack(Track& track, size_t index, std::string& error) {
    std::string transport;
    if (options_.transport == TransportKind::Tcp) {
        track.rtpChannel = int(2 * index);
        track.rtcpChannel = int(2 * index + 1);
        transport = "RTP/AVP/TCP;unicast;interleaved=" + portPair(track.rtpChannel, track.rtcpChannel);
    } else if (!openTrackSockets(track, transport, error)) {
        return false;
    }
    RtspResponse reply;
    const std::string headers = "Transport: " + transport + "\r\nSession: " + sessionId_ + "\r\n";
    if (!exchange("SETUP", baseUrl_ + "/" + track.control, headers, "", reply, error)) return false;
    if (!applyTransportReply(track, reply, error)) return false;
    return options_.transport != TransportKind::Quic || connectQuic(track, error);
}

// Opens the track's QUIC connection to its server RTP port, where the server listens from the
// SETUP on, and sends the first handshake packet.
bool Publisher::connectQuic(Track& track, std::string& error) {
    // Stored in the track before connecting, so that closeQuic() also reaches a connection whose
    // start failed.
    track.quic = std::make_unique<QuicClient>();
    if (!track.quic->connect(client_.localAddress().sin_addr, track.rtpDestination, error)) {
        error = std::string(track.label) + " track QUIC connection: " + error;
        return false;
    }
    return true;
}

// Runs both handshakes side by side until both are confirmed. The loop has no deadline of its own:
// otherwise it ends through a stop request or an error from poll or a connection.
bool Publisher::awaitQuicHandshakes(std::string& error) {
    if (options_.transport != TransportKind::Quic) return true;
    for (;;) {
        bool confirmed = true;
        for (Track* track : {&video_, &audio_}) confirmed = confirmed && track->quic->handshakeConfirmed();
        if (confirmed) break;
        pollfd fds[1 + kQuicTracks] = {
            {StopSignal::fd(), POLLIN, 0}, {video_.quic->fd(), POLLIN, 0}, {audio_.quic->fd(), POLLIN, 0}};
        // The earlier timer of the two connections limits the sleep, because serviceQuic has to
        // run it when it is due even if no packet arrives.
        const uint64_t wakeAt = std::min(video_.quic->nextTimerAt(), audio_.quic->nextTimerAt());
        const uint64_t now = monotonicMicros();
        const int timeoutMs = pollTimeoutMs(wakeAt, now);
        if (poll(fds, 1 + kQuicTracks, timeoutMs) < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (fds[0].revents != 0) {
            error = "interrupted during the QUIC handshake";
            return false;
        }
        if (!serviceQuic(fds + 1, error)) return false;
    }
    progress("QUIC connections up from local ports " + std::to_string(video_.quic->localPort()) + " and " +
             std::to_string(audio_.quic->localPort()));
    return true;
}

// Completes the track's addressing from the SETUP reply. Only the ports are taken from the
// Transport header; the address is that of the RTSP server. Over TCP a missing channel keeps the
// requested one, while the UDP-based transports cannot go on without a server port.
bool Publisher::applyTransportReply(Track& track, const RtspResponse& reply, std::string& error) {
    const TransportReply transport = parseTransportReply(reply.header("Transport"));
    const sockaddr_in server = client_.serverAddress();
    std::string where;
    if (options_.transport == TransportKind::Tcp) {
        // The server may choose other channels than the ones asked for.
        if (transport.rtpChannel >= 0) track.rtpChannel = transport.rtpChannel;
        if (transport.rtcpChannel >= 0) track.rtcpChannel = transport.rtcpChannel;
        where = "interleaved channels " + portPair(track.rtpChannel, track.rtcpChannel);
    } else {
        const bool raw = options_.transport == TransportKind::Raw;
        if (transport.serverRtpPort <= 0 || (!raw && transport.serverRtcpPort <= 0)) {
            error = std::string("SETUP of the ") + track.label + " track: no server_port in the reply";
            return false;
        }
        track.rtpDestination = withPort(server, uint16_t(transport.serverRtpPort));
        where = endpointText(track.rtpDestination);
        if (!raw) {
            track.rtcpDestination = withPort(server, uint16_t(transport.serverRtcpPort));
            // Clock echoes go here until readRtcp has seen which port the server's RTCP really
            // comes from.
            track.rtcpPeer = track.rtcpDestination;
            where += "-" + std::to_string(transport.serverRtcpPort);
        }
    }
    progress(std::string(track.label) + " over " + transportName(options_.transport) + ": " + where);
    return true;
}

bool Publisher::record(std::string& error) {
    RtspResponse reply;
    const std::string headers = "Session: " + sessionId_ + "\r\nRange: npt=0.000-\r\n";
    if (!exchange("RECORD", baseUrl_, headers, "", reply, error)) return false;
    progress("recording" + std::string(options_.durationSeconds > 0 ? "" : "; SIGINT or SIGTERM stops"));
    return true;
}

// Sends one request and waits for its own reply. A status outside 200 to 299 counts as a failure,
// with the server's status line as the message, so callers need to look only at the headers.
bool Publisher::exchange(const char* method, const std::string& url, const std::string& headers,
                         const std::string& body, RtspResponse& reply, std::string& error) {
    uint32_t cseq;
    if (!client_.sendRequest(method, url, headers, body, cseq, error)) return false;
    if (!awaitReplyTo(cseq, kReplyTimeoutMs, true, reply, error)) {
        error = std::string(method) + ": " + error;
        return false;
    }
    if (reply.status < 200 || reply.status > 299) {
        error = std::string(method) + " refused: " + reply.statusLine;
        return false;
    }
    return true;
}

// Replies to other requests may arrive first, so the loop goes on until the CSeq matches. The time
// limit covers the whole wait: with 10000 ms, a foreign reply after 4 s leaves 6000 ms for the
// rest.
bool Publisher::awaitReplyTo(uint32_t cseq, int timeoutMs, bool interruptible, RtspResponse& reply,
                             std::string& error) {
    const uint64_t deadline = monotonicMicros() + uint64_t(timeoutMs) * 1000u;
    for (;;) {
        const uint64_t now = monotonicMicros();
        // The comparison comes before the subtraction because the unsigned difference would wrap
        // to a huge value once the deadline has passed.
        const int left = now >= deadline ? 0 : int((deadline - now) / 1000);
        RtspClient::Reply next;
        // Passing -1 leaves the stop descriptor out. After a stop that descriptor remains
        // readable, and it would cut the wait for the TEARDOWN reply short.
        if (!client_.awaitReply(next, left, interruptible ? StopSignal::fd() : -1, error)) return false;
        if (next.cseq == cseq) {
            reply = std::move(next.response);
            return true;
        }
        if (!handleUnsolicitedReply(next, error)) return false;
    }
}

// Replies to the keep-alives, which nobody waits for.
bool Publisher::handleUnsolicitedReply(const RtspClient::Reply& reply, std::string& error) {
    // A refused keep-alive is treated as fatal: the false ends the streaming loop, or the wait in
    // which the reply turned up.
    if (reply.response.status >= 200 && reply.response.status <= 299) return true;
    error = (reply.method.empty() ? std::string("request") : reply.method) +
            " refused: " + reply.response.statusLine;
    return false;
}

// ---- Streaming ----

bool Publisher::stream(std::string& error) {
    // Zero point of the media time for both tracks. Frame 0 has media time 0, so both tracks send
    // in the first round.
    streamStart_ = monotonicMicros();
    nextKeepAliveAt_ = streamStart_ + keepAliveMicros_;
    if (options_.transport == TransportKind::Quic && options_.quicMigrateAfterSeconds > 0)
        migrateAt_ = streamStart_ + uint64_t(std::llround(options_.quicMigrateAfterSeconds * 1e6));
    // Due at once, which puts the first sender report right behind the first frames.
    for (Track* track : {&video_, &audio_}) track->nextReportAt = streamStart_;

    while (!StopSignal::requested()) {
        // Read once per round, so that both tracks are judged against the same moment.
        const uint64_t now = monotonicMicros();
        if (migrateAt_ != 0 && now >= migrateAt_) {
            // Cleared before the attempt, since 0 means that no migration is pending; it therefore
            // happens once per run.
            migrateAt_ = 0;
            if (!migrateQuic(error)) return false;
        }
        for (Track* track : {&video_, &audio_}) {
            // Frames go before the report, so that the packet and octet counts in the report
            // include them.
            if (!sendDueFrames(*track, now, error)) return false;
            // One write per wake-up and track: the frames just queued leave in as few datagrams as
            // congestion control lets them.
            if (track->quic && !track->quic->flush()) {
                error = std::string(track->label) + " track QUIC: " + track->quic->error();
                return false;
            }
            if (options_.senderReports && options_.transport != TransportKind::Raw &&
                now >= track->nextReportAt) {
                sendSenderReport(*track, now);
                // Counted from the time the report was due, not from now, so that late wake-ups do
                // not shift the schedule. The keep-alive below does the same.
                track->nextReportAt += kSenderReportMicros;
            }
        }
        if (now >= nextKeepAliveAt_) {
            uint32_t cseq;
            if (!client_.sendRequest("GET_PARAMETER", baseUrl_, "Session: " + sessionId_ + "\r\n", "", cseq,
                                     error)) {
                return false;
            }
            nextKeepAliveAt_ += keepAliveMicros_;
        }
        // Tested before poll, so that the loop does not sleep once more after the last primary
        // track has ended.
        if (sessionFinished()) break;

        // Negative descriptors (no RTCP socket over TCP, no QUIC connection) are left out by poll.
        pollfd fds[4 + kQuicTracks] = {{StopSignal::fd(), POLLIN, 0},
                                       {client_.fd(), POLLIN, 0},
                                       {video_.rtcpFd, POLLIN, 0},
                                       {audio_.rtcpFd, POLLIN, 0},
                                       {video_.quic ? video_.quic->fd() : -1, POLLIN, 0},
                                       {audio_.quic ? audio_.quic->fd() : -1, POLLIN, 0}};
        const uint64_t wakeAt = nextEventAt();
        // The clock is read again because sending took time; with the earlier value the sleep
        // would run past the next due event.
        const uint64_t later = monotonicMicros();
        const int timeoutMs = pollTimeoutMs(wakeAt, later);
        if (poll(fds, 4 + kQuicTracks, timeoutMs) < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (fds[1].revents != 0 && !client_.readAvailable(error)) return false;
        RtspClient::Reply reply;
        // A single read may have brought in several replies, so all that are complete are handled
        // now.
        while (client_.takeReply(reply)) {
            if (!handleUnsolicitedReply(reply, error)) return false;
        }
        if (fds[2].revents != 0) readRtcp(video_);
        if (fds[3].revents != 0) readRtcp(audio_);
        // Called even when neither descriptor is readable, as this is also where due QUIC timers
        // run.
        if (!serviceQuic(fds + 4, error)) return false;
        // An RTCP answer that could not be written to the RTSP connection leaves its message here,
        // because the callbacks that send it have no way to return an error to this loop.
        if (!failure_.empty()) {
            error = failure_;
            return false;
        }
    }
    return true;
}

bool Publisher::sessionFinished() const {
    for (const Track* track : {&video_, &audio_}) {
        if (track->primary && !track->ended) return false;
    }
    return true;
}

// The earliest moment at which the loop has something to do. An ended track no longer contributes
// a frame time, which would lie in the past and keep the loop from sleeping, but its reports and
// QUIC timers still count.
uint64_t Publisher::nextEventAt() const {
    uint64_t next = nextKeepAliveAt_;
    if (migrateAt_ != 0) next = std::min(next, migrateAt_);
    for (const Track* track : {&video_, &audio_}) {
        if (!track->ended) next = std::min(next, streamStart_ + track->mediaMicros(track->frameIndex));
        if (options_.senderReports && options_.transport != TransportKind::Raw)
            next = std::min(next, track->nextReportAt);
        if (track->quic) next = std::min(next, track->quic->nextTimerAt());
    }
    return next;
}

// Reads the QUIC connections whose descriptor in fds (video, audio) poll found readable and runs
// the QUIC timers that are due; false with the first connection error.
bool Publisher::serviceQuic(const pollfd* fds, std::string& error) {
    Track* tracks[kQuicTracks] = {&video_, &audio_};
    for (size_t i = 0; i < kQuicTracks; ++i) {
        QuicClient* quic = tracks[i]->quic.get();
        // Other transports have no QUIC connection, which lets the streaming loop call this
        // without checking the transport.
        if (quic == nullptr) continue;
        // Goes on to the next track if there was no input or it was processed well, and the timer
        // call succeeded too. Any other outcome falls through to the error.
        if ((fds[i].revents == 0 || quic->processInput()) && quic->handleTimer()) continue;
        error = std::string(tracks[i]->label) + " track QUIC: " + quic->error();
        return false;
    }
    return true;
}

// --quic-migrate-after: every QUIC connection moves to a new local port and goes on.
bool Publisher::migrateQuic(std::string& error) {
    for (Track* track : {&video_, &audio_}) {
        // Skips tracks without a connection; the port is noted first because migrate() changes it.
        if (!track->quic) continue;
        const uint16_t before = track->quic->localPort();
        if (!track->quic->migrate(error)) {
            error = std::string(track->label) + " track QUIC migration: " + error;
            return false;
        }
        progress(std::string(track->label) + " QUIC connection moved from local port " +
                 std::to_string(before) + " to " + std::to_string(track->quic->localPort()));
    }
    return true;
}

// Ends every QUIC stream (FIN after the last queued packet) and waits until the server has
// acknowledged all of it, so that TEARDOWN cannot overtake the last frames.
bool Publisher::finishQuic(std::string& error) {
    if (options_.transport != TransportKind::Quic) return true;
    // Both streams are finished before the waiting starts, so the two tracks share one time limit
    // instead of using one each.
    for (Track* track : {&video_, &audio_}) {
        if (!track->quic->finish() || !track->quic->flush()) {
            error = std::string(track->label) + " track QUIC: " + track->quic->error();
            return false;
        }
    }
    const uint64_t deadline = monotonicMicros() + uint64_t(kQuicFinishTimeoutMs) * 1000u;
    for (;;) {
        if (video_.quic->allAcknowledged() && audio_.quic->allAcknowledged()) return true;
        const uint64_t now = monotonicMicros();
        if (now >= deadline) {
            // Names the track that is holding things up; if both are late, it is the video track.
            const Track& late = video_.quic->allAcknowledged() ? audio_ : video_;
            error = std::string(late.label) + " track QUIC: " + std::to_string(late.quic->queuedBytes()) +
                    " bytes of the stream still unacknowledged after " +
                    std::to_string(kQuicFinishTimeoutMs) + " ms";
            return false;
        }
        // The stop signal is left out: it may be what ended the streaming, and stays readable.
        pollfd fds[kQuicTracks] = {{video_.quic->fd(), POLLIN, 0}, {audio_.quic->fd(), POLLIN, 0}};
        // The deadline is among the candidates so that poll wakes in time to report it, even when
        // both QUIC timers lie further ahead.
        const uint64_t wakeAt = std::min({deadline, video_.quic->nextTimerAt(), audio_.quic->nextTimerAt()});
        const int timeoutMs = pollTimeoutMs(wakeAt, now);
        if (poll(fds, kQuicTracks, timeoutMs) < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (!serviceQuic(fds, error)) return false;
    }
}

// CONNECTION_CLOSE on every QUIC connection (after a failure too: the server then need not wait
// for its idle time-out).
void Publisher::closeQuic() {
    for (Track* track : {&video_, &audio_}) {
        if (track->quic) track->quic->close();
    }
}

// Sends whatever is due by now, at most kFramesPerWakeUp frames, and leaves the rest for the next
// round. At 25 fps that lets a late video track catch up by 2 s of media per wake-up.
bool Publisher::sendDueFrames(Track& track, uint64_t now, std::string& error) {
    for (int sent = 0; sent < kFramesPerWakeUp && !track.ended; ++sent) {
        const uint64_t due = track.mediaMicros(track.frameIndex);
        // The track lasts until the duration has passed, not just until its last frame went out,
        // so that the other track's frames up to then are sent too.
        if (options_.durationSeconds > 0 && double(due) >= options_.durationSeconds * 1e6) {
            // With --duration 1 at 25 fps, frame 24 is due at 960000 and is sent. Frame 25 is due
            // at 1000000, which is no longer within the duration, so it is held back, and the
            // track ends once the clock has reached that time as well.
            track.ended = double(now - streamStart_) >= options_.durationSeconds * 1e6;
            break;
        }
        if (streamStart_ + due > now) break;
        if (!sendFrame(track, error)) return false;
    }
    return true;
}

// Takes the next frame from the source and sends its units. With --loop an exhausted source is
// rewound and asked once more; if it still yields nothing, the track ends instead of rewinding for
// ever. frameIndex is not reset, so timestamps go on across the repeat.
bool Publisher::sendFrame(Track& track, std::string& error) {
    MediaSource& source = *track.media.source;
    if (!source.nextFrame(track.units)) {
        if (options_.loop) source.rewind();
        if (!options_.loop || !source.nextFrame(track.units)) {
            track.ended = true;
            return true;
        }
    }
    // Shared by all units of the frame. The last unit is flagged, so that the packetizer knows
    // where the frame ends.
    const uint32_t timestamp = track.rtpTimestamp(track.frameIndex);
    for (size_t i = 0; i < track.units.size(); ++i) {
        if (!sendUnit(track, track.units[i], timestamp, i + 1 == track.units.size(), error)) return false;
    }
    ++track.frameIndex;
    if (&track == &video_) {
        ++counters_.videoFrames;
    } else {
        ++counters_.audioFrames;
    }
    return true;
}

// Splits one unit for the transport in use. Raw pieces follow each other without any header: a
// unit of 150000 bytes leaves as 65507, 65507 and 18986 bytes.
bool Publisher::sendUnit(Track& track, const MediaUnit& unit, uint32_t timestamp, bool endOfFrame,
                         std::string& error) {
    if (options_.transport == TransportKind::Raw) {
        // Raw UDP carries each unit as it is; one larger than a datagram goes in pieces.
        for (size_t offset = 0; offset < unit.size; offset += kMaxRawDatagram) {
            if (!sendRtp(track, unit.data + offset, std::min(kMaxRawDatagram, unit.size - offset), error))
                return false;
        }
        return true;
    }
    // The packetizer's callback returns nothing and cannot stop it, so after the first failure
    // this flag makes the remaining packets pass unsent and keeps the first error message.
    bool sent = true;
    track.packetizer.packetize(unit, timestamp, endOfFrame, [&](const uint8_t* packet, size_t size) {
        if (sent) sent = sendRtp(track, packet, size, error);
    });
    return sent;
}

// The one way out for media on every transport. A failed write to the RTSP connection or a failed
// QUIC connection ends the session, while a packet lost to a full queue or socket does not.
bool Publisher::sendRtp(Track& track, const uint8_t* packet, size_t size, std::string& error) {
    if (options_.transport == TransportKind::Tcp) {
        if (!client_.sendInterleaved(uint8_t(track.rtpChannel), packet, size, error)) return false;
    } else if (track.quic) {
        // Queued until flush(); the queue holds 4 MB that the server has not acknowledged yet, so
        // it is full only when the server has stopped taking data for a long while. The packet is
        // lost then, as a datagram that the socket does not take is over UDP.
        if (!track.quic->sendPacket(packet, size)) {
            // Separates a broken connection, which is fatal, from a full queue, which costs just
            // this packet.
            if (track.quic->failed()) {
                error = std::string(track.label) + " track QUIC: " + track.quic->error();
                return false;
            }
            // The flag belongs to the publisher, so the message appears once per run and not once
            // per track or packet.
            if (!quicOverflowReported_) {
                quicOverflowReported_ = true;
                progress(std::string(track.label) + " track: the QUIC send queue is full; dropping packets");
            }
        }
    } else {
        // A datagram that the socket does not take now is lost, as it could be on the way.
        sendto(track.rtpFd, packet, size, MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&track.rtpDestination), sizeof track.rtpDestination);
    }
    // Counts packets handed on for sending, which includes those that a full queue or socket
    // dropped.
    ++counters_.packets;
    counters_.bytes += size;
    return true;
}

// Over QUIC too, RTCP leaves through the track's UDP socket. For TCP the destination is not used,
// since the channel number says where the packet belongs.
bool Publisher::sendRtcp(Track& track, const uint8_t* packet, size_t size, const sockaddr_in& to) {
    if (options_.transport == TransportKind::Tcp) {
        std::string error;
        if (!client_.sendInterleaved(uint8_t(track.rtcpChannel), packet, size, error)) {
            // Keeps the first message, as later failures are likely to follow from it.
            if (failure_.empty()) failure_ = error;
            return false;
        }
        return true;
    }
    return sendto(track.rtcpFd, packet, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == ssize_t(size);
}

// The clock this publisher reports in its sender reports and echoes: the wallclock, shifted by
// --clock-offset-ms to play a publisher whose clock is off.
uint64_t Publisher::publisherClockMicros() const {
    // A negative offset also works: the conversion to unsigned wraps, and the addition wraps back.
    // An offset of -250 ms sets the clock 250000 microseconds behind.
    return wallclockMicros() + uint64_t(options_.clockOffsetMs * 1000);
}

// Pairs a wallclock reading with an RTP timestamp, from which the server can relate the clocks of
// the two tracks to each other.
void Publisher::sendSenderReport(Track& track, uint64_t now) {
    SenderInfo info;
    info.ssrc = track.packetizer.ssrc();
    info.wallclockMicros = publisherClockMicros();
    // The timestamp of the present moment, not that of the last frame sent: 2.5 s after the start,
    // the 90000 Hz video clock stands at its base plus 225000.
    info.rtpTimestamp = track.timestampBase +
                        uint32_t(uint64_t(std::llround(double(now - streamStart_) * track.clockRate / 1e6)));
    info.packetCount = track.packetizer.packetCount();
    info.octetCount = track.packetizer.payloadOctets();
    uint8_t packet[kMaxSenderReportSize];
    const size_t size = buildSenderReport(info, cname_, packet);
    // The result is not looked at, because the next report makes up for a lost one, and a TCP
    // failure is recorded in failure_.
    if (size > 0) sendRtcp(track, packet, size, track.rtcpDestination);
}

// Pings are counted even when --no-echo suppresses the answer; echoes are counted only if they
// were sent. The echo goes to the port that the ping came from, whereas reports go to the port
// from the SETUP reply.
void Publisher::answerPing(Track& track, uint32_t sequence) {
    ++counters_.pings;
    if (!options_.echo) return;
    uint8_t echo[kClockEchoSize];
    buildClockEcho(track.packetizer.ssrc(), sequence, publisherClockMicros(), echo);
    if (sendRtcp(track, echo, sizeof echo, track.rtcpPeer)) ++counters_.echoes;
}

// Empties the socket without blocking, up to kDatagramsPerWakeUp datagrams, so that a flood of
// RTCP cannot hold up the media. What is left makes the next poll return at once.
void Publisher::readRtcp(Track& track) {
    uint8_t packet[2048];
    for (int i = 0; i < kDatagramsPerWakeUp; ++i) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(track.rtcpFd, packet, sizeof packet, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return;
        // Only the server's RTCP counts; anything else on the port is ignored.
        if (from.sin_addr.s_addr != client_.serverAddress().sin_addr.s_addr) continue;
        // Has to be set before the packet is walked, because a clock ping in it is answered from
        // within the walk, to this address.
        track.rtcpPeer = from;
        walkRtcpCompound(packet, size_t(got), track);
    }
}

// RTCP that arrives inside the RTSP connection. The channel number finds the track, and frames on
// a channel that is no track's RTCP channel are dropped.
void Publisher::onInterleavedFrame(uint8_t channel, const uint8_t* packet, size_t size) {
    for (Track* track : {&video_, &audio_}) {
        if (track->rtcpChannel == int(channel)) walkRtcpCompound(packet, size, *track);
    }
}

// ---- End ----

void Publisher::tearDown() {
    // Without a connection or a session id there is nothing that TEARDOWN could refer to, for
    // instance after a failed connect or ANNOUNCE.
    if (!client_.isOpen() || sessionId_.empty()) return;
    uint32_t cseq;
    std::string error;
    if (!client_.sendRequest("TEARDOWN", baseUrl_, "Session: " + sessionId_ + "\r\n", "", cseq, error)) {
        std::fprintf(stderr, "korvid-publish: %s\n", error.c_str());
        return;
    }
    RtspResponse reply;
    // Problems from here on are printed but do not change the exit status, which run() has already
    // settled.
    if (!awaitReplyTo(cseq, kTeardownTimeoutMs, false, reply, error)) {
        std::fprintf(stderr, "korvid-publish: TEARDOWN: %s\n", error.c_str());
    } else if (reply.status < 200 || reply.status > 299) {
        std::fprintf(stderr, "korvid-publish: TEARDOWN refused: %s\n", reply.statusLine.c_str());
    } else {
        progress("session " + sessionId_ + " torn down");
    }
    client_.close();
}

// The result lines go to standard output, apart from progress and errors on standard error, so
// that a script can read them by themselves. The casts match %llu on platforms where uint64_t is
// another type.
void Publisher::printStats() const {
    std::printf("rtcp: pings=%llu echoes=%llu receiver-reports=%llu\n", (unsigned long long)counters_.pings,
                (unsigned long long)counters_.echoes, (unsigned long long)counters_.receiverReports);
    std::printf("sent: video-frames=%llu audio-frames=%llu packets=%llu bytes=%llu\n",
                (unsigned long long)counters_.videoFrames, (unsigned long long)counters_.audioFrames,
                (unsigned long long)counters_.packets, (unsigned long long)counters_.bytes);
    std::fflush(stdout);
}

// Only progress passes through here. Errors are written to standard error directly, which is why
// --quiet does not hide them.
void Publisher::progress(const std::string& message) const {
    if (!options_.quiet) std::fprintf(stderr, "korvid-publish: %s\n", message.c_str());
}

}  // namespace publish
