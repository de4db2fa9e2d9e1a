/*
 * Measures the uplink in two steps: an RTSP request obtains a host and port, then a TCP connection
 * to them is filled with a byte pattern until a deadline. The RTSP client lives in run() for the
 * whole measurement, so its peer address can serve as a second target when the announced one
 * fails. The connects, the wait for the reply and the sending loop all get the descriptor of
 * StopSignal, so that a stop request can cut them short. The rate goes to stdout and the messages
 * to stderr.
 */
#include "BandwidthProbe.hh"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include "Clock.hh"
#include "RtspClient.hh"
#include "Sockets.hh"
#include "StopSignal.hh"

namespace publish {

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kReplyTimeoutMs = 10000;
constexpr size_t kChunkBytes = 65536;

// Bytes written but not yet acknowledged by the peer: they have not left this host for certain.
uint64_t bytesStillQueued(int fd) {
#if defined(SIOCOUTQ)
    // Where the ioctl fails or does not exist the answer is 0, and the caller then counts all
    // bytes the socket took as sent.
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) return uint64_t(queued);
#else
    (void)fd;
#endif
    return 0;
}

bool askMeasureAddress(const RtspUrl& url, RtspClient& client, std::string& host, uint16_t& port,
                       std::string& error) {
    sockaddr_in server{};
    if (!resolveIpv4(url.host, url.port, server, error)) return false;
    if (!client.connect(server, kConnectTimeoutMs, StopSignal::fd(), error)) return false;
    const std::string target = "rtsp://" + url.host + ":" + std::to_string(url.port) + "/" + url.path;
    uint32_t cseq;
    RtspClient::Reply reply;
    if (!client.sendRequest("MEASURE_BANDWIDTH", target, "", "", cseq, error) ||
        !client.awaitReply(reply, kReplyTimeoutMs, StopSignal::fd(), error)) {
        error = "MEASURE_BANDWIDTH: " + error;
        return false;
    }
    if (reply.response.status < 200 || reply.response.status > 299) {
        error = "MEASURE_BANDWIDTH refused: " + reply.response.statusLine;
        return false;
    }
    const std::string address = reply.response.header("MeasureAddress");
    if (!parseHostPort(address, host, port)) {
        error = "MEASURE_BANDWIDTH reply has no usable MeasureAddress ('" + address + "')";
        return false;
    }
    return true;
}

}  // namespace

int BandwidthProbe::run(const PublishOptions& options, const RtspUrl& url) {
    RtspClient client;
    std::string host;
    uint16_t port = 0;
    std::string error;
    if (!askMeasureAddress(url, client, host, port, error)) {
        std::fprintf(stderr, "korvid-publish: %s\n", error.c_str());
        // A stop request can be what made the step fail; ending on request counts as success, so
        // the exit status is then 0.
        return StopSignal::requested() ? 0 : 1;
    }
    // The address is the server's own idea of itself; behind a NAT only the RTSP address works.
    sockaddr_in target{};
    Result result;
    bool pushed =
        resolveIpv4(host, port, target, error) && push(target, options.measureSeconds, result, error);
    // The second try keeps the port of the reply and replaces the address. With equal addresses it
    // would repeat the connection that just failed, so it is skipped.
    if (!pushed && !StopSignal::requested() &&
        target.sin_addr.s_addr != client.serverAddress().sin_addr.s_addr) {
        if (!options.quiet) {
            std::fprintf(stderr, "korvid-publish: %s; trying the RTSP server's address\n", error.c_str());
        }
        pushed = push(withPort(client.serverAddress(), port), options.measureSeconds, result, error);
    }
    if (!pushed) {
        std::fprintf(stderr, "korvid-publish: measuring failed: %s\n", error.c_str());
        return StopSignal::requested() ? 0 : 1;
    }
    if (!options.quiet) {
        std::fprintf(stderr, "korvid-publish: sent %llu bytes in %.3f s\n", (unsigned long long)result.bytes,
                     result.seconds);
    }
    std::printf("uplink: %llu kbit/s\n", (unsigned long long)result.kilobitsPerSecond);
    std::fflush(stdout);
    return 0;
}

bool BandwidthProbe::push(const sockaddr_in& target, double seconds, Result& result, std::string& error) {
    int fd = connectTcp(target, kConnectTimeoutMs, StopSignal::fd(), error);
    if (fd < 0) return false;
    static std::array<uint8_t, kChunkBytes> chunk;
    // 131 is odd, so each run of 256 bytes holds every byte value once: 0, 131, 6, 137 and so on.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i * 131);
    const uint64_t start = monotonicMicros();
    // The clock starts after the connect, so the time for the handshake does not lower the rate.
    const uint64_t deadline = start + uint64_t(seconds * 1e6);
    uint64_t sent = 0;
    bool failed = false;
    while (!StopSignal::requested()) {
        const uint64_t now = monotonicMicros();
        if (now >= deadline) break;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {StopSignal::fd(), POLLIN, 0}};
        // Rounded up to whole milliseconds: with 300 us left the wait is 1 ms, where 0 would make
        // the loop spin until the deadline.
        const int ready = poll(fds, 2, int((deadline - now + 999) / 1000));
        // An interrupted poll leaves revents at the zeros set above, so the loop just goes round
        // and checks for a stop and the deadline again.
        failed = (ready < 0 && errno != EINTR) || (fds[0].revents & (POLLERR | POLLHUP)) != 0;
        if (failed) break;
        if ((fds[0].revents & POLLOUT) == 0) continue;
        // MSG_DONTWAIT keeps a full send buffer from blocking past the deadline; MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the
        // process.
        const ssize_t written = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        failed = written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        if (failed) break;
        if (written > 0) sent += uint64_t(written);
    }
    const uint64_t end = monotonicMicros();
    // The queue has to be read while the descriptor is still open.
    const uint64_t queued = bytesStillQueued(fd);
    closeSocket(fd);
    if (failed) {
        error = "the measure connection to " + endpointText(target) + " failed";
        return false;
    }
    // A stop request also ends up here and yields the rate so far. For example, 1,250,000 bytes
    // sent with 250,000 still queued after 2 s give 1,000,000 * 8 / 1000 / 2 = 4000 kbit/s.
    result.bytes = sent > queued ? sent - queued : 0;
    result.seconds = double(end - start) / 1e6;
    result.kilobitsPerSecond =
        result.seconds > 0 ? uint64_t(double(result.bytes) * 8 / 1000 / result.seconds) : 0;
    return true;
}

}  // namespace publish
