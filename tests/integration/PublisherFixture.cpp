#include "integration/PublisherFixture.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvid::test {

using Clock = std::chrono::steady_clock;

const char* const kFfmpegH264AacSdp =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=No Name\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "a=tool:libavformat 59.27.100\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "b=AS:2000\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z2QAH6zZQFAFuhAAAAMAEAAAAwPA8YMZYA==,aOvjyyLA; "
    "profile-level-id=64001F\r\n"
    "a=control:streamid=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "b=AS:128\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13; indexlength=3; indexdeltalength=3; "
    "config=1210\r\n"
    "a=control:streamid=1\r\n";

const char* const kFfmpegH265AacSdp =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=No Name\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H265/90000\r\n"
    "a=fmtp:96 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwBdlZgJ; "
    "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwBdoAKAgC0WWVmkkyvA; "
    "sprop-pps=RAHBcrRiQA==\r\n"
    "a=control:streamid=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
    "a=control:streamid=1\r\n";

Bytes ffmpegH264Sps() {
    return {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBA, 0x10, 0x00, 0x00,
            0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xC0, 0xF1, 0x83, 0x19, 0x60};
}

Bytes ffmpegH264Pps() {
    return {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
}

// ----- RTP and RTCP -----

namespace {

constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kRtcpBye = 203;
constexpr uint8_t kRtcpApp = 204;

void put16(Bytes& out, uint32_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

void put32(Bytes& out, uint32_t value) {
    put16(out, value >> 16);
    put16(out, value);
}

void putLittleEndian(Bytes& out, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// The header of an RTCP packet of totalSize bytes (a multiple of 4).
void putRtcpHeader(Bytes& out, uint8_t count, uint8_t type, size_t totalSize) {
    out.push_back(uint8_t(0x80 | count));
    out.push_back(type);
    put16(out, uint32_t(totalSize / 4 - 1));
}

}  // namespace

Bytes patterned(uint8_t header, size_t size, unsigned seed) {
    Bytes bytes(size);
    bytes[0] = header;
    for (size_t i = 1; i < size; ++i) bytes[i] = uint8_t((i * 7 + seed) % 251);
    return bytes;
}

Bytes rtpPacket(uint8_t payloadType, uint16_t sequenceNumber, uint32_t timestamp, uint32_t ssrc, bool marker,
                const Bytes& payload) {
    Bytes packet{0x80, uint8_t((marker ? 0x80 : 0x00) | payloadType)};
    put16(packet, sequenceNumber);
    put32(packet, timestamp);
    put32(packet, ssrc);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

std::vector<Bytes> fuaPayloads(const Bytes& nalUnit, size_t fragmentSize) {
    std::vector<Bytes> payloads;
    const uint8_t indicator = uint8_t((nalUnit[0] & 0xE0) | 28);
    const uint8_t type = uint8_t(nalUnit[0] & 0x1F);
    for (size_t offset = 1; offset < nalUnit.size(); offset += fragmentSize) {
        const size_t end = std::min(nalUnit.size(), offset + fragmentSize);
        const bool first = offset == 1;
        const bool last = end == nalUnit.size();
        Bytes payload{indicator, uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | type)};
        payload.insert(payload.end(), nalUnit.begin() + long(offset), nalUnit.begin() + long(end));
        payloads.push_back(std::move(payload));
    }
    return payloads;
}

Bytes aacPayload(const std::vector<Bytes>& accessUnits) {
    Bytes payload;
    put16(payload, uint32_t(16 * accessUnits.size()));  // AU-headers-length in bits
    for (const Bytes& unit : accessUnits) put16(payload, uint32_t(unit.size()) << 3);  // size, index 0
    for (const Bytes& unit : accessUnits) payload.insert(payload.end(), unit.begin(), unit.end());
    return payload;
}

Bytes senderReport(uint32_t ssrc, uint32_t rtpTimestamp) {
    Bytes packet;
    putRtcpHeader(packet, 0, kRtcpSenderReport, 28);
    put32(packet, ssrc);
    put32(packet, 0xE8000000);  // NTP seconds (2023)
    put32(packet, 0x80000000);  // and a half
    put32(packet, rtpTimestamp);
    put32(packet, 10);    // packets sent
    put32(packet, 1000);  // octets sent
    const std::string cname = "publisher";
    const size_t sdesSize = (4 + 4 + 2 + cname.size() + 1 + 3) / 4 * 4;
    putRtcpHeader(packet, 1, kRtcpSdes, sdesSize);
    put32(packet, ssrc);
    packet.push_back(1);  // CNAME
    packet.push_back(uint8_t(cname.size()));
    packet.insert(packet.end(), cname.begin(), cname.end());
    while (packet.size() % 4 != 0 || packet.size() < 28 + sdesSize) packet.push_back(0);  // END, padding
    return packet;
}

Bytes clockEcho(uint32_t ssrc, uint32_t pingSequence, uint64_t publisherMicros) {
    Bytes packet;
    putRtcpHeader(packet, 2, kRtcpApp, 24);
    put32(packet, ssrc);
    put32(packet, 0);  // name
    putLittleEndian(packet, pingSequence, 4);
    putLittleEndian(packet, publisherMicros, 8);
    return packet;
}

RtcpCompound parseRtcp(const Bytes& compound) {
    RtcpCompound result;
    size_t offset = 0;
    while (offset + 4 <= compound.size()) {
        if ((compound[offset] >> 6) != 2) return result;
        const uint8_t count = compound[offset] & 0x1F;
        const uint8_t type = compound[offset + 1];
        const size_t size = (size_t(compound[offset + 2]) << 8 | compound[offset + 3]) * 4 + 4;
        if (offset + size > compound.size()) return result;
        switch (type) {
            case kRtcpSenderReport:
                ++result.senderReports;
                break;
            case kRtcpReceiverReport:
                ++result.receiverReports;
                break;
            case kRtcpSdes:
                ++result.sdes;
                break;
            case kRtcpBye:
                ++result.byes;
                break;
            case kRtcpApp:
                if (size < 12) return result;
                ++result.apps;
                result.appSubtype = count;
                result.appName.assign(compound.begin() + long(offset + 8),
                                      compound.begin() + long(offset + 12));
                result.appData.assign(compound.begin() + long(offset + 12),
                                      compound.begin() + long(offset + size));
                break;
            default:
                break;
        }
        offset += size;
    }
    result.valid = offset == compound.size();
    return result;
}

std::optional<uint32_t> pingSequenceOf(const Bytes& compound) {
    const RtcpCompound packet = parseRtcp(compound);
    if (!packet.valid || packet.apps != 1 || packet.appSubtype != 1 || packet.appData.size() != 4) {
        return std::nullopt;
    }
    const Bytes& data = packet.appData;
    return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
}

// ----- UDP -----

UdpEndpoint::UdpEndpoint(const char* address) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return;
    sockaddr_in name{};
    name.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &name.sin_addr);
    socklen_t length = sizeof name;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&name), &length) != 0) {
        ::close(sock);
        return;
    }
    socket_ = sock;
    port_ = ntohs(name.sin_port);
}

UdpEndpoint::~UdpEndpoint() {
    if (socket_ >= 0) ::close(socket_);
}

bool UdpEndpoint::sendTo(uint16_t port, const Bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == ssize_t(datagram.size());
}

std::optional<Bytes> UdpEndpoint::receive(std::chrono::milliseconds deadline) {
    const Clock::time_point until = Clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd entry{socket_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, left < 0 ? 0 : int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        Bytes datagram(65536);
        const ssize_t count = ::recv(socket_, datagram.data(), datagram.size(), 0);
        if (count < 0) return std::nullopt;
        datagram.resize(size_t(count));
        return datagram;
    }
}

std::vector<Bytes> UdpEndpoint::receiveAllFor(std::chrono::milliseconds time) {
    const Clock::time_point until = Clock::now() + time;
    std::vector<Bytes> datagrams;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return datagrams;
        std::optional<Bytes> datagram = receive(left);
        if (!datagram) return datagrams;
        datagrams.push_back(std::move(*datagram));
    }
}

// ----- reports -----

void PublishCallback::onSessionStarted(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) {
    std::lock_guard<std::mutex> lock(mutex_);
    starts_.push_back(SessionStart{sessionId, videoCodec, audioCodec});
    ++generation_;
    changed_.notify_all();
}

void PublishCallback::onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* bytes, uint32_t size,
                              uint64_t presentationTime) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(PublishedFrame{sessionId, codec, Bytes(bytes, bytes + size), presentationTime});
    ++generation_;
    changed_.notify_all();
}

void PublishCallback::onSessionEnded(uint32_t sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ends_.push_back(sessionId);
    ++generation_;
    changed_.notify_all();
}

void PublishCallback::onClockOffset(uint32_t /*sessionId*/, int64_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    offsets_.push_back(offset);
    ++generation_;
    changed_.notify_all();
}

std::vector<SessionStart> PublishCallback::starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
}

std::vector<PublishedFrame> PublishCallback::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<int64_t> PublishCallback::offsets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offsets_;
}

std::vector<uint32_t> PublishCallback::ends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
}

bool PublishCallback::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const Clock::time_point until = Clock::now() + deadline;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The condition reads the reports through the locking accessors.
        const uint64_t seen = generation_;
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        if (!changed_.wait_until(lock, until, [&] { return generation_ != seen; })) break;
    }
    lock.unlock();
    return condition();
}

bool PublishCallback::waitForFrames(size_t count, std::chrono::milliseconds deadline) {
    return waitUntil([&] { return frames().size() >= count; }, deadline);
}

// ----- publisher -----

TransportAnswer transportPair(const std::string& transport, const std::string& field) {
    TransportAnswer answer;
    const size_t at = transport.find(field);
    if (at == std::string::npos) return answer;
    char* end = nullptr;
    answer.first = uint16_t(std::strtoul(transport.c_str() + at + field.size(), &end, 10));
    if (*end == '-') answer.second = uint16_t(std::strtoul(end + 1, nullptr, 10));
    return answer;
}

TestPublisher::TestPublisher(uint16_t rtspPort, std::string streamPath)
    : client_(rtspPort), streamPath_("rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/" + streamPath) {}

std::optional<Response> TestPublisher::request(const std::string& method, const std::string& suffix,
                                               const std::string& extraHeaders, const std::string& body) {
    std::string text =
        method + " " + streamPath_ + suffix + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
    if (!sessionId_.empty()) text += "Session: " + sessionId_ + "\r\n";
    text += extraHeaders;
    if (!body.empty())
        text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    if (!client_.send(text)) return std::nullopt;
    return client_.readResponse();
}

std::optional<Response> TestPublisher::announce(const std::string& sdp) {
    std::optional<Response> response = request("ANNOUNCE", "", "", sdp);
    if (response && response->statusLine() == "RTSP/1.0 200 OK") {
        const std::string session = response->header("Session").value_or("");
        sessionId_ = session.substr(0, session.find(';'));
    }
    return response;
}

std::optional<Response> TestPublisher::setup(const std::string& track, const std::string& transport) {
    return request("SETUP", "/" + track, "Transport: " + transport + "\r\n");
}

TransportAnswer TestPublisher::setupUdp(const std::string& track, const UdpEndpoint& rtp,
                                        const UdpEndpoint& rtcp) {
    const std::optional<Response> response =
        setup(track, "RTP/AVP/UDP;unicast;client_port=" + std::to_string(rtp.port()) + "-" +
                         std::to_string(rtcp.port()));
    if (!response) return {};
    return transportPair(response->header("Transport").value_or(""), "server_port=");
}

TransportAnswer TestPublisher::setupTcp(const std::string& track) {
    const std::optional<Response> response = setup(track, "RTP/AVP/TCP;unicast;mode=record");
    if (!response) return {};
    return transportPair(response->header("Transport").value_or(""), "interleaved=");
}

std::optional<Response> TestPublisher::record() {
    return request("RECORD", "", "Range: npt=0.000-\r\n");
}

std::optional<Response> TestPublisher::teardown() {
    return request("TEARDOWN");
}

bool TestPublisher::sendInterleaved(uint8_t channel, const Bytes& packet) {
    std::string frame{'$', char(channel), char(packet.size() >> 8), char(packet.size() & 0xFF)};
    frame.append(packet.begin(), packet.end());
    return client_.send(frame);
}

// ----- publication -----

bool Publication::start() {
    if (!publisher_.announce(kFfmpegH264AacSdp)) return false;
    return setUp(video_, "streamid=0") && setUp(audio_, "streamid=1") && publisher_.record() &&
           !publisher_.sessionId().empty();
}

uint32_t Publication::sessionId() const {
    return uint32_t(std::stoul(publisher_.sessionId(), nullptr, 16));
}

bool Publication::sendRtp(TrackRoad& track, const Bytes& packet) {
    if (road_ == Road::Udp) return track.rtp->sendTo(track.server.first, packet);
    return publisher_.sendInterleaved(uint8_t(track.server.first), packet);
}

bool Publication::sendRtcp(TrackRoad& track, const Bytes& packet) {
    if (road_ == Road::Udp) return track.rtcp->sendTo(track.server.second, packet);
    return publisher_.sendInterleaved(uint8_t(track.server.second), packet);
}

std::optional<Bytes> Publication::receiveRtcp(TrackRoad& track, std::chrono::milliseconds deadline) {
    if (road_ == Road::Udp) return track.rtcp->receive(deadline);
    const std::optional<InterleavedFrame> frame =
        publisher_.connection().readInterleavedFrame(uint8_t(track.server.second), deadline);
    if (!frame) return std::nullopt;
    return Bytes(frame->payload.begin(), frame->payload.end());
}

bool Publication::setUp(TrackRoad& track, const std::string& name) {
    if (road_ == Road::Tcp) {
        track.server = publisher_.setupTcp(name);
        return track.server.second != 0;
    }
    track.rtp = std::make_unique<UdpEndpoint>();
    track.rtcp = std::make_unique<UdpEndpoint>();
    track.server = publisher_.setupUdp(name, *track.rtp, *track.rtcp);
    return track.server.first != 0;
}

}  // namespace korvid::test
