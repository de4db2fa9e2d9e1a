/*
 * Stands between an RTSP publisher and the server on loopback and drops or swaps the publisher's
 * RTP packets by draws from a seeded generator. One thread does all the relaying: it passes
 * requests on unchanged, and rewrites the server ports in replies so that the publisher sends its
 * datagrams to sockets opened here for each track. Every RTP packet that arrives from the
 * publisher is recorded with its fate. Once start has launched the thread, the sockets and tracks
 * are its own; packets_ and failure_ are shared with callers under mutex_.
 */
#include "LossyRelay.hh"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../../tools/korvid-publish/RtspMessage.hh"
#include "../../tools/korvid-publish/Sockets.hh"

namespace korvid::test {

namespace {

using Clock = std::chrono::steady_clock;
// A held-back packet goes out after the next one, or after this long when none follows.
constexpr std::chrono::milliseconds kLongestHold{50};
// Bounds the work for one socket, so that a busy one cannot keep the loop from the others or from
// the wake pipe.
constexpr int kDatagramsPerWakeUp = 64;
constexpr int kPortAttempts = 64;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

uint16_t localPort(int socket) {
    return ntohs(publish::localAddressOf(socket).sin_port);
}

// Port 0 lets the system choose a free port, which localPort then reads back; -1 when the port
// cannot be had.
int boundUdpSocket(uint16_t port) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    const sockaddr_in address = loopback(port);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

bool sendAll(int socket, const char* data, size_t size) {
    std::string ignored;
    return publish::sendAll(socket, reinterpret_cast<const uint8_t*>(data), size, ignored);
}

using publish::closeSocket;

}  // namespace

LossyRelay::LossyRelay(uint16_t serverPort, Options options)
    : serverPort_(serverPort), options_(options), random_(options.seed) {}

LossyRelay::~LossyRelay() {
    // Not joinable when start was never called or failed before it launched the thread.
    if (thread_.joinable()) {
        // The byte makes the pipe readable, which ends poll at once and with it run.
        const char stop = 1;
        (void)!write(wakePipe_[1], &stop, 1);
        thread_.join();
    }
    // The sockets are closed only after the join, because the thread uses them without a lock.
    closeSocket(listenSocket_);
    closeSocket(publisherSocket_);
    closeSocket(serverSocket_);
    closeSocket(wakePipe_[0]);
    closeSocket(wakePipe_[1]);
    for (TrackPorts& track : tracks_) {
        closeSocket(track.rtpSocket);
        closeSocket(track.rtcpSocket);
    }
}

bool LossyRelay::start() {
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
        fail("pipe failed");
        return false;
    }
    listenSocket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(0);
    if (listenSocket_ < 0 ||
        bind(listenSocket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenSocket_, 1) != 0) {
        fail(std::string("RTSP port: ") + std::strerror(errno));
        return false;
    }
    rtspPort_ = localPort(listenSocket_);
    // Launched last, so that the thread finds the pipe and the listener ready and rtspPort_ is no
    // longer written once it runs.
    thread_ = std::thread([this] { run(); });
    return true;
}

std::vector<LossyRelay::RtpPacket> LossyRelay::packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

std::string LossyRelay::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

void LossyRelay::fail(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps the first message, since later failures are often just its consequences.
    if (failure_.empty()) failure_ = message;
}

void LossyRelay::run() {
    for (;;) {
        // The order is fixed, because the events are read back by index: pipe 0, listener 1,
        // publisher 2, server 3, then two entries per track. Track 0 has 4 and 5, track 1 has 6
        // and 7.
        std::vector<pollfd> fds = {{wakePipe_[0], POLLIN, 0},
                                   {listenSocket_, POLLIN, 0},
                                   {publisherSocket_, POLLIN, 0},
                                   {serverSocket_, POLLIN, 0}};
        // A SETUP reply handled below adds a track; its sockets are polled from the next round on.
        const size_t polledTracks = tracks_.size();
        for (const TrackPorts& track : tracks_) {
            fds.push_back({track.rtpSocket, POLLIN, 0});
            fds.push_back({track.rtcpSocket, POLLIN, 0});
        }
        // Negative descriptors are skipped by poll.
        if (publisherSocket_ >= 0) fds[1].fd = -1;
        // The 10 ms limit brings the loop round even without traffic, so that a held-back packet
        // with no successor is still released in time.
        if (poll(fds.data(), nfds_t(fds.size()), 10) < 0 && errno != EINTR) {
            fail(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0 && !acceptPublisher()) return;
        // When one side ends or fails, both connections are closed, so that the other side sees
        // the end too.
        if (fds[2].revents != 0 && !relayStream(publisherSocket_, serverSocket_, false)) {
            closeSocket(publisherSocket_);
            closeSocket(serverSocket_);
        }
        if (fds[3].revents != 0 && !relayStream(serverSocket_, publisherSocket_, true)) {
            closeSocket(publisherSocket_);
            closeSocket(serverSocket_);
        }
        for (size_t i = 0; i < polledTracks; ++i) {
            if (fds[4 + 2 * i].revents != 0) relayDatagrams(tracks_[i], int(i), true);
            if (fds[5 + 2 * i].revents != 0) relayDatagrams(tracks_[i], int(i), false);
            // Runs in each round for each polled track, with or without events, because staleness
            // depends on time alone.
            flushHeldBack(tracks_[i], true);
        }
    }
}

bool LossyRelay::acceptPublisher() {
    publisherSocket_ = accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC);
    serverSocket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in server = loopback(serverPort_);
    if (publisherSocket_ < 0 || serverSocket_ < 0 ||
        connect(serverSocket_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        fail(std::string("cannot reach the server: ") + std::strerror(errno));
        return false;
    }
    // RTSP messages are small; without this they could be delayed while TCP waits to fill a
    // segment.
    const int on = 1;
    setsockopt(serverSocket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(publisherSocket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

// False means that the stream ended or failed and the caller must close both sides; an interrupted
// read is simply tried again in the next round.
bool LossyRelay::relayStream(int from, int to, bool fromServer) {
    char buffer[16384];
    const ssize_t got = recv(from, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    if (!fromServer) return sendAll(to, buffer, size_t(got));
    // Replies are collected first, because one read may end in the middle of a message and a port
    // number could be cut in two. Requests need no change, so they pass as raw bytes.
    fromServer_.append(buffer, size_t(got));
    forwardServerReplies();
    return true;
}

void LossyRelay::forwardServerReplies() {
    // One read can bring several messages, so this goes on until the rest is incomplete; that rest
    // stays in fromServer_ for the next read.
    for (;;) {
        publish::RtspResponse response;
        const publish::StreamPiece piece = publish::nextStreamPiece(
            reinterpret_cast<const uint8_t*>(fromServer_.data()), fromServer_.size(), response);
        if (piece.kind == publish::PieceKind::Incomplete) return;
        if (piece.kind == publish::PieceKind::Invalid) {
            fail("the server's replies cannot be followed");
            // Without a message length there is no telling where the next message starts, so the
            // collected bytes are discarded.
            fromServer_.clear();
            return;
        }
        const std::string message = fromServer_.substr(0, piece.length);
        fromServer_.erase(0, piece.length);
        const std::string reply =
            piece.kind == publish::PieceKind::Response ? rewriteTransport(message) : message;
        if (!sendAll(publisherSocket_, reply.data(), reply.size())) fail("cannot pass a reply on");
    }
}

// With relay ports 40000 and 40001, "server_port=6000-6001" becomes "server_port=40000-40001" and
// the text around it stays as it was. A reply without the key is returned unchanged and opens no
// track.
std::string LossyRelay::rewriteTransport(const std::string& reply) {
    static const std::string kKey = "server_port=";
    const size_t key = reply.find(kKey);
    if (key == std::string::npos) return reply;
    const size_t first = key + kKey.size();
    char* end = nullptr;
    const unsigned long rtpPort = std::strtoul(reply.c_str() + first, &end, 10);
    // A reply that names a single port implies the next one for RTCP.
    unsigned long rtcpPort = rtpPort + 1;
    // Also moves end past the second number, so that the tail appended below starts after the
    // whole range.
    if (*end == '-') rtcpPort = std::strtoul(end + 1, &end, 10);
    TrackPorts track;
    // The sockets are bound before the reply is passed on, so the publisher's first datagram
    // already finds them.
    if (!openTrack(uint16_t(rtpPort), uint16_t(rtcpPort), track)) {
        fail("no relay ports");
        return reply;
    }
    // The position in tracks_ is the track index stored with each packet, so tracks count in the
    // order of their SETUP replies. The vector may move its elements here; run keeps no reference
    // to them across this call.
    tracks_.push_back(track);
    const std::string ports =
        std::to_string(track.relayRtpPort) + "-" + std::to_string(track.relayRtpPort + 1);
    return reply.substr(0, first) + ports + reply.substr(size_t(end - reply.c_str()));
}

bool LossyRelay::openTrack(uint16_t serverRtpPort, uint16_t serverRtcpPort, TrackPorts& track) {
    track.serverRtpPort = serverRtpPort;
    track.serverRtcpPort = serverRtcpPort;
    // The reply names a port pair, so the RTCP port must follow the RTP port.
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        int rtp = boundUdpSocket(0);
        const uint16_t port = rtp >= 0 ? localPort(rtp) : 0;
        // 65535 has no successor, so it counts as a failed attempt, as does a port whose neighbour
        // is taken.
        int rtcp = port != 0 && port < 65535 ? boundUdpSocket(uint16_t(port + 1)) : -1;
        if (rtcp >= 0) {
            track.rtpSocket = rtp;
            track.rtcpSocket = rtcp;
            track.relayRtpPort = port;
            return true;
        }
        closeSocket(rtp);
    }
    return false;
}

void LossyRelay::relayDatagrams(TrackPorts& track, int index, bool rtp) {
    // Larger than any UDP payload, so no datagram is cut short.
    uint8_t packet[65536];
    const int socket = rtp ? track.rtpSocket : track.rtcpSocket;
    const uint16_t serverPort = rtp ? track.serverRtpPort : track.serverRtcpPort;
    uint16_t& publisherPort = rtp ? track.publisherRtpPort : track.publisherRtcpPort;
    std::uniform_real_distribution<double> share(0.0, 1.0);
    for (int i = 0; i < kDatagramsPerWakeUp; ++i) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // Must not block: the loop reads until the queue is empty, and a blocking call would then
        // stall the whole relay.
        const ssize_t got = recvfrom(socket, packet, sizeof packet, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) return;
        const uint16_t sourcePort = ntohs(from.sin_port);
        // Everything comes from loopback, so the source port alone tells the server from the
        // publisher.
        if (sourcePort == serverPort) {
            // The server answers to the publisher's own ports; this only covers one that answers here.
            if (publisherPort != 0) {
                const sockaddr_in to = loopback(publisherPort);
                sendto(socket, packet, size_t(got), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            continue;
        }
        publisherPort = sourcePort;
        // RTCP passes without loss or reordering and is not recorded.
        if (!rtp) {
            sendToServer(track, false, packet, size_t(got));
            continue;
        }
        // One draw per RTP packet, whatever its fate, so that the same seed and packet order give
        // the same sequence of draws.
        const double draw = share(random_);
        Fate fate = Fate::Forwarded;
        // With dropShare 0.1 and reorderShare 0.2, a draw of 0.05 drops the packet, 0.25 holds it
        // back and 0.6 forwards it. A track holds one packet at most, so 0.25 forwards too while
        // another is waiting.
        if (draw < options_.dropShare) {
            fate = Fate::Dropped;
        } else if (draw < options_.dropShare + options_.reorderShare && track.heldBack.empty()) {
            fate = Fate::Reordered;
            track.heldBack.assign(packet, packet + got);
            track.heldSince = Clock::now();
        } else {
            sendToServer(track, true, packet, size_t(got));
            // Sending the waiting packet after this one makes the swap: if 5 is held back and 6
            // forwarded, the server receives 6, 5. A dropped packet does not release it.
            flushHeldBack(track, false);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back({index, fate, Clock::now(), std::vector<uint8_t>(packet, packet + got)});
    }
}

void LossyRelay::sendToServer(const TrackPorts& track, bool rtp, const uint8_t* data, size_t size) {
    const sockaddr_in to = loopback(rtp ? track.serverRtpPort : track.serverRtcpPort);
    // Sent from the track's own socket, so that the server sees the relay's port as the source.
    sendto(rtp ? track.rtpSocket : track.rtcpSocket, data, size, 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

void LossyRelay::flushHeldBack(TrackPorts& track, bool onlyIfStale) {
    if (track.heldBack.empty()) return;
    // The poll loop passes true and releases a packet only after 50 ms; relayDatagrams passes
    // false, since a later packet has just gone out.
    if (onlyIfStale && Clock::now() - track.heldSince < kLongestHold) return;
    sendToServer(track, true, track.heldBack.data(), track.heldBack.size());
    // Empties the slot, which lets the next suitable draw hold a packet back again.
    track.heldBack.clear();
}

}  // namespace korvid::test
